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

struct Level {
    DCM_Object* handle;
    DCM_ObjectRecord* object;
    uint32_t remaining; // UNKNOWN_SIZE: ended only by a delimiter
    uint32_t consumed;
    int32_t lastGroup;
    int32_t lastElement;
    DCM_GroupItem* current;
    bool part10;
    Encoding encoding;
    uint32_t options;
    int depth;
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
CONDITION readElementValue(Input& in, Level& lv, Header& h, DCM_ElementItem** item);
CONDITION readPreamble(Input& in, Level& lv);

// Adds bytes read to the level's counters (and to the object size).
void countBytes(Input& in, Level& lv, uint32_t n, bool toObjectSize = true);
// Closes the level's object (after a trace dump) and returns cond.
CONDITION closeLevel(Input& in, Level& lv, CONDITION cond);
// Short read: the file's text in file mode, a stream length text in memory.
CONDITION shortInput(Input& in, Level& lv, const char* routine, bool close);

} // namespace codec
