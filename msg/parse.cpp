// Command object -> record, and releasing records.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "msg/msg_private.h"
#include "thr/vktthread.h"

using namespace msgprv;

// A replacement must also return zeroed memory that std::free accepts: a new record is handed to
// the caller even when parsing fails, and its type word must then read as 0.
void* (*MSGPRV_calloc)(size_t, size_t) = [](size_t count, size_t size) {
    return std::calloc(count, size);
};

namespace {

constexpr size_t FLAGS_OFFSET = offsetof(MSG_Header, conditionalFields);

// Fits only conditions whose text takes an int and then a string. One that names just the routine,
// such as MSG_MUTEX_FAILED, has to be pushed directly.
CONDITION push(CONDITION cond, int value) {
    return COND_PushCondition(cond, MSG_Message(cond), value, "parseCommand");
}

// A conditional text longer than its field was partly copied before it was
// refused; an absent element leaves its field zero.
void clearAbsent(const TypeRow& row, unsigned char* scratch, uint32_t flags) {
    for (const Field& f : row.conditional)
        if ((flags & f.bit) == 0) std::memset(scratch + f.offset, 0, f.size);
}

// Works on the finished record, not the scratch copy, because it adds its bit to the flags already
// stored there.
CONDITION readAttributeList(const TypeRow& row, DCM_Object* object, void* record) {
    uint32_t size = 0;
    if (DCM_GetElementSize(object, ATTRIBUTE_LIST_TAG, &size) != DCM_NORMAL) {
        // A missing list is no error, so the condition left by the failed size query is taken off
        // the stack again.
        COND_PopCondition(0);
        return MSG_NORMAL;
    }
    storeWord(record, FLAGS_OFFSET, loadWord(record, FLAGS_OFFSET) | row.attributeBit);
    // A list that is present but empty keeps its flag, with a null pointer and a count of 0.
    if (size == 0) return MSG_NORMAL;

    std::unique_ptr<void, Free> list(MSGPRV_calloc(1, size));
    if (list == nullptr) return push(MSG_MALLOC_FAILED, int(size));
    DCM_ElementSpec spec = tagList(ATTRIBUTE_LIST_TAG, list.get(), size);
    uint32_t length = 0;
    uint32_t offset = 0;
    if (DCM_GetElementValue(object, &spec, &length, &offset) != DCM_NORMAL) {
        // The record's type stays 0, so nobody could tell whom the list belongs to.
        storeWord(record, FLAGS_OFFSET, loadWord(record, FLAGS_OFFSET) & ~row.attributeBit);
        return push(MSG_OBJECT_ACCESS_FAILED, int(row.type));
    }
    // Ownership passes to the record only once the values are read; on the earlier returns the
    // unique_ptr frees the list.
    storePointer(record, row.attributeListOffset, list.release());
    storeWord(record, row.attributeCountOffset, size / uint32_t(sizeof(DCM_Tag)));
    return MSG_NORMAL;
}

// The length of (0000,0901) if the object has it. Most responses do not, so
// its absence must cost no condition pushed and popped.
bool offendingLength(DCM_Object* object, uint32_t* length) {
    struct Found {
        bool present;
        uint32_t length;
    } found{false, 0};
    auto look = [](const DCM_ElementSpec* e, void* ctx) -> CONDITION {
        if (e->tag != OFFENDING_ELEMENT_TAG) return DCM_NORMAL;
        *static_cast<Found*>(ctx) = {true, e->length};
        return DCM_ELEMENT_NOT_FOUND; // anything else ends the walk
    };
    // The scan's return value is not consulted, since stopping early at the tag also ends it with
    // a code other than DCM_NORMAL; found holds the answer.
    DCM_ScanParseObject(object, nullptr, 0, nullptr, 0, look, &found);
    *length = found.length;
    return found.present;
}

// The first tags that fit the record; trailing bytes short of a tag are
// not one.
CONDITION readOffendingElements(const TypeRow& row, DCM_Object* object, void* record) {
    uint32_t length = 0;
    if (!offendingLength(object, &length)) return MSG_NORMAL;
    // With 4-byte tags, a length of 40 holds 10 tags and is cut to 8, while a length of 10 gives
    // 2.
    const uint32_t count = std::min<uint32_t>(length / sizeof(DCM_Tag), MSG_OFFENDING_ELEMENTS_MAX);
    DCM_Tag tags[MSG_OFFENDING_ELEMENTS_MAX] = {};
    // An element of length zero skips the read but still sets the flag below, with a count of 0.
    if (count > 0) {
        DCM_ElementSpec spec =
            tagList(OFFENDING_ELEMENT_TAG, tags, count * uint32_t(sizeof(DCM_Tag)));
        if (DCM_GetElementValueOffset(object, &spec, 0) != DCM_NORMAL)
            return push(MSG_OBJECT_ACCESS_FAILED, int(row.type));
    }
    // The whole array is copied, so slots past count become zero. Nothing is stored before the
    // read has succeeded.
    std::memcpy(static_cast<unsigned char*>(record) + row.offendingOffset, tags, sizeof tags);
    storeWord(record, row.offendingCountOffset, count);
    storeWord(record, FLAGS_OFFSET, loadWord(record, FLAGS_OFFSET) | row.offendingBit);
    return MSG_NORMAL;
}

// Runs under mutex 10. The scratch copy is this call's own.
CONDITION readElements(const TypeRow& row, DCM_Object* object, void** message) {
    if (*message == nullptr) {
        // Zeroed, so that MSG_Free accepts it even if parsing fails below.
        *message = MSGPRV_calloc(1, row.recordSize);
        if (*message == nullptr) return push(MSG_MALLOC_FAILED, int(row.recordSize));
    }
    // Parsing into a scratch copy leaves a record supplied by the caller untouched if the parse
    // fails. A row's recordSize must not exceed MAX_RECORD_SIZE, as that many bytes are copied out
    // below.
    alignas(std::max_align_t) unsigned char scratch[MAX_RECORD_SIZE] = {};
    uint16_t commandWord = 0;
    uint32_t flags = 0;
    Bound bound;
    // The descriptors point into scratch, commandWord and flags, so all three must stay alive
    // until the parse is done.
    bindFields(row, scratch, &commandWord, &flags, Direction::Parse, bound);
    if (DCM_ParseObject(object, bound.always, bound.alwaysCount, bound.conditional,
                        bound.conditionalCount, nullptr) != DCM_NORMAL)
        return push(MSG_PARSE_FAILED, int(row.type));
    clearAbsent(row, scratch, flags);
    storeWord(scratch, FLAGS_OFFSET, flags);
    // Overwrites the entire record, including any list pointer from an earlier parse, so a reused
    // record needs MSG_FreeAttributeList first. The two readers below must follow this copy or
    // their fields would be lost.
    std::memcpy(*message, scratch, row.recordSize);

    if (row.attributeList) {
        CONDITION cond = readAttributeList(row, object, *message);
        if (cond != MSG_NORMAL) return cond;
    }
    if (row.offendingBit != 0) {
        CONDITION cond = readOffendingElements(row, object, *message);
        if (cond != MSG_NORMAL) return cond;
    }
    // The type is written last, so a record with a nonzero type has been parsed completely.
    storeWord(*message, offsetof(MSG_Header, type), row.type);
    return MSG_NORMAL;
}

} // namespace

// Parses the object twice: first for the Command Field alone, which selects the row, then for the
// elements that row lists. The lookups come before the mutex is taken, so their early returns have
// nothing to release.
CONDITION MSG_ParseCommand(DCM_Object* object, void** message) {
    uint16_t command = 0;
    DCM_ElementSpec spec{};
    spec.tag = COMMAND_FIELD_TAG;
    spec.representation = DCM_US;
    spec.multiplicity = 1;
    spec.length = sizeof command;
    spec.value = &command;
    if (DCM_ParseObject(object, &spec, 1, nullptr, 0, nullptr) != DCM_NORMAL)
        return COND_PushCondition(MSG_COMMAND_MISSING, MSG_Message(MSG_COMMAND_MISSING),
                                  "MSG_ParseCommand");
    const TypeRow* row = findByCommand(command);
    if (row == nullptr)
        return COND_PushCondition(MSG_UNSUPPORTED_COMMAND, MSG_Message(MSG_UNSUPPORTED_COMMAND),
                                  unsigned(command), "MSG_ParseCommand");
    if (THR_ObtainMutex(THR_MUTEX_MESSAGE) != THR_NORMAL)
        return COND_PushCondition(MSG_MUTEX_FAILED, MSG_Message(MSG_MUTEX_FAILED), "parseCommand");

    CONDITION result = readElements(*row, object, message);
    // A failed release replaces even a successful result, so the caller may hold a filled record
    // along with an error and still has to free it.
    if (THR_ReleaseMutex(THR_MUTEX_MESSAGE) != THR_NORMAL)
        result =
            COND_PushCondition(MSG_MUTEX_FAILED, MSG_Message(MSG_MUTEX_FAILED), "parseCommand");
    return result;
}

CONDITION MSG_Free(void** message) {
    if (message == nullptr || *message == nullptr) return MSG_NORMAL;
    MSG_Type type = recordType(*message);
    // Refuses MSG_TYPE_ANY (26) and anything above it; the record is then neither freed nor
    // cleared.
    if (type > MSG_TYPE_REFERENCED_SOP)
        return COND_PushCondition(MSG_ILLEGAL_MESSAGE_TYPE, MSG_Message(MSG_ILLEGAL_MESSAGE_TYPE),
                                  int(type), "MSG_Free");
    std::free(*message);
    *message = nullptr;
    // With the pointer cleared, a second call on the same variable does nothing and returns
    // MSG_NORMAL.
    return MSG_NORMAL;
}

// Finds the list through the record's type, so it must run while the record still exists. Clearing
// the pointer and count afterwards makes a repeated call harmless, since free accepts null.
void MSG_FreeAttributeList(void* message) {
    if (message == nullptr) return;
    const TypeRow* row = findByType(recordType(message));
    if (row == nullptr || !row->attributeList) return;
    std::free(loadPointer(message, row->attributeListOffset));
    storePointer(message, row->attributeListOffset, nullptr);
    storeWord(message, row->attributeCountOffset, 0);
}
