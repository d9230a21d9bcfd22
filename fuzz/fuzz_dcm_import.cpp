// Memory decoder: decode, dump, re-encode, decode again. The first input byte
// picks the encoding and the text clean-up; the rest is the data set.
#include <vector>

#include "dcm/dcm.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // Code 1 is little endian implicit as well, and must stay readable as such.
    static constexpr uint32_t encodings[] = {1, DCM_LITTLE_IMPLICIT, DCM_BIG_IMPLICIT,
                                             DCM_LITTLE_EXPLICIT, DCM_BIG_EXPLICIT};
    const uint32_t encoding = encodings[data[0] % 5];
    const uint32_t options = encoding | ((data[0] & 0x80) ? DCM_NORMALIZE_TEXT : 0) |
                             ((data[0] & 0x40) ? DCM_NO_GROUP_LENGTH : 0);
    DCM_Object object = nullptr;
    if (DCM_ImportStream(data + 1, static_cast<uint32_t>(size - 1), options, &object) !=
        DCM_NORMAL) {
        if (object) DCM_CloseObject(&object);
        COND_PopCondition(1);
        return 0;
    }
    DCM_DumpElements(&object, 8);

    std::vector<unsigned char> first;
    if (!fuzz::encodeAsPredicted(&object, encoding, first)) return 0;

    // What we wrote must read back and encode to the same bytes.
    DCM_Object again = nullptr;
    if (DCM_ImportStream(first.data(), static_cast<uint32_t>(first.size()), encoding, &again) !=
        DCM_NORMAL)
        std::abort();
    fuzz::expectSameEncoding(&again, &object, encoding, first);
    return 0;
}
