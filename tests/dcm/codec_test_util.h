// Helpers for the encoder and decoder tests: byte fixtures written field by
// field, export into a vector, and a look at decoded element records.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dcm/dcm.h"
#include "dcm/dcmprivate.h"

namespace codectest {

using Bytes = std::vector<uint8_t>;

// Appends fields in one byte order, so fixtures read like the layout.
struct Writer {
    Bytes bytes;
    bool big = false;

    Writer& u16(uint16_t v) {
        if (big)
            bytes.insert(bytes.end(), {uint8_t(v >> 8), uint8_t(v)});
        else
            bytes.insert(bytes.end(), {uint8_t(v), uint8_t(v >> 8)});
        return *this;
    }
    Writer& u32(uint32_t v) {
        return big ? u16(uint16_t(v >> 16)).u16(uint16_t(v))
                   : u16(uint16_t(v)).u16(uint16_t(v >> 16));
    }
    Writer& tag(uint16_t g, uint16_t e) { return u16(g).u16(e); }
    Writer& text(const std::string& s) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    Writer& raw(const Bytes& b) {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    // Implicit VR element: tag, 32-bit length, value.
    Writer& implicit(uint16_t g, uint16_t e, const std::string& value) {
        return tag(g, e).u32(uint32_t(value.size())).text(value);
    }
    // Explicit VR short form: tag, VR, 16-bit length, value.
    Writer& explicitShort(uint16_t g, uint16_t e, const char* vr, const std::string& value) {
        return tag(g, e).text(vr).u16(uint16_t(value.size())).text(value);
    }
};

inline CONDITION collect(void* buffer, uint32_t length, int, void* ctx) {
    auto* out = static_cast<Bytes*>(ctx);
    auto* p = static_cast<uint8_t*>(buffer);
    out->insert(out->end(), p, p + length);
    return DCM_NORMAL;
}

inline Bytes encode(DCM_Object* object, uint32_t options, CONDITION* result = nullptr) {
    Bytes out;
    unsigned char buffer[2048];
    CONDITION cond = DCM_ExportStream(object, options, buffer, sizeof buffer, collect, &out);
    if (result) *result = cond;
    return out;
}

inline DCM_ElementItem* find(DCM_Object object, DCM_Tag tag) {
    return PRV_FindElement(object, tag);
}

// The value bytes held in memory (empty for values left in a file).
inline std::string valueOf(DCM_Object object, DCM_Tag tag) {
    DCM_ElementItem* e = find(object, tag);
    if (e == nullptr || e->element.value == nullptr) return {};
    return std::string(static_cast<const char*>(e->element.value), e->element.length);
}

inline uint16_t u16Of(DCM_Object object, DCM_Tag tag) {
    uint16_t v = 0;
    if (DCM_ElementItem* e = find(object, tag)) std::memcpy(&v, e->element.value, 2);
    return v;
}

inline uint32_t u32Of(DCM_Object object, DCM_Tag tag) {
    uint32_t v = 0;
    if (DCM_ElementItem* e = find(object, tag)) std::memcpy(&v, e->element.value, 4);
    return v;
}

// The sequence's item objects, in order.
inline std::vector<DCM_Object> itemsOf(DCM_Object object, DCM_Tag tag) {
    std::vector<DCM_Object> items;
    DCM_ElementItem* e = find(object, tag);
    if (e == nullptr || e->element.representation != DCM_SQ) return items;
    for (LST_Node* n = static_cast<LST_List*>(e->element.value)->head; n; n = n->next)
        items.push_back(reinterpret_cast<DCM_SequenceItem*>(n)->object);
    return items;
}

inline Bytes readAll(const std::string& path) {
    Bytes b;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        int c;
        while ((c = std::fgetc(f)) != EOF)
            b.push_back(uint8_t(c));
        std::fclose(f);
    }
    return b;
}

inline void writeAll(const std::string& path, const Bytes& b) {
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        if (!b.empty()) std::fwrite(b.data(), 1, b.size(), f);
        std::fclose(f);
    }
}

} // namespace codectest
