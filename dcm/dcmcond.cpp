// DCM condition texts.
#include <cstdio>

#include "dcm/charset.h"
#include "dcm/dcm.h"

namespace {

// Holds the printf-style texts of the DCM conditions and finds one by its code. A lookup goes
// through this table first and turns to the smaller charset table when the code is not here, while
// the listing prints this table alone. Each table ends with an entry whose text is null, so new
// entries belong above it. The placeholders are a contract with the code that raises the
// condition: arguments go in the order and type the text names them, as with DCM_LIST_FAILURE,
// whose one %s takes the name of a routine.
const COND_MessageEntry messageTable[] = {
    {DCM_NORMAL, "Normal return from DCM routine"},
    {DCM_FILE_OPEN_FAILED, "DCM failed to open file: %s in %s"},
    {DCM_FILE_ACCESS_FAILED, "DCM failed to access file: %s in %s"},
    {DCM_OBJECT_CREATE_FAILED, "DCM failed to create object in %s"},
    {DCM_NULL_OBJECT, "NULL object passed to routine %s"},
    {DCM_ILLEGAL_OBJECT, "Illegal object passed to routine %s"},
    {DCM_ELEMENT_NOT_FOUND, "Requested element (%x %x) not found in %s"},
    {DCM_ILLEGAL_STREAM_LENGTH,
     "DCM Illegal Stream Length (%ld) (Not enough data to define a full element) in %s"},
    {DCM_ELEMENT_CREATE_FAILED, "DCM failed to create element in %s (%04x %04x %d)"},
    {DCM_UNRECOGNIZED_GROUP, "DCM unrecognized group: %04x in %s"},
    {DCM_UNRECOGNIZED_ELEMENT, "DCM unrecognized element: (%04x %04x) in %s"},
    {DCM_ELEMENT_OUT_OF_ORDER, "DCM group/element out of order (%04x %04x) in %s"},
    {DCM_LIST_FAILURE, "DCM routine failed on list operation in %s"},
    {DCM_ILLEGAL_OPTION, "DCM illegal stream option: %s"},
    {DCM_ILLEGAL_ADD, "DCM attempt to add illegal element: %x %x in %s"},
    {DCM_GET_INCOMPLETE, "DCM Get Element incomplete in %s"},
    {DCM_ILLEGAL_CONTEXT, "DCM Illegal context value in %s"},
    {DCM_ILLEGAL_REPRESENTATION,
     "DCM Caller specified illegal representation for element (%04x %04x) in %s"},
    {DCM_UNEVEN_LENGTH, "DCM attempt to add data element (%x %x) with uneven length (%ld)  in %s"},
    {DCM_ELEMENT_TOO_LONG,
     "DCM Data Element (%04x %04x) longer (%ld) than remaining length (%ld) of data in stream or "
     "file in %s"},
    {DCM_GROUP_NOT_FOUND, "Requested group (%x) not found in %s"},
    {DCM_FILE_CREATE_FAILED, "DCM failed to create file %s (%s)"},
    {DCM_FILE_IO_ERROR, "DCM io error on file %s (%s)"},
    {DCM_INSERT_FAILED, "DCM failed to insert new element (%04x %04x) in %s"},
    {DCM_SEQUENCE_VALUE_REFUSED,
     "DCM Cannot retrieve value of element with SQ representation (%08x) in (%s)"},
    {DCM_FILE_DELETE_FAILED, "DCM Failed to delete file %s in %s"},
    {DCM_MALLOC_FAILED, "DCM Failed to malloc %ld bytes in %s"},
    {DCM_NULL_ADDRESS, "DCM NULL address passed to routine %s"},
    {DCM_UNEXPECTED_REPRESENTATION,
     "DCM Routine %s expected %s representation for element %04x %04x"},
    {DCM_BAD_GROUP_ELEMENT, "DCM Bad element (%04x %04x) found in group %04x in %s"},
    {DCM_CALLBACK_ABORTED, "DCM Callback aborted by user in %s"},
    {DCM_READ_STREAM_FAILED, "DCM Failed to read stream in %s"},
    {DCM_UNRECOGNIZED_VR_CODE, "DCM Unrecognized VR code (%s) in %s"},
    {DCM_VR_MISMATCH, "DCM Incorrect VR (%s) for attribute with tag %08x"},
    {DCM_EXPORT_BUFFER_TOO_SHORT, "DCM Caller's export buffer length (%d) is too short in %s"},
    {DCM_OFFSET_TOO_LARGE, "DCM Offset value (%d) larger than attribute length (%d) in %s"},
    {DCM_OFFSET_LENGTH_TOO_LARGE,
     "DCM Combination of offset, length (%d %d) is longer than element length (%d) in %s"},
    {DCM_NOT_A_SEQUENCE,
     "DCM Attempt to perform sequence operation on element (%04x %04x) not a sequence in %s"},
    {DCM_GENERAL_WARNING, "DCM General warning in %s: %s"},
    {0, nullptr},
};

// The character set module's texts: a table of their own, so that the
// listing of the facility's table above stays as it is.
const COND_MessageEntry charsetTable[] = {
    {DCM_UNKNOWN_CHARACTER_SET, "DCM unknown character set (%s) in %s"},
    {DCM_TEXT_NOT_ENCODABLE, "DCM %s cannot carry %s (character %d of the text) in %s"},
    {DCM_TEXT_NOT_UTF8, "DCM text is not UTF-8 (byte %d) in %s"},
    {DCM_NO_CONVERTER, "DCM no converter for %s (%s) in %s"},
    {0, nullptr},
};

} // namespace

// Searches messageTable and, only on a null result, charsetTable, so a code present in both would
// get the text of the first. The result is null when neither has the code, and a caller must be
// ready for that. The text comes back unformatted, with its placeholders still in it.
const char* DCM_Message(CONDITION cond) {
    const char* text = COND_LookupMessage(messageTable, cond);
    return text != nullptr ? text : COND_LookupMessage(charsetTable, cond);
}

// The texts are printed through %s as data, so their own placeholders appear literally and need no
// arguments. The table has 39 texts, so the null entry at index 39 ends the loop just before the
// bound of 40 would; a 41st text would be left out of the listing unless the bound grew too.
void DCM_DumpMessages(void) {
    for (int i = 0; i < 40 && messageTable[i].text != nullptr; i++)
        std::printf("%8x %8d %s\n", messageTable[i].cond, static_cast<int>(messageTable[i].cond),
                    messageTable[i].text);
}
