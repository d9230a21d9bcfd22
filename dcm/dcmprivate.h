// Records behind DCM_Object and the helpers shared by the DCM modules
// (objects, values, dump, encoder, decoder). Not for callers outside dcm/.
// Object, group and element records and sequence items come from
// PRV_Malloc / PRV_Calloc and are freed with free(); lists with
// LST_Create / LST_Destroy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "dcm/dcm.h"
#include "lst/lst.h"

inline constexpr char DCM_OBJECT_KEY[] = "KEY ACR NEMA V3 OBJECT";

// ---------------------------------------------------------------------------
// Memory and conditions

// Every block the facility allocates comes from here (realloc by default;
// tests swap in one that fails, so that each failure branch can run) and
// goes back with std::free.
extern void* (*PRV_realloc)(void* block, size_t size);

// size bytes (a zero size asks for one), or null.
inline void* PRV_Malloc(size_t size) {
    return PRV_realloc(nullptr, size != 0 ? size : 1);
}
// size cleared bytes, or null.
void* PRV_Calloc(size_t size);

// Pushes the condition with its text from the DCM table and returns it.
template <class... Args> CONDITION PRV_Push(CONDITION cond, Args... args) {
    return COND_PushCondition(cond, DCM_Message(cond), args...);
}

struct PRV_Free {
    void operator()(void* block) const { std::free(block); }
};
// A plain record of the facility's.
template <class T> using PRV_Owned = std::unique_ptr<T, PRV_Free>;

enum DCM_ObjectType : uint32_t {
    DCM_OBJECTUNKNOWN = 0,
    DCM_OBJECTCOMMAND = 1,
    DCM_OBJECTIMAGE = 2, // never set here; known to the dump
    DCM_OBJECTELEMENTLIST = 3,
};

// Stored byte order of a value.
inline constexpr uint32_t DCM_ORDER_LITTLE = 1;
inline constexpr uint32_t DCM_ORDER_BIG = 2;

inline constexpr DCM_Tag DCM_PIXEL_DATA = DCM_MAKETAG(0x7FE0, 0x0010);

// Memory for the records a decoding makes (elements, groups and their
// element lists), carved out of a few blocks and given back all at once
// when the object is closed: one allocation serves many elements.
struct PRV_ArenaBlock;
struct PRV_Arena {
    PRV_ArenaBlock* blocks; // newest first
    unsigned char* unused;  // what is left of the newest block
    size_t left;
    size_t nextBlock; // bytes of the next block, 0 for the default
};

// size bytes (rounded up to 8, 8-aligned), or null when memory is exhausted.
void* PRV_ArenaTake(PRV_Arena* arena, size_t size);
// Gives every block back.
void PRV_ArenaRelease(PRV_Arena* arena);
// Records larger than this are allocated on their own, so that a large
// value does not leave a block's worth of waste.
inline constexpr size_t PRV_ARENA_LARGEST = 4096;

struct DCM_ObjectRecord {
    char key[32];
    uint32_t objectType;
    bool deleteOnClose;
    bool groupLengthFlag;
    int32_t objectSize;
    uint32_t itemOffset;         // where a decoded sequence item began
    uint16_t bitsAllocated;      // last (0028,0100) stored
    int16_t pixelRepresentation; // last (0028,0103) stored; -1 unknown
    int fd;                      // file the object was read from; -1 none
    char fileName[1024];
    void* streamContext;
    DCM_ReadFunction streamRead;
    DCM_SeekFunction streamSeek;
    LST_List* groups; // DCM_GroupItem, ascending group number
    unsigned char preamble[128];
    uint32_t transferSyntaxCode; // encoding code of the last (0002,0010); 0 none
    int32_t metaGroupLength;     // last (0002,0000) stored; -1 none
    char waveformInterpretation[20];
    PRV_Arena arena; // the records a decoding made; empty for built objects
};

struct DCM_GroupItem {
    LST_Node link;
    uint16_t group;
    uint32_t groupLength;   // sum of (padded length + 8), group length element excluded
    uint32_t longFormCount; // elements of OB, OW, SQ, UN, UT
    bool inArena;           // the record and its list belong to the object's arena
    LST_List* elements;     // DCM_ElementItem, ascending element number
};

// Allocated in one piece with its value storage (PRV_ElementStorage).
struct DCM_ElementItem {
    LST_Node link;
    DCM_ElementSpec element;  // value: storage, the SQ item list, a caller's
                              // buffer (Pixel Data imported), or null (in file)
    uint16_t byteOrder;       // DCM_ORDER_*: the stream's for Pixel Data
    uint16_t inArena;         // the record belongs to the object's arena
    uint32_t fileOffset;      // of the value in its file or stream
    uint32_t exportCursor;    // next byte of a value in a file to export
    uint32_t allocatedLength; // storage bytes: 0 for SQ and values in a file
    uint32_t consumedLength;  // bytes the value took in its stream
    uint32_t paddedLength;    // length used for all size arithmetic
};

static_assert(sizeof(DCM_ElementItem) % 8 == 0, "storage after the record stays aligned");
static_assert(sizeof(DCM_ElementItem) == 112, "one field more is 8 more bytes per element");

inline unsigned char* PRV_ElementStorage(DCM_ElementItem* item) {
    return reinterpret_cast<unsigned char*>(item + 1);
}

// ---------------------------------------------------------------------------
// Representation table

// How a decoded value's multiplicity is counted: one more than its
// backslashes, its length over the number size, or always one.
enum class PRV_VrCount : uint8_t { values, numbers, one };
// What a dump shows of a value.
enum class PRV_VrDump : uint8_t { text, u32, s16, u16, unimplemented, other, sequence };
// How DCM_NORMALIZE_TEXT cleans a decoded value: spaces off both ends or the
// end, a date's or a time's characters, a name's separators, a UID's pad.
enum class PRV_VrClean : uint8_t { none, both, trailing, date, time, name, uid };

struct PRV_VrProperties {
    DCM_Vr code;
    char text[3];      // the two characters in explicit VR
    bool isText;       // DCM_IsStringVR
    int pad;           // byte after an odd-length value added; -1: refused
    PRV_VrCount count; // multiplicity
    uint8_t number;    // bytes of one binary number, 0 for texts and bytes
    uint8_t swap;      // unit reversed between byte orders, 0 for none
    bool longForm;     // 4 more header bytes in explicit VR
    bool dicom;        // a DICOM representation, not one of our markers
    PRV_VrDump dump;
    PRV_VrClean clean;
};

// The code's row, or null for a code missing from the table.
const PRV_VrProperties* PRV_Vr(DCM_Vr vr);
// Two-character code text, or null for a code missing from the table.
const char* PRV_VrText(DCM_Vr vr);
// Code of the two bytes at text (first match); false when unknown.
bool PRV_VrFromText(const char* text, DCM_Vr* vr);
// OB, OW, SQ, UN, UT: 4 more header bytes in explicit VR.
bool PRV_IsLongFormVR(DCM_Vr vr);
// Multiplicity of a decoded value by its representation.
uint32_t PRV_CountMultiplicity(const DCM_ElementSpec* element);

// DCM_LookupElement without a condition: false for a tag the dictionary
// lacks (private ones are common in a stream and in what callers add).
bool PRV_LookupElement(DCM_ElementSpec* element);

// ---------------------------------------------------------------------------
// Trace flag (DCM_SetDebug)

extern bool PRV_debugFlag;
inline bool PRV_Debug(void) {
    return PRV_debugFlag;
}
// Writes to standard error when tracing is on; off, it costs a test.
void PRV_TraceOn(const char* format, ...) __attribute__((format(printf, 1, 2)));
#define PRV_Trace(...)                                                                             \
    do {                                                                                           \
        if (PRV_debugFlag) PRV_TraceOn(__VA_ARGS__);                                               \
    } while (0)

// ---------------------------------------------------------------------------
// Object helpers

// DCM_NULL_OBJECT / DCM_ILLEGAL_OBJECT pushed with routine; DCM_NORMAL.
CONDITION PRV_ValidateObject(DCM_Object* object, const char* routine);
// First element with the whole tag, or null. Pushes nothing.
DCM_ElementItem* PRV_FindElement(DCM_ObjectRecord* object, DCM_Tag tag);
// Group record by number, or null. Pushes nothing.
DCM_GroupItem* PRV_FindGroup(DCM_ObjectRecord* object, uint16_t group);

// The record after this one in its list (records start with their LST_Node).
template <typename T> T* PRV_Next(T* record) {
    return reinterpret_cast<T*>(record->link.next);
}

// Frees an element record; with sequenceItems an SQ element's item list is
// emptied, its item objects closed and the list destroyed first.
void PRV_FreeElementItem(DCM_ElementItem* item, bool sequenceItems);
// Empties an item list of a sequence, closing the items' objects, and
// destroys it; nothing for null.
void PRV_FreeItemList(LST_List* items);

// Owners for records on their way into an object: whatever has not been
// linked in when a step fails is freed on the way out.
struct PRV_ElementFree {
    void operator()(DCM_ElementItem* item) const { PRV_FreeElementItem(item, true); }
};
using PRV_Element = std::unique_ptr<DCM_ElementItem, PRV_ElementFree>;
struct PRV_GroupFree {
    void operator()(DCM_GroupItem* group) const;
};
using PRV_Group = std::unique_ptr<DCM_GroupItem, PRV_GroupFree>;
struct PRV_ItemListFree {
    void operator()(LST_List* items) const { PRV_FreeItemList(items); }
};
using PRV_ItemList = std::unique_ptr<LST_List, PRV_ItemListFree>;
struct PRV_SequenceItemFree {
    void operator()(DCM_SequenceItem* item) const;
};
using PRV_SequenceItem = std::unique_ptr<DCM_SequenceItem, PRV_SequenceItemFree>;

// Allocates a record (with storage of the length rounded up to even unless
// withStorage is false or the representation is SQ) and copies the element descriptor.
// The value points at the storage, or is null. byteOrder little. With an
// arena the record comes from it unless it is large.
CONDITION PRV_NewElementItem(const DCM_ElementSpec* spec, bool withStorage, PRV_Element* item,
                             PRV_Arena* arena = nullptr);
// A new empty group record (length 0, empty element list, not linked), from
// the arena when one is given.
// Failure pushes DCM_ELEMENT_CREATE_FAILED or DCM_LIST_FAILURE with routine.
CONDITION PRV_NewGroupItem(uint16_t group, const char* routine, PRV_Group* item,
                           PRV_Arena* arena = nullptr);
// Destroys the (emptied) element list of a group and frees the record;
// false, with nothing freed, when the list is not empty.
bool PRV_ReleaseGroupRecord(DCM_GroupItem* group);
// A new sequence item holding object (which it then owns); null when memory
// is exhausted (object is then closed).
PRV_SequenceItem PRV_NewSequenceItem(DCM_ObjectScope object);
// Finds or creates the group (with its length element when the object keeps
// them) and leaves it as the group list's current node.
CONDITION PRV_FindCreateGroup(DCM_ObjectRecord* object, uint16_t group);
// Stores spec's value into a new record (padding odd text, taking over an
// SQ list) and inserts it in the current group, updating every size.
CONDITION PRV_InsertNewElement(DCM_ObjectRecord* object, const DCM_ElementSpec* spec);
void PRV_AdjustObjectType(DCM_ObjectRecord* object, DCM_Tag tag);
// Encoding code of the uncompressed transfer syntax whose UID is the first
// length bytes of uid (trailing NULs ignored); 0 for any other syntax.
uint32_t PRV_TransferSyntaxCode(const char* uid, size_t length);
// Follows (0002,0000), (0002,0010), (0028,0100), (0028,0103), (003A,0103).
void PRV_NoteSpecialElement(DCM_ObjectRecord* object, const DCM_ElementItem* item);
// Writes value into the group's length element when it is the first one.
void PRV_StoreGroupLength(DCM_GroupItem* group, uint32_t value);

// Exchanges the 16-bit halves of every whole 4-byte unit.
void PRV_SwapTagHalves(void* value, uint32_t length);
// Reverses bytes by the representation's swap unit (US SS OW AT by 2,
// UL SL FL by 4, FD by 8) over element->length bytes of element->value;
// Pixel Data only when the object's bits allocated is 16. Trailing partial
// units are left as they are.
void PRV_SwapValueBytes(const DCM_ObjectRecord* object, DCM_ElementSpec* element);

// Reads count bytes of a value left in the object's file or stream, starting
// at position (absolute), into buffer. *got receives the bytes read.
// Pushes nothing; returns DCM_NORMAL only when all count bytes arrived.
CONDITION PRV_ReadStoredBytes(DCM_ObjectRecord* object, uint32_t position, void* buffer,
                              uint32_t count, uint32_t* got);
