// Byte layout helpers shared by the encoder and the decoders.
#pragma once

#include <cstdint>
#include <cstring>

#include "dcm/dcmprivate.h"

namespace codec {

// A remaining size of all ones: an item of undefined length, ended only by
// its delimiter.
inline constexpr uint32_t UNKNOWN_SIZE = 0xFFFFFFFFu;
inline constexpr uint32_t UNDEFINED_LENGTH = 0xFFFFFFFFu;

// Deeper nesting than any real data set uses; hostile input must not be
// able to exhaust the stack.
inline constexpr int MAX_SEQUENCE_DEPTH = 64;

inline constexpr DCM_Tag ITEM_TAG = DCM_MAKETAG(0xFFFE, 0xE000);
inline constexpr DCM_Tag ITEM_DELIMITER = DCM_MAKETAG(0xFFFE, 0xE00D);
inline constexpr DCM_Tag SEQUENCE_DELIMITER = DCM_MAKETAG(0xFFFE, 0xE0DD);
inline constexpr DCM_Tag WAVEFORM_DATA = DCM_MAKETAG(0x003A, 0x1000);

struct Encoding {
    uint32_t byteOrder = DCM_ORDER_LITTLE;
    bool explicitVR = false;
};

// Encoding code (low 7 bits of the options) to byte order and VR form;
// false for code 0.
inline bool encodingFromCode(uint32_t code, Encoding* e) {
    switch (code & DCM_ENCODING_MASK) {
    case 0:
        return false;
    case DCM_BIG_IMPLICIT:
        *e = {DCM_ORDER_BIG, false};
        return true;
    case DCM_LITTLE_EXPLICIT:
        *e = {DCM_ORDER_LITTLE, true};
        return true;
    case DCM_BIG_EXPLICIT:
        *e = {DCM_ORDER_BIG, true};
        return true;
    default:
        *e = {DCM_ORDER_LITTLE, false};
        return true;
    }
}

// The encoding code of a byte order and VR form.
inline uint32_t codeOf(const Encoding& e) {
    if (e.explicitVR) return e.byteOrder == DCM_ORDER_BIG ? DCM_BIG_EXPLICIT : DCM_LITTLE_EXPLICIT;
    return e.byteOrder == DCM_ORDER_BIG ? DCM_BIG_IMPLICIT : DCM_LITTLE_IMPLICIT;
}

inline uint16_t get16(const unsigned char* p, uint32_t order) {
    return order == DCM_ORDER_BIG ? static_cast<uint16_t>(p[0] << 8 | p[1])
                                  : static_cast<uint16_t>(p[1] << 8 | p[0]);
}

inline uint32_t get32(const unsigned char* p, uint32_t order) {
    if (order == DCM_ORDER_BIG)
        return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

inline void put16(unsigned char* p, uint16_t v, uint32_t order) {
    if (order == DCM_ORDER_BIG) {
        p[0] = static_cast<unsigned char>(v >> 8);
        p[1] = static_cast<unsigned char>(v);
    } else {
        p[0] = static_cast<unsigned char>(v);
        p[1] = static_cast<unsigned char>(v >> 8);
    }
}

inline void put32(unsigned char* p, uint32_t v, uint32_t order) {
    if (order == DCM_ORDER_BIG) {
        put16(p, static_cast<uint16_t>(v >> 16), order);
        put16(p + 2, static_cast<uint16_t>(v), order);
    } else {
        put16(p, static_cast<uint16_t>(v), order);
        put16(p + 2, static_cast<uint16_t>(v >> 16), order);
    }
}

// Cleans a decoded text value in place (DCM_NORMALIZE_TEXT) and updates the
// element's length and padded length.
void normalizeValue(DCM_ElementItem* item);

} // namespace codec
