// The matches the fast find server sends, one identifier per index, and the
// command of a C-FIND response, all as implicit little endian bytes. The
// benchmark decodes the same bytes in process for its decoding figure.
#pragma once

#include <cstdio>

#include "wire.h"

namespace responses {

using wire::Bytes;

// The elements of a C-FIND-RSP command group, group length in front;
// *messageIDAt receives the offset of (0000,0120)'s value.
inline Bytes command(const char* classUID, uint16_t status, bool dataSet, size_t* messageIDAt) {
    Bytes e;
    wire::text(e, 0x0000, 0x0002, classUID, true);
    wire::us(e, 0x0000, 0x0100, 0x8020); // C-FIND-RSP
    wire::us(e, 0x0000, 0x0120, 0);      // patched per request
    *messageIDAt = 12 + e.size() - 2;    // after the group length element
    wire::us(e, 0x0000, 0x0800, dataSet ? 0x0102 : 0x0101);
    wire::us(e, 0x0000, 0x0900, status);
    return wire::command(e);
}

inline Bytes patient(int i) {
    char name[40], id[16], birth[12];
    std::snprintf(name, sizeof name, "NAME%06d^GIVEN%d", i, i % 7);
    std::snprintf(id, sizeof id, "PID%07d", i);
    std::snprintf(birth, sizeof birth, "19%02d%02d%02d", 30 + i % 60, 1 + i % 12, 1 + i % 28);
    Bytes b;
    wire::text(b, 0x0008, 0x0052, "PATIENT");
    wire::text(b, 0x0010, 0x0010, name);
    wire::text(b, 0x0010, 0x0020, id);
    wire::text(b, 0x0010, 0x0030, birth);
    wire::text(b, 0x0010, 0x0040, i % 2 ? "F" : "M");
    return b;
}

inline Bytes study(int i) {
    char date[12], accession[16], uid[64], sid[16];
    std::snprintf(date, sizeof date, "20%02d%02d%02d", 10 + i % 14, 1 + i % 12, 1 + i % 28);
    std::snprintf(accession, sizeof accession, "ACC%06d", i);
    std::snprintf(uid, sizeof uid, "1.2.826.0.1.3680043.10.1021.3.%d", i + 1);
    std::snprintf(sid, sizeof sid, "%d", i + 1);
    Bytes b;
    wire::text(b, 0x0008, 0x0020, date);
    wire::text(b, 0x0008, 0x0050, accession);
    wire::text(b, 0x0008, 0x0052, "STUDY");
    wire::text(b, 0x0010, 0x0020, "PID0000000");
    wire::text(b, 0x0020, 0x000D, uid, true);
    wire::text(b, 0x0020, 0x0010, sid);
    return b;
}

inline Bytes series(int i) {
    static const char* const kModalities[] = {"CT", "MR", "SR"};
    char uid[64];
    std::snprintf(uid, sizeof uid, "1.2.826.0.1.3680043.10.1021.4.%d", i + 1);
    Bytes b;
    wire::text(b, 0x0008, 0x0052, "SERIES");
    wire::text(b, 0x0008, 0x0060, kModalities[i % 3]);
    wire::text(b, 0x0020, 0x000E, uid, true);
    return b;
}

} // namespace responses
