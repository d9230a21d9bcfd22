// Type table shared by the codec and the dump.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "msg/messages.h"

// Every record and list the codec allocates comes cleared from
// MSGPRV_calloc (calloc unless a test swaps in one that fails) and goes
// back with free.
extern void* (*MSGPRV_calloc)(size_t count, size_t size);

namespace msgprv {

struct Free {
    void operator()(void* p) const { std::free(p); }
};

// The handful of representations command elements use.
enum class FieldVr : uint8_t { US, UI, LO, AE };

// Field location for (0000,0100): the row's Command Field value, not a record field.
inline constexpr uint32_t COMMAND_WORD = UINT32_MAX;

// One command element of a kind: its tag, representation, the record field
// that holds it and the field's size (terminator included for texts), and
// for a conditional element the bit of conditionalFields that marks it.
struct Field {
    DCM_Tag tag;
    FieldVr vr;
    uint32_t offset;
    uint32_t size;
    uint32_t bit;
};

struct TypeRow {
    MSG_Type type;
    uint16_t command;
    std::span<const Field> always;
    std::span<const Field> conditional;
    size_t recordSize;
    bool attributeList;    // carries (0000,1005) outside the lists
    uint32_t attributeBit; // set by parsing when (0000,1005) is found; 0 for none
    size_t attributeListOffset;
    size_t attributeCountOffset;
    // (0000,0901), outside the lists too: an array of tags and its count.
    uint32_t offendingBit; // 0 for kinds that do not carry it
    size_t offendingOffset;
    size_t offendingCountOffset;
};

inline constexpr DCM_Tag ATTRIBUTE_LIST_TAG = 0x00001005;
inline constexpr DCM_Tag OFFENDING_ELEMENT_TAG = 0x00000901;
inline constexpr DCM_Tag COMMAND_FIELD_TAG = 0x00000100;

// Largest record, and the most elements one row lists.
inline constexpr size_t MAX_RECORD_SIZE = 512;
inline constexpr size_t MAX_FIELDS = 8;

std::span<const TypeRow> typeTable();
const TypeRow* findByType(MSG_Type type);
const TypeRow* findByCommand(uint16_t command);

// The record's type word, read without assuming the record's layout.
MSG_Type recordType(const void* message);

// A row's element lists as DCM descriptors whose values live in a scratch
// copy of the record (plus the Command Field word and the flag word), so
// that each call works on its own storage.
struct Bound {
    DCM_ElementSpec always[MAX_FIELDS];
    DCM_FlaggedElement conditional[MAX_FIELDS];
    int alwaysCount;
    int conditionalCount;
};
enum class Direction { Build, Parse };
void bindFields(const TypeRow& row, unsigned char* scratch, uint16_t* commandWord, uint32_t* flags,
                Direction direction, Bound& bound);

// A descriptor of an AT element of length bytes of tags at value.
DCM_ElementSpec tagList(DCM_Tag tag, void* value, uint32_t length);

// Pointer-sized and 32-bit record fields at a byte offset of a record.
void* loadPointer(const void* record, size_t offset);
void storePointer(void* record, size_t offset, const void* pointer);
uint32_t loadWord(const void* record, size_t offset);
void storeWord(void* record, size_t offset, uint32_t word);

} // namespace msgprv
