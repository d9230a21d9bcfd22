// Shared by the decoder fuzz targets: the re-encoding checks and a quiet
// console. Include it once per target: it defines LLVMFuzzerInitialize.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "dcm/dcm.h"

namespace fuzz {

inline CONDITION collect(void* buffer, uint32_t length, int, void* ctx) {
    auto* out = static_cast<std::vector<unsigned char>*>(ctx);
    auto* p = static_cast<unsigned char*>(buffer);
    out->insert(out->end(), p, p + length);
    return DCM_NORMAL;
}

inline bool encode(DCM_Object* object, uint32_t encoding, std::vector<unsigned char>& bytes) {
    unsigned char buffer[256];
    return DCM_ExportStream(object, encoding, buffer, sizeof buffer, collect, &bytes) == DCM_NORMAL;
}

// Encodes the object, which must come to the size predicted for it. False
// when it is refused (the object is closed then): only a value too long for
// a 16-bit explicit length may be.
inline bool encodeAsPredicted(DCM_Object* object, uint32_t encoding,
                              std::vector<unsigned char>& bytes) {
    uint32_t predicted = 0;
    if (DCM_ComputeExportSize(object, encoding, &predicted) != DCM_NORMAL ||
        !encode(object, encoding, bytes)) {
        COND_PopCondition(1);
        DCM_CloseObject(object);
        return false;
    }
    if (predicted != bytes.size()) std::abort();
    return true;
}

// What we wrote, decoded again, must encode to the same bytes. Closes both.
inline void expectSameEncoding(DCM_Object* again, DCM_Object* object, uint32_t encoding,
                               const std::vector<unsigned char>& first) {
    std::vector<unsigned char> second;
    if (!encode(again, encoding, second) || second != first) std::abort();
    DCM_CloseObject(again);
    DCM_CloseObject(object);
    COND_PopCondition(1);
}

} // namespace fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The dump goes to standard output; keep the fuzzer's console readable.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}
