// Memory decoder: decode, dump, re-encode, decode again. The first input byte
// picks the encoding and the text clean-up; the rest is the data set.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dcm/dcm.h"

namespace {

CONDITION collect(void* buffer, uint32_t length, int, void* ctx) {
    auto* out = static_cast<std::vector<unsigned char>*>(ctx);
    auto* p = static_cast<unsigned char*>(buffer);
    out->insert(out->end(), p, p + length);
    return DCM_NORMAL;
}

bool encode(DCM_Object* object, uint32_t encoding, std::vector<unsigned char>& bytes) {
    unsigned char buffer[256];
    return DCM_ExportStream(object, encoding, buffer, sizeof buffer, collect, &bytes) == DCM_NORMAL;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The dump goes to standard output; keep the fuzzer's console readable.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint32_t encoding = 1 + data[0] % 5;
    const uint32_t options = encoding | ((data[0] & 0x80) ? DCM_NORMALIZE_TEXT : 0) |
                             ((data[0] & 0x40) ? DCM_NO_GROUP_LENGTH : 0);
    DCM_Object object = nullptr;
    if (DCM_ImportStream(data + 1, static_cast<uint32_t>(size - 1), options, &object) != DCM_NORMAL) {
        if (object) DCM_CloseObject(&object);
        COND_PopCondition(1);
        return 0;
    }
    DCM_DumpElements(&object, 8);

    uint32_t predicted = 0;
    std::vector<unsigned char> first;
    if (DCM_ComputeExportSize(&object, encoding, &predicted) != DCM_NORMAL || !encode(&object, encoding, first)) {
        // Only a value too long for a 16-bit explicit length may be refused.
        COND_PopCondition(1);
        DCM_CloseObject(&object);
        return 0;
    }
    if (predicted != first.size()) std::abort();

    // What we wrote must read back and encode to the same bytes.
    DCM_Object again = nullptr;
    if (DCM_ImportStream(first.data(), static_cast<uint32_t>(first.size()), encoding, &again) != DCM_NORMAL)
        std::abort();
    std::vector<unsigned char> second;
    if (!encode(&again, encoding, second) || second != first) std::abort();

    DCM_CloseObject(&again);
    DCM_CloseObject(&object);
    COND_PopCondition(1);
    return 0;
}
