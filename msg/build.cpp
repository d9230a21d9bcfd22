// Record -> command object.
#include <cstring>

#include "msg/msg_private.h"
#include "thr/vktthread.h"

using namespace msgprv;

namespace {

// One offset serves every row, so each record must keep the flags where MSG_Header has them.
constexpr size_t FLAGS_OFFSET = offsetof(MSG_Header, conditionalFields);

// Callers return this value as their own result, so a failure is both stacked and passed up.
CONDITION push(CONDITION cond) {
    return COND_PushCondition(cond, MSG_Message(cond), "buildObject");
}

// Texts are written up to their terminator; a field the caller filled to the
// brim is cut at its last byte rather than read past.
void terminateTexts(const TypeRow& row, unsigned char* scratch) {
    // A field of size 65 gets its zero at offset + 64. Numbers are skipped because a zeroed byte
    // would change their value, and the command word because its marker is no offset into scratch.
    for (auto list : {row.always, row.conditional})
        for (const Field& f : list)
            if (f.vr != FieldVr::US && f.offset != COMMAND_WORD)
                scratch[f.offset + f.size - 1] = '\0';
}

// An AT element of count tags.
CONDITION writeTags(DCM_Object* object, DCM_Tag tag, void* tags, uint32_t count) {
    // The byte length is formed in 32 bits; both callers bound count first so that the product
    // cannot wrap.
    DCM_ElementSpec spec = tagList(tag, tags, count * uint32_t(sizeof(DCM_Tag)));
    if (DCM_ModifyElement(object, &spec, 1, nullptr, 0, nullptr) != DCM_NORMAL)
        return push(MSG_OBJECT_MODIFY_FAILED);
    return MSG_NORMAL;
}

CONDITION writeAttributeList(const TypeRow& row, const unsigned char* scratch, DCM_Object* object) {
    uint32_t count = loadWord(scratch, row.attributeCountOffset);
    // An empty list writes no element at all, and its pointer is not looked at.
    if (count == 0) return MSG_NORMAL;
    // Scratch holds only the pointer; the tags are read from the caller's array, which must stay
    // valid during the call.
    void* list = loadPointer(scratch, row.attributeListOffset);
    if (list == nullptr || count > UINT32_MAX / sizeof(DCM_Tag))
        return push(MSG_OBJECT_MODIFY_FAILED);
    return writeTags(object, ATTRIBUTE_LIST_TAG, list, count);
}

// Written whenever its bit is set, with as many tags as the record holds.
CONDITION writeOffendingElements(const TypeRow& row, unsigned char* scratch, DCM_Object* object) {
    uint32_t count = loadWord(scratch, row.offendingCountOffset);
    // The tags lie in the record itself, so a larger count would read beyond their array.
    if (count > MSG_OFFENDING_ELEMENTS_MAX) count = MSG_OFFENDING_ELEMENTS_MAX;
    return writeTags(object, OFFENDING_ELEMENT_TAG, scratch + row.offendingOffset, count);
}

// Runs under mutex 10. The scratch copy is this call's own.
CONDITION writeElements(const TypeRow& row, const void* message, DCM_Object* object) {
    // Aligned for any type because fields are addressed in place. The row's recordSize must not
    // exceed MAX_RECORD_SIZE.
    alignas(std::max_align_t) unsigned char scratch[MAX_RECORD_SIZE];
    std::memcpy(scratch, message, row.recordSize);
    terminateTexts(row, scratch);
    uint16_t commandWord = row.command;
    uint32_t flags = loadWord(scratch, FLAGS_OFFSET);

    Bound bound;
    bindFields(row, scratch, &commandWord, &flags, Direction::Build, bound);
    if (DCM_ModifyElement(object, bound.always, bound.alwaysCount, bound.conditional,
                          bound.conditionalCount, nullptr) != DCM_NORMAL)
        return push(MSG_OBJECT_MODIFY_FAILED);
    // The tag lists follow the bound fields because their lengths come from counts in the record,
    // not from the row.
    if ((flags & row.offendingBit) != 0) {
        CONDITION cond = writeOffendingElements(row, scratch, object);
        if (cond != MSG_NORMAL) return cond;
    }
    return row.attributeList ? writeAttributeList(row, scratch, object) : MSG_NORMAL;
}

} // namespace

CONDITION MSG_BuildCommand(const void* message, DCM_Object* object) {
    MSG_Type type = recordType(message);
    const TypeRow* row = findByType(type);
    if (row == nullptr)
        return COND_PushCondition(MSG_ILLEGAL_MESSAGE_TYPE, MSG_Message(MSG_ILLEGAL_MESSAGE_TYPE),
                                  int(type), "MSG_BuildCommand");
    // The type is checked first, so an unknown message creates no object.
    if (DCM_CreateObject(object, 0) != DCM_NORMAL) return push(MSG_OBJECT_CREATE_FAILED);
    if (THR_ObtainMutex(THR_MUTEX_MESSAGE) != THR_NORMAL) return push(MSG_MUTEX_FAILED);

    // Every failure inside comes back as a return value, so the release below is reached whatever
    // the outcome.
    CONDITION result = writeElements(*row, message, object);
    // A failed release replaces even a successful result, though the elements have been written by
    // then.
    if (THR_ReleaseMutex(THR_MUTEX_MESSAGE) != THR_NORMAL) result = push(MSG_MUTEX_FAILED);
    return result;
}
