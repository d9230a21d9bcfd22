// The file, stream and memory decoder shared by DCM_OpenFile, DCM_ReadStream
// and DCM_ImportStream. One Input per decoding; one Level per object (the
// data set and each sequence item).
#pragma once

#include <cstdint>

#include "dcm/codec.h"
#include "dcm/codec_source.h"

namespace codec {

struct Input {
    Source& source;
    const char* name; // file name, empty for streams and memory
    int fd;           // the open file, -1 otherwise
    bool memory;      // memory decoder rules (DCM_ImportStream)
    uint32_t offset;  // position in the file or stream
    bool remainOpen;  // Pixel Data was left in the file
    void* ctx;
    DCM_ReadFunction read;
    DCM_SeekFunction seek;
};

// A level owns the object it decodes. A failure closes it (after a trace
// dump) unless keep() hands it to the caller's handle first: the partial
// object of an order violation, a missing "DICM", a short header read from a
// file, an explicit VR the decoder cannot take, or a failed sequence item.
struct Level {
    DCM_ObjectScope scope;
    DCM_ObjectRecord* object = nullptr; // scope's record
    DCM_Object* handle = nullptr;       // the caller's, filled on success or keep()
    uint32_t remaining = 0;             // UNKNOWN_SIZE: ended only by a delimiter
    uint32_t consumed = 0;
    int32_t lastGroup = -1;
    int32_t lastElement = -1;
    DCM_GroupItem* current = nullptr;
    bool part10 = false;
    Encoding encoding;
    uint32_t options = 0;
    int depth = 0;

    // Leaves the partial object to the caller and returns cond.
    CONDITION keep(CONDITION cond) {
        *handle = scope.release();
        object = nullptr;
        return cond;
    }
};

// One element's tag, representation and length as read from its header.
struct Header {
    DCM_ElementSpec spec;
    uint32_t length;
};

// Decodes one object (a data set or an item's content) of `size` bytes.
// `encoding` is the parent's current one for items; null at depth 0.
CONDITION readFile(Input& in, uint32_t size, int depth, uint32_t options,
                   const DCM_ObjectRecord* parent, const Encoding* encoding, DCM_Object* handle,
                   uint32_t* consumed);

// Element readers (decode_elements.cpp).
CONDITION readGroupElement(Input& in, Level& lv, Header& h);
CONDITION readVRLength(Input& in, Level& lv, Header& h);
CONDITION readElementValue(Input& in, Level& lv, Header& h, PRV_Element* item);
CONDITION readPreamble(Input& in, Level& lv);

// Adds bytes read to the level's counters (and to the object size).
void countBytes(Input& in, Level& lv, uint32_t n, bool toObjectSize = true);
// Short read of a tag, VR or length: a file's text (the object is kept), a
// stream length text in memory.
CONDITION shortHeader(Input& in, Level& lv, const char* routine);
// Short read of a value or of what lies between items: a file's or a stream
// length text.
CONDITION shortValue(Input& in, const char* routine);
// DCM_ILLEGAL_STREAM_LENGTH with the size and routine.
CONDITION streamTooShort(uint32_t size, const char* routine);

} // namespace codec
