// DICOM data objects in memory: elements, dictionary, values, encoding,
// decoding, sequences and dumps. Every function returns a CONDITION and, on
// failure, pushes a text on the condition stack (cond/condition.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "cond/condition.h"
#include "lst/lst.h"

// ---------------------------------------------------------------------------
// Tags and value representations

// Group number in the high half, element number in the low half.
using DCM_Tag = uint32_t;

constexpr DCM_Tag DCM_MAKETAG(uint16_t group, uint16_t element) {
    return (static_cast<DCM_Tag>(group) << 16) | element;
}
constexpr uint16_t DCM_TAG_GROUP(DCM_Tag tag) {
    return static_cast<uint16_t>(tag >> 16);
}
constexpr uint16_t DCM_TAG_ELEMENT(DCM_Tag tag) {
    return static_cast<uint16_t>(tag & 0xFFFF);
}

enum DCM_Vr : uint32_t {
    DCM_AE = 0,
    DCM_AS = 1,
    DCM_AT = 2,
    DCM_CS = 3,
    DCM_DA = 4,
    DCM_DD = 5,
    DCM_DS = 6,
    DCM_FD = 7,
    DCM_FL = 8,
    DCM_IS = 9,
    DCM_LO = 10,
    DCM_LT = 11,
    DCM_OT = 12, // dictionary code of Pixel Data: OB or OW
    DCM_SH = 13,
    DCM_SL = 14,
    DCM_SQ = 15,
    DCM_SS = 16,
    DCM_ST = 17,
    DCM_TM = 18,
    DCM_UI = 19,
    DCM_UL = 20,
    DCM_UN = 21,
    DCM_US = 22,
    DCM_UK = 23,  // unknown: a caller passing it lets the dictionary decide
    DCM_RET = 24, // retired attribute without a representation of its own
    DCM_CTX = 25, // depends on other attributes (US/SS, OB/OW)
    DCM_PN = 26,
    DCM_OB = 27,
    DCM_OW = 28,
    DCM_DT = 29,
    DCM_DLM = 30, // item and sequence delimiters (FFFE,xxxx)
    DCM_UT = 31,
};

// True for the text representations (values NUL-terminated and right-trimmed
// when parsed out): AE AS CS DA DS IS LO LT SH ST TM UI PN DT UT.
bool DCM_IsStringVR(DCM_Vr vr);

// ---------------------------------------------------------------------------
// Caller-side element descriptors

struct DCM_ElementSpec {
    DCM_Tag tag;
    DCM_Vr representation;
    char description[48];
    uint32_t multiplicity;
    uint32_t length; // value bytes; on input to a get, the buffer capacity
    void* value;     // value bytes; for SQ an LST_List* of DCM_SequenceItem
};

// An optional attribute: when it is found, flag is or-ed into *flagWord.
struct DCM_FlaggedElement {
    DCM_ElementSpec e;
    uint32_t flag;
    uint32_t* flagWord;
};

// Handle of a data object; callers pass the address of their handle.
struct DCM_ObjectRecord;
using DCM_Object = DCM_ObjectRecord*;

// One item of a sequence (the value of an SQ element is an LST_List of
// these). Once added to an object, the list and its objects belong to it.
struct DCM_SequenceItem {
    LST_Node link;
    DCM_Object object;
};

// ---------------------------------------------------------------------------
// Options word

inline constexpr uint32_t DCM_ENCODING_MASK = 0x7F;
inline constexpr uint32_t DCM_LITTLE_IMPLICIT = 2; // 1 means the same
inline constexpr uint32_t DCM_BIG_IMPLICIT = 3;
inline constexpr uint32_t DCM_LITTLE_EXPLICIT = 4;
inline constexpr uint32_t DCM_BIG_EXPLICIT = 5;
inline constexpr uint32_t DCM_PART10_FILE = 0x80;
inline constexpr uint32_t DCM_NORMALIZE_TEXT = 0x100;
inline constexpr uint32_t DCM_DELETE_ON_CLOSE = 0x200;
inline constexpr uint32_t DCM_NO_GROUP_LENGTH = 0x400;
inline constexpr uint32_t DCM_UNDEFINED_LENGTHS = 0x800;
inline constexpr uint32_t DCM_LENGTH_TO_END = 0x1000;
inline constexpr uint32_t DCM_RETRY_LOWER_CASE = 0x2000;
inline constexpr uint32_t DCM_ACCEPT_STREAM_VR = 0x4000;
inline constexpr uint32_t DCM_PART10_IMPLICIT_META = 0x8000;

// ---------------------------------------------------------------------------
// Conditions (DCM_NORMAL is in cond/condition.h)

inline constexpr CONDITION DCM_FILE_OPEN_FAILED = 0x00020092;
inline constexpr CONDITION DCM_FILE_ACCESS_FAILED = 0x00030092;
inline constexpr CONDITION DCM_OBJECT_CREATE_FAILED = 0x00040092;
inline constexpr CONDITION DCM_NULL_OBJECT = 0x00050092;
inline constexpr CONDITION DCM_ILLEGAL_OBJECT = 0x00060092;
inline constexpr CONDITION DCM_ELEMENT_NOT_FOUND = 0x00070092;
inline constexpr CONDITION DCM_ILLEGAL_STREAM_LENGTH = 0x00080092;
inline constexpr CONDITION DCM_ELEMENT_CREATE_FAILED = 0x00090092;
inline constexpr CONDITION DCM_UNRECOGNIZED_GROUP = 0x000A0095;
inline constexpr CONDITION DCM_UNRECOGNIZED_ELEMENT = 0x000B0095;
inline constexpr CONDITION DCM_ELEMENT_OUT_OF_ORDER = 0x000C0092;
inline constexpr CONDITION DCM_LIST_FAILURE = 0x000D0092;
inline constexpr CONDITION DCM_ILLEGAL_OPTION = 0x000E0092;
inline constexpr CONDITION DCM_ILLEGAL_ADD = 0x00130092;
inline constexpr CONDITION DCM_GET_INCOMPLETE = 0x00140095; // never pushed
inline constexpr CONDITION DCM_ILLEGAL_CONTEXT = 0x00150092;
inline constexpr CONDITION DCM_ILLEGAL_REPRESENTATION = 0x00160092;
inline constexpr CONDITION DCM_UNEVEN_LENGTH = 0x00170092;
inline constexpr CONDITION DCM_ELEMENT_TOO_LONG = 0x00190092;
inline constexpr CONDITION DCM_GROUP_NOT_FOUND = 0x001B0092;
inline constexpr CONDITION DCM_FILE_CREATE_FAILED = 0x001C0092;
inline constexpr CONDITION DCM_FILE_IO_ERROR = 0x001D0092;
inline constexpr CONDITION DCM_INSERT_FAILED = 0x001E0092;
inline constexpr CONDITION DCM_SEQUENCE_VALUE_REFUSED = 0x001F0092;
inline constexpr CONDITION DCM_FILE_DELETE_FAILED = 0x00200092;
inline constexpr CONDITION DCM_MALLOC_FAILED = 0x00210092;
inline constexpr CONDITION DCM_NULL_ADDRESS = 0x00220092;
inline constexpr CONDITION DCM_UNEXPECTED_REPRESENTATION = 0x00230092;
inline constexpr CONDITION DCM_BAD_GROUP_ELEMENT = 0x00240092;
inline constexpr CONDITION DCM_CALLBACK_ABORTED = 0x00250095;
inline constexpr CONDITION DCM_READ_STREAM_FAILED = 0x00260092;
inline constexpr CONDITION DCM_STREAM_COMPLETE = 0x00270091; // no text, never pushed
inline constexpr CONDITION DCM_UNRECOGNIZED_VR_CODE = 0x00280092;
inline constexpr CONDITION DCM_VR_MISMATCH = 0x00290092;
inline constexpr CONDITION DCM_EXPORT_BUFFER_TOO_SHORT = 0x002A0092;
inline constexpr CONDITION DCM_OFFSET_TOO_LARGE = 0x002B0092;
inline constexpr CONDITION DCM_OFFSET_LENGTH_TOO_LARGE = 0x002C0092;
inline constexpr CONDITION DCM_NOT_A_SEQUENCE = 0x002D0092;
inline constexpr CONDITION DCM_GENERAL_WARNING = 0x002E0095;

// printf format text of a DCM condition, or null.
const char* DCM_Message(CONDITION cond);

// ---------------------------------------------------------------------------
// Objects and elements

// Only DCM_NO_GROUP_LENGTH is honoured.
CONDITION DCM_CreateObject(DCM_Object* object, uint32_t options);
// Frees everything (sequence items included), closes (and, when marked,
// deletes) the file the object was read from, and nulls the handle.
CONDITION DCM_CloseObject(DCM_Object* object);
// Copies the value; odd-length text values are padded. An SQ value (its item
// list) is taken over: use DCM_AddSequenceElement for sequences.
CONDITION DCM_AddElement(DCM_Object* object, const DCM_ElementSpec* element);
// Removes the first element with the tag; its group stays, even when empty.
// A sequence's item list is not freed: take it first (DCM_GetSequenceList)
// and close its items, or it is lost.
CONDITION DCM_RemoveElement(DCM_Object* object, DCM_Tag tag);
// Frees the group and its elements (item lists as above); the object size
// is left as it was.
CONDITION DCM_RemoveGroup(DCM_Object* object, uint16_t group);
// Each element replaces the first one with its tag. Text lengths are taken
// from the NUL-terminated text. Flagged elements are used only when their
// flag word has one of their flag's bits set. updateCount may be null.
CONDITION DCM_ModifyElement(DCM_Object* object, DCM_ElementSpec* elements, int count,
                            DCM_FlaggedElement* flagged, int flaggedCount, int* updateCount);
CONDITION DCM_GetObjectSize(DCM_Object* object, uint32_t* size);
// False also for a refused handle.
bool DCM_HasGroup(DCM_Object* object, uint16_t group);
// Trace lines on standard error; off at start.
void DCM_SetDebug(bool flag);

// Owns one data object for the length of a scope and closes it at the end,
// so that no error path can leak it; release() hands the object on (to a
// caller's handle, a sequence item, a message record).
class DCM_ObjectScope {
  public:
    DCM_ObjectScope() = default;
    explicit DCM_ObjectScope(DCM_Object object) : object_(object) {}
    DCM_ObjectScope(DCM_ObjectScope&& other) noexcept : object_(other.release()) {}
    DCM_ObjectScope& operator=(DCM_ObjectScope&& other) noexcept {
        reset(other.release());
        return *this;
    }
    DCM_ObjectScope(const DCM_ObjectScope&) = delete;
    DCM_ObjectScope& operator=(const DCM_ObjectScope&) = delete;
    ~DCM_ObjectScope() { reset(); }

    // The handle to pass to calls that create the object or work on it.
    DCM_Object* handle() { return &object_; }
    DCM_Object get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    DCM_Object release() {
        DCM_Object object = object_;
        object_ = nullptr;
        return object;
    }
    // Closes the object held, if any, and holds object instead.
    void reset(DCM_Object object = nullptr);

  private:
    DCM_Object object_ = nullptr;
};

// ---------------------------------------------------------------------------
// Dictionary

// Fills representation and description (48 bytes) from element->tag.
// Warns with DCM_UNRECOGNIZED_GROUP or DCM_UNRECOGNIZED_ELEMENT.
CONDITION DCM_LookupElement(DCM_ElementSpec* element);
// group 0xFFFF visits every named group.
CONDITION DCM_EnumerateGroups(uint16_t group, void* ctx,
                              void (*callback)(uint16_t group, const char* name, void* ctx));
// Either half of tag may be 0xFFFF (every group, every element).
CONDITION DCM_EnumerateElements(DCM_Tag tag, void* ctx,
                                void (*callback)(DCM_Tag tag, const char* description, DCM_Vr vr,
                                                 void* ctx));

// ---------------------------------------------------------------------------
// Values

// Required elements must all be present; optional ones set their flag bits
// when found. Text values are NUL-terminated after the last value byte and
// right-trimmed, so the buffer of a text element must hold length + 1 bytes.
// parseCount may be null.
CONDITION DCM_ParseObject(DCM_Object* object, DCM_ElementSpec* elements, int count,
                          DCM_FlaggedElement* flagged, int flaggedCount, int* parseCount);

// Called with a copy of each element that no flagged descriptor claims; a
// result other than DCM_NORMAL ends the walk. buffer and bufferLength are
// unused. Same text and buffer rule as DCM_ParseObject.
using DCM_ScanCallback = CONDITION (*)(const DCM_ElementSpec* element, void* ctx);
CONDITION DCM_ScanParseObject(DCM_Object* object, void* buffer, uint32_t bufferLength,
                              DCM_FlaggedElement* flagged, int flaggedCount,
                              DCM_ScanCallback callback, void* ctx);

// Copies at most element->length bytes from *offset into element->value and
// advances *offset. DCM_GET_INCOMPLETE (not pushed) while bytes remain.
CONDITION DCM_GetElementValue(DCM_Object* object, DCM_ElementSpec* element,
                              uint32_t* returnedLength, uint32_t* offset);
// Copies exactly element->length bytes starting at offset.
CONDITION DCM_GetElementValueOffset(DCM_Object* object, DCM_ElementSpec* element, uint32_t offset);
// The unpadded value length.
CONDITION DCM_GetElementSize(DCM_Object* object, DCM_Tag tag, uint32_t* length);
// Copies the element's descriptor; its value pointer is set to null.
CONDITION DCM_GetElementVM(DCM_Object* object, DCM_Tag tag, DCM_ElementSpec* element);
// A malloc'ed copy of the value (length + 1 bytes, text NUL-terminated and
// right-trimmed) that the caller frees with free(); null on any failure.
char* DCM_GetValueText(DCM_Object* object, DCM_Tag tag);

// ---------------------------------------------------------------------------
// Encoding

// Receives each filled buffer; last is 1 only on the final call of the
// outermost object. Anything but DCM_NORMAL aborts the export.
using DCM_OutputFunction = CONDITION (*)(void* buffer, uint32_t length, int last, void* ctx);

// The buffer must be longer than 20 bytes, 132 or more with DCM_PART10_FILE.
CONDITION DCM_ExportStream(DCM_Object* object, uint32_t options, void* buffer,
                           uint32_t bufferLength, DCM_OutputFunction output, void* ctx);
CONDITION DCM_WriteFile(DCM_Object* object, uint32_t options, const char* fileName);
CONDITION DCM_ComputeExportSize(DCM_Object* object, uint32_t options, uint32_t* size);

// ---------------------------------------------------------------------------
// Decoding

// Caller stream functions; whence is 0 (from the start) or 1 (from here).
using DCM_ReadFunction = CONDITION (*)(void* ctx, void* buffer, uint32_t count,
                                       uint32_t* bytesRead);
using DCM_SeekFunction = CONDITION (*)(void* ctx, uint32_t offset, int whence);

CONDITION DCM_OpenFile(const char* fileName, uint32_t options, DCM_Object* object);
// size 0xFFFFFFFF means unknown. The object keeps ctx and both functions
// for later reads of values left in the stream.
CONDITION DCM_ReadStream(DCM_Object* object, uint32_t options, uint32_t size, void* ctx,
                         DCM_ReadFunction read, DCM_SeekFunction seek);
// Pixel Data is not copied: the buffer must outlive the object.
CONDITION DCM_ImportStream(const unsigned char* buffer, uint32_t length, uint32_t options,
                           DCM_Object* object);

// ---------------------------------------------------------------------------
// Sequences and value lists

// element->representation must be SQ and element->value an LST_List* of
// DCM_SequenceItem; the object takes the list over and nulls element->value.
CONDITION DCM_AddSequenceElement(DCM_Object* object, DCM_ElementSpec* element);
// The item list stays owned by the object.
CONDITION DCM_GetSequenceList(DCM_Object* object, DCM_Tag tag, LST_List** list);
// DCM_ParseObject of element on the sequence's first item.
CONDITION DCM_GetSequenceElement(DCM_Object* object, DCM_Tag sequence, DCM_ElementSpec* element);
// The item whose item offset equals offset, still owned by the object;
// returns 0 without a text when none matches.
CONDITION DCM_FindSequenceItem(DCM_Object* object, DCM_Tag sequence, uint32_t offset,
                               DCM_Object* item);
// Appends one malloc'ed record of recordSize bytes per value to *list, the
// value's text at byte textOffset (records begin with an LST_Node).
CONDITION DCM_GetElementValueList(DCM_Object* object, DCM_Tag tag, size_t recordSize,
                                  size_t textOffset, LST_List** list);
// Joins the records' texts with backslashes into a malloc'ed text; null for
// an absent or empty list.
CONDITION DCM_ListToString(LST_List* list, size_t textOffset, char** text);
CONDITION DCM_AddElementFromList(DCM_Object* object, const DCM_ElementSpec* element, LST_List* list,
                                 size_t textOffset);

// ---------------------------------------------------------------------------
// Copies, comparisons and compressed values

CONDITION DCM_PrintSequenceList(DCM_Object* object, DCM_Tag tag);
using DCM_CompressedCallback = void (*)(void* data, uint32_t length, int index, int newFrame,
                                        int last, void* ctx);
CONDITION DCM_GetCompressedValue(DCM_Object* object, DCM_Tag tag, void* buffer,
                                 uint32_t bufferLength, DCM_CompressedCallback callback, void* ctx);
CONDITION DCM_CopyObject(DCM_Object* source, DCM_Object* copy);
CONDITION DCM_MergeObject(DCM_Object* source, DCM_Object* target);
// Either descriptor is null when its object lacks the tag.
using DCM_CompareCallback = void (*)(const DCM_ElementSpec* first, const DCM_ElementSpec* second,
                                     void* ctx);
CONDITION DCM_CompareAttributes(DCM_Object* first, DCM_Object* second, DCM_CompareCallback callback,
                                void* ctx);
void DCM_DumpMessages(void);

// ---------------------------------------------------------------------------
// Dumps (standard output)

// level caps how many binary values are listed per element.
CONDITION DCM_DumpElements(DCM_Object* object, long level);
// prefix goes before the structural lines; items get one more blank.
CONDITION DCM_DumpElementsIndented(DCM_Object* object, long level, const char* prefix);
