// Turns a type-table row into DCM element descriptors over scratch storage.
#include <cstring>

#include "msg/msg_private.h"

namespace msgprv {
namespace {

// US leaves the switch instead of returning, so the last line also gives a result for a value
// outside the enumeration.
DCM_Vr dcmVr(FieldVr vr) {
    switch (vr) {
    case FieldVr::UI:
        return DCM_UI;
    case FieldVr::LO:
        return DCM_LO;
    case FieldVr::AE:
        return DCM_AE;
    case FieldVr::US:
        break;
    }
    return DCM_US;
}

// Copies no field data: the descriptor points into the caller's storage, which must outlive its
// use.
DCM_ElementSpec spec(const Field& f, unsigned char* scratch, uint16_t* commandWord,
                     Direction direction) {
    DCM_ElementSpec s{};
    s.tag = f.tag;
    s.representation = dcmVr(f.vr);
    s.multiplicity = 1;
    // A text value read back must leave room for its terminator, so a
    // longer one counts as absent instead of running past the field.
    s.length = (direction == Direction::Parse && f.vr != FieldVr::US) ? f.size - 1 : f.size;
    // COMMAND_WORD is a marker, not a real offset; such a field has its value in the separate
    // command word.
    s.value = f.offset == COMMAND_WORD ? static_cast<void*>(commandWord) : scratch + f.offset;
    return s;
}

} // namespace

// The conditional descriptors share one flags word, each with its own bit. Both counts restart at
// zero, so a Bound can be filled again; its arrays must have room for every field of the row.
void bindFields(const TypeRow& row, unsigned char* scratch, uint16_t* commandWord, uint32_t* flags,
                Direction direction, Bound& bound) {
    bound.alwaysCount = 0;
    for (const Field& f : row.always)
        bound.always[bound.alwaysCount++] = spec(f, scratch, commandWord, direction);
    bound.conditionalCount = 0;
    for (const Field& f : row.conditional)
        bound.conditional[bound.conditionalCount++] =
            DCM_FlaggedElement{spec(f, scratch, commandWord, direction), f.bit, flags};
}

// The length is in bytes, not in tags.
DCM_ElementSpec tagList(DCM_Tag tag, void* value, uint32_t length) {
    DCM_ElementSpec s{};
    s.tag = tag;
    s.representation = DCM_AT;
    s.multiplicity = 1;
    s.length = length;
    s.value = value;
    return s;
}

// Copying the bytes works at an offset of any alignment and avoids reading the record through an
// unrelated type; the three helpers below do the same.
void* loadPointer(const void* record, size_t offset) {
    void* p;
    std::memcpy(&p, static_cast<const unsigned char*>(record) + offset, sizeof p);
    return p;
}

void storePointer(void* record, size_t offset, const void* pointer) {
    std::memcpy(static_cast<unsigned char*>(record) + offset, &pointer, sizeof pointer);
}

uint32_t loadWord(const void* record, size_t offset) {
    uint32_t w;
    std::memcpy(&w, static_cast<const unsigned char*>(record) + offset, sizeof w);
    return w;
}

void storeWord(void* record, size_t offset, uint32_t word) {
    std::memcpy(static_cast<unsigned char*>(record) + offset, &word, sizeof word);
}

} // namespace msgprv
