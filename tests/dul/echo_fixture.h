// The verification exchange at the upper layer's level, for tests whose
// peer is a DCMTK program: read the C-ECHO-RQ, answer success.
#pragma once

#include <gtest/gtest.h>

#include "dul/assoc_fixtures.h"

namespace dultest {

inline uint16_t le16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
inline uint32_t le32(const uint8_t* p) {
    return le16(p) | uint32_t(le16(p + 2)) << 16;
}

// Message ID of an implicit little endian command, or -1.
inline int messageID(const Bytes& command) {
    for (size_t at = 0; at + 8 <= command.size();) {
        uint16_t group = le16(&command[at]), element = le16(&command[at + 2]);
        uint32_t length = le32(&command[at + 4]);
        if (length > command.size() - at - 8) return -1;
        if (group == 0 && element == 0x0110 && length == 2) return le16(&command[at + 8]);
        at += 8 + length;
    }
    return -1;
}

inline void putElement(Bytes& b, uint16_t element, const Bytes& value) {
    b.insert(b.end(), {0, 0, uint8_t(element), uint8_t(element >> 8)});
    uint32_t n = uint32_t(value.size());
    b.insert(b.end(), {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)});
    b.insert(b.end(), value.begin(), value.end());
}

inline Bytes us(uint16_t v) {
    return {uint8_t(v), uint8_t(v >> 8)};
}

// C-ECHO-RSP, status success, in implicit VR little endian.
inline Bytes echoResponse(uint16_t respondingTo) {
    Bytes body;
    Bytes sop = text(kVerification);
    sop.push_back(0);                     // even length
    putElement(body, 0x0002, sop);        // affected SOP class
    putElement(body, 0x0100, us(0x8030)); // command field
    putElement(body, 0x0120, us(respondingTo));
    putElement(body, 0x0800, us(0x0101)); // no data set
    putElement(body, 0x0900, us(0x0000)); // status
    Bytes out;
    uint32_t n = uint32_t(body.size());
    putElement(out, 0x0000, {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)});
    return concat({out, body});
}

// Reads one C-ECHO-RQ and answers it with success.
inline void answerEcho(DUL_AssociationHandle* a) {
    Bytes command;
    uint8_t context = 0;
    for (bool done = false; !done;) {
        ASSERT_EQ(DUL_ReadPDVs(a, nullptr, DUL_TIMED, 30), DUL_PDATA_ARRIVED);
        DUL_Pdv pdv;
        while (!done && DUL_NextPDV(a, &pdv) == DUL_NORMAL) {
            EXPECT_EQ(pdv.type, DUL_PDV_COMMAND);
            const auto* d = static_cast<const uint8_t*>(pdv.data);
            command.insert(command.end(), d, d + pdv.length);
            context = pdv.contextID;
            done = pdv.last;
        }
    }
    int id = messageID(command);
    ASSERT_GE(id, 0);
    Bytes response = echoResponse(uint16_t(id));
    DUL_Pdv out{uint32_t(response.size()), context, DUL_PDV_COMMAND, 1, response.data()};
    DUL_PdvList list{1, &out};
    EXPECT_EQ(DUL_WritePDVs(a, &list), DUL_NORMAL);
}

} // namespace dultest
