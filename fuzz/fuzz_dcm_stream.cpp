// File and stream decoder through caller read and seek functions over memory:
// decode, dump, re-encode (Pixel Data is read back through the stream),
// decode the re-encoding and compare. The first input byte picks the options.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dcm/dcm.h"
#include "fuzz/fuzz_support.h"

namespace {

struct MemoryStream {
    const uint8_t* data;
    uint32_t size;
    uint32_t position;
};

CONDITION readMemory(void* ctx, void* buffer, uint32_t count, uint32_t* bytesRead) {
    auto* s = static_cast<MemoryStream*>(ctx);
    uint32_t n = s->position < s->size ? s->size - s->position : 0;
    if (n > count) n = count;
    if (n) std::memcpy(buffer, s->data + s->position, n);
    s->position += n;
    *bytesRead = n;
    return DCM_NORMAL;
}

CONDITION seekMemory(void* ctx, uint32_t offset, int whence) {
    auto* s = static_cast<MemoryStream*>(ctx);
    uint64_t target = whence == 0 ? offset : uint64_t{s->position} + offset;
    s->position = target > s->size ? s->size : static_cast<uint32_t>(target);
    return DCM_NORMAL;
}

void dropFragment(void*, uint32_t, int, int, int, void*) {}

// Encapsulated Pixel Data fragment by fragment, and a copy, which reads every
// value still left in the stream.
void deliverAndCopy(DCM_Object* object) {
    unsigned char fragment[64];
    DCM_GetCompressedValue(object, DCM_MAKETAG(0x7FE0, 0x0010), fragment, sizeof fragment,
                           dropFragment, nullptr);
    DCM_Object copy = nullptr;
    if (DCM_CopyObject(object, &copy) == DCM_NORMAL) DCM_CloseObject(&copy);
    COND_PopCondition(1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t selector = data[0];
    // Code 1 is little endian implicit as well.
    static constexpr uint32_t encodings[] = {1, DCM_LITTLE_IMPLICIT, DCM_BIG_IMPLICIT,
                                             DCM_LITTLE_EXPLICIT, DCM_BIG_EXPLICIT};
    uint32_t options = encodings[selector % 5];
    if (selector & 0x08) options |= (selector & 0x10) ? DCM_PART10_IMPLICIT_META : DCM_PART10_FILE;
    if (selector & 0x20) options |= DCM_ACCEPT_STREAM_VR;
    if (selector & 0x40) options |= DCM_NORMALIZE_TEXT;
    // An unknown size exercises items that only their delimiters end.
    const uint32_t declared = (selector & 0x80) ? 0xFFFFFFFFu : static_cast<uint32_t>(size - 1);

    MemoryStream stream{data + 1, static_cast<uint32_t>(size - 1), 0};
    DCM_Object object = nullptr;
    if (DCM_ReadStream(&object, options, declared, &stream, readMemory, seekMemory) != DCM_NORMAL) {
        if (object) DCM_CloseObject(&object);
        COND_PopCondition(1);
        return 0;
    }
    DCM_DumpElements(&object, 8);
    deliverAndCopy(&object);

    // Everything, meta group included, in one plain explicit encoding: an
    // implicit one would lose representations the stream gave.
    const uint32_t encoding = (selector & 0x04) ? DCM_BIG_EXPLICIT : DCM_LITTLE_EXPLICIT;
    std::vector<unsigned char> first;
    if (!fuzz::encodeAsPredicted(&object, encoding, first)) return 0;

    MemoryStream again{first.data(), static_cast<uint32_t>(first.size()), 0};
    DCM_Object copy = nullptr;
    // What we wrote names its own representations; they decide.
    if (DCM_ReadStream(&copy, encoding | DCM_ACCEPT_STREAM_VR, again.size, &again, readMemory,
                       seekMemory) != DCM_NORMAL)
        std::abort();
    fuzz::expectSameEncoding(&copy, &object, encoding, first);
    return 0;
}
