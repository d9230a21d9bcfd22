// Encode and decode throughput of the codec in process: a query identifier
// of 10 elements, and one object of 2000 elements.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cond/condition.h"
#include "dcm/dcm.h"

namespace {

using Clock = std::chrono::steady_clock;

// Every element of both test objects goes in through here, with a multiplicity of 1 and a length
// in bytes. A refused element ends the program, so a timing never covers an incomplete object. The
// const_cast is there because the spec's value pointer is not const.
void add(DCM_Object* o, DCM_Tag tag, DCM_Vr vr, const void* value, uint32_t length) {
    DCM_ElementSpec e{};
    e.tag = tag;
    e.representation = vr;
    e.multiplicity = 1;
    e.length = length;
    e.value = const_cast<void*>(value);
    if (DCM_AddElement(o, &e) != DCM_NORMAL) {
        COND_DumpConditions();
        std::exit(1);
    }
}

void addText(DCM_Object* o, DCM_Tag tag, DCM_Vr vr, const char* text) {
    // The length leaves out the terminating zero: "20240115" goes in as 8 bytes.
    add(o, tag, vr, text, static_cast<uint32_t>(std::strlen(text)));
}

// The caller owns the returned object and must close it, as main does.
DCM_Object identifier() {
    DCM_Object o = nullptr;
    DCM_CreateObject(&o, 0);
    addText(&o, DCM_MAKETAG(0x0008, 0x0005), DCM_CS, "ISO_IR 100");
    addText(&o, DCM_MAKETAG(0x0008, 0x0020), DCM_DA, "20240115");
    addText(&o, DCM_MAKETAG(0x0008, 0x0030), DCM_TM, "123000");
    addText(&o, DCM_MAKETAG(0x0008, 0x0050), DCM_SH, "ACC0001");
    addText(&o, DCM_MAKETAG(0x0008, 0x0052), DCM_CS, "STUDY");
    addText(&o, DCM_MAKETAG(0x0008, 0x1030), DCM_LO, "CHEST PA AND LATERAL");
    addText(&o, DCM_MAKETAG(0x0010, 0x0010), DCM_PN, "DOE^JOHN");
    addText(&o, DCM_MAKETAG(0x0010, 0x0020), DCM_LO, "PID-0001");
    addText(&o, DCM_MAKETAG(0x0020, 0x000D), DCM_UI, "1.2.826.0.1.3680043.2.1125.1.5");
    addText(&o, DCM_MAKETAG(0x0020, 0x0010), DCM_SH, "S1");
    return o;
}

// 2000 elements in 20 private groups: texts and binary numbers mixed.
DCM_Object large() {
    DCM_Object o = nullptr;
    DCM_CreateObject(&o, 0);
    for (int g = 0; g < 20; ++g)
        for (int e = 0; e < 100; ++e) {
            // Stepping by 2 from 0x0011 keeps each group number odd, as private groups must be:
            // the last, g = 19, is 0x0037. Elements run from 0x1000 to 0x1063.
            DCM_Tag tag = DCM_MAKETAG(static_cast<uint16_t>(0x0011 + 2 * g),
                                      static_cast<uint16_t>(0x1000 + e));
            // Runs from 0 to 1999, so it also fits the two bytes of the DCM_US case.
            uint32_t number = static_cast<uint32_t>(g * 100 + e);
            switch (e % 4) {
            case 0:
                addText(&o, tag, DCM_LO, "A LONG STRING VALUE");
                break;
            case 1:
                add(&o, tag, DCM_US, &number, 2);
                break;
            case 2:
                add(&o, tag, DCM_UL, &number, 4);
                break;
            default:
                addText(&o, tag, DCM_DS, "123.456");
                break;
            }
        }
    return o;
}

// Export callback that keeps the data: ctx is the vector, and each piece is appended because the
// export works through one fixed buffer.
CONDITION collect(void* buffer, uint32_t length, int, void* ctx) {
    auto* out = static_cast<std::vector<unsigned char>*>(ctx);
    auto* p = static_cast<unsigned char*>(buffer);
    out->insert(out->end(), p, p + length);
    return DCM_NORMAL;
}

// Export callback for the timed loop: it only sums lengths, so that copying and vector growth stay
// out of the encode figure.
CONDITION count(void*, uint32_t length, int, void* ctx) {
    *static_cast<uint64_t*>(ctx) += length;
    return DCM_NORMAL;
}

// elements is per object, bytes the total over all runs: 500 runs of 2000 elements in 2 s print
// 250 objects/s and 500000 elements/s.
void report(const char* what, const char* direction, int runs, int elements, uint64_t bytes,
            double seconds) {
    std::printf("%-34s %-6s %9.0f objects/s %11.0f elements/s %8.1f MB/s\n", what, direction,
                runs / seconds, static_cast<double>(runs) * elements / seconds,
                bytes / seconds / 1e6);
}

void run(const char* what, DCM_Object object, int elements, int runs, uint32_t encoding) {
    std::vector<unsigned char> bytes;
    unsigned char buffer[16384];
    // Untimed export that supplies the bytes for the decode loop below.
    DCM_ExportStream(&object, encoding, buffer, sizeof buffer, collect, &bytes);

    uint64_t written = 0;
    auto start = Clock::now();
    for (int i = 0; i < runs; ++i)
        if (DCM_ExportStream(&object, encoding, buffer, sizeof buffer, count, &written) !=
            DCM_NORMAL)
            std::exit(1);
    report(what, "encode", runs, elements, written,
           std::chrono::duration<double>(Clock::now() - start).count());

    start = Clock::now();
    for (int i = 0; i < runs; ++i) {
        DCM_Object decoded = nullptr;
        if (DCM_ImportStream(bytes.data(), static_cast<uint32_t>(bytes.size()), encoding,
                             &decoded) != DCM_NORMAL) {
            COND_DumpConditions();
            std::exit(1);
        }
        // Closed inside the timed loop, so the decode figure includes freeing the object; without
        // it each run would leave one open.
        DCM_CloseObject(&decoded);
    }
    report(what, "decode", runs, elements, static_cast<uint64_t>(bytes.size()) * runs,
           std::chrono::duration<double>(Clock::now() - start).count());
}

} // namespace

int main() {
    DCM_Object query = identifier();
    // 100000 runs of 10 elements and 500 runs of 2000 both handle a million elements, which keeps
    // the two measurements comparable.
    run("C-FIND identifier, 10 elements", query, 10, 100000, DCM_LITTLE_IMPLICIT);
    DCM_CloseObject(&query);
    DCM_Object big = large();
    run("object of 2000 elements", big, 2000, 500, DCM_LITTLE_EXPLICIT);
    DCM_CloseObject(&big);
    return 0;
}
