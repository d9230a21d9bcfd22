// Command bytes -> record without a command object, for the usual form of
// a command. Whatever this reader does not take is left to DCM_ImportStream
// and MSG_ParseCommand, which give the same record for everything it takes.
#include <cstring>
#include <span>

#include "msg/msg_private.h"

using namespace msgprv;

namespace {

constexpr size_t FLAGS_OFFSET = offsetof(MSG_Header, conditionalFields);
constexpr size_t HEADER_SIZE = 8; // tag and 32-bit length, implicit little endian

uint16_t le16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t le32(const unsigned char* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

struct Element {
    uint16_t number; // the element half of a group 0000 tag
    std::span<const unsigned char> value;
};

// Walks the elements of a command group. Anything the general decoder might
// treat differently (another group, an odd or undefined length, a length past
// the end, tags out of order or repeated, a cut header) or that needs more
// than copying (the AT lists) makes the walk stop as unusual.
class ElementReader {
  public:
    explicit ElementReader(std::span<const unsigned char> bytes) : rest_(bytes) {}

    // False at the end of the bytes or when the next element is unusual.
    bool next(Element* e) {
        if (rest_.empty() || unusual_) return false;
        if (rest_.size() < HEADER_SIZE) return fail();
        const unsigned char* p = rest_.data();
        const uint16_t group = le16(p);
        const uint16_t number = le16(p + 2);
        const uint32_t length = le32(p + 4);
        if (group != 0 || (length & 1) != 0 || length > rest_.size() - HEADER_SIZE) return fail();
        if (int32_t{number} <= last_) return fail();
        if (DCM_MAKETAG(0, number) == OFFENDING_ELEMENT_TAG ||
            DCM_MAKETAG(0, number) == ATTRIBUTE_LIST_TAG)
            return fail();
        last_ = number;
        e->number = number;
        e->value = rest_.subspan(HEADER_SIZE, length);
        rest_ = rest_.subspan(HEADER_SIZE + length);
        return true;
    }
    bool unusual() const { return unusual_; }

  private:
    bool fail() {
        unusual_ = true;
        return false;
    }

    std::span<const unsigned char> rest_;
    int32_t last_ = -1;
    bool unusual_ = false;
};

// The Command Field, when it and the elements before it are of the usual
// form (readFields walks the rest).
bool commandField(std::span<const unsigned char> bytes, uint16_t* command) {
    ElementReader reader(bytes);
    for (Element e; reader.next(&e);) {
        if (DCM_MAKETAG(0, e.number) != COMMAND_FIELD_TAG) continue;
        if (e.value.size() != sizeof *command) return false;
        *command = le16(e.value.data());
        return true;
    }
    return false;
}

// Copies the value into its field as the general path reads it: a number
// of up to its size, a text of up to its size less the terminator, ended
// with a NUL and its trailing spaces turned into NULs. False for a value
// the field cannot hold whole.
bool store(const Field& f, std::span<const unsigned char> value, unsigned char* scratch) {
    if (f.vr == FieldVr::US) {
        if (value.size() > f.size) return false;
        if (f.offset != COMMAND_WORD && !value.empty())
            std::memcpy(scratch + f.offset, value.data(), value.size());
        return true;
    }
    if (value.size() > f.size - 1) return false;
    char* text = reinterpret_cast<char*>(scratch + f.offset);
    size_t n = value.size();
    if (n > 0) std::memcpy(text, value.data(), n);
    text[n] = '\0';
    while (n > 0 && text[n - 1] == ' ')
        text[--n] = '\0';
    return true;
}

const Field* fieldOf(std::span<const Field> fields, uint16_t number, size_t* index) {
    for (size_t i = 0; i < fields.size(); i++)
        if (fields[i].tag == DCM_MAKETAG(0, number)) {
            *index = i;
            return &fields[i];
        }
    return nullptr;
}

// Fills scratch (cleared, MAX_RECORD_SIZE bytes) with the row's fields;
// false when an element of the row is missing or does not fit.
bool readFields(const TypeRow& row, std::span<const unsigned char> bytes, unsigned char* scratch) {
    static_assert(MAX_FIELDS <= 32, "one bit per always element");
    uint32_t seen = 0;
    uint32_t flags = 0;
    ElementReader reader(bytes);
    for (Element e; reader.next(&e);) {
        // An element may be in both lists (a response's class UID is read
        // always and flagged too).
        size_t i = 0;
        if (const Field* f = fieldOf(row.always, e.number, &i)) {
            if (!store(*f, e.value, scratch)) return false;
            seen |= 1u << i;
        }
        if (const Field* c = fieldOf(row.conditional, e.number, &i)) {
            if (!store(*c, e.value, scratch)) return false;
            flags |= c->bit;
        }
    }
    if (reader.unusual() || seen != (1u << row.always.size()) - 1) return false;
    storeWord(scratch, FLAGS_OFFSET, flags);
    storeWord(scratch, offsetof(MSG_Header, type), row.type);
    return true;
}

} // namespace

CONDITION MSG_ParseCommandBytes(const unsigned char* bytes, uint32_t length, uint16_t* command,
                                void** message) {
    if (bytes == nullptr || command == nullptr || message == nullptr) return MSG_UNUSUAL_COMMAND;
    const std::span<const unsigned char> all(bytes, length);
    uint16_t value = 0;
    if (!commandField(all, &value)) return MSG_UNUSUAL_COMMAND;
    const TypeRow* row = findByCommand(value);
    if (row == nullptr || row->command == MSG_CMD_NONE) return MSG_UNUSUAL_COMMAND;
    alignas(std::max_align_t) unsigned char scratch[MAX_RECORD_SIZE] = {};
    if (!readFields(*row, all, scratch)) return MSG_UNUSUAL_COMMAND;
    *command = value;
    if (*message == nullptr) {
        *message = MSGPRV_calloc(1, row->recordSize);
        if (*message == nullptr)
            return COND_PushCondition(MSG_MALLOC_FAILED, MSG_Message(MSG_MALLOC_FAILED),
                                      int(row->recordSize), "parseCommand");
    }
    std::memcpy(*message, scratch, row->recordSize);
    return MSG_NORMAL;
}
