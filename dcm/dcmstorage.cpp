// Byte order conversion of values and reads of values left in a file or stream.
#include <algorithm>
#include <cerrno>
#include <unistd.h>

#include "dcm/dcmprivate.h"

// Converts value bytes in place and reads bytes back from a file descriptor or, without one, from
// stream callbacks. The swap width comes from the representation's table row, and bytes after the
// last whole unit stay untouched. The tag swap exchanges the 16-bit halves of each four bytes, so
// 08 00 10 00 becomes 10 00 08 00. Reading converts nothing, so the caller swaps the buffer
// afterwards.
void PRV_SwapTagHalves(void* value, uint32_t length) {
    auto* p = static_cast<unsigned char*>(value);
    for (uint32_t i = 0; i + 4 <= length; i += 4) {
        std::swap(p[i], p[i + 2]);
        std::swap(p[i + 1], p[i + 3]);
    }
}

void PRV_SwapValueBytes(const DCM_ObjectRecord* obj, DCM_ElementSpec* e) {
    auto* p = static_cast<unsigned char*>(e->value);
    const PRV_VrProperties* row = PRV_Vr(e->representation);
    if (p == nullptr || row == nullptr || row->swap == 0) return;
    if (e->tag == DCM_PIXEL_DATA && obj->bitsAllocated != 16) return;
    const uint32_t unit = row->swap;
    for (uint32_t i = 0; i + unit <= e->length; i += unit)
        std::reverse(p + i, p + i + unit);
}

CONDITION PRV_ReadStoredBytes(DCM_ObjectRecord* obj, uint32_t position, void* buffer,
                              uint32_t count, uint32_t* got) {
    auto* out = static_cast<unsigned char*>(buffer);
    *got = 0;
    if (obj->fd != -1) {
        if (lseek(obj->fd, static_cast<off_t>(position), SEEK_SET) == static_cast<off_t>(-1))
            return DCM_FILE_ACCESS_FAILED;
        while (*got < count) {
            ssize_t n = read(obj->fd, out + *got, count - *got);
            // A signal that interrupts the read before a byte arrives is no failure; the same
            // remainder is requested again.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            *got += static_cast<uint32_t>(n);
        }
    } else if (obj->streamRead != nullptr && obj->streamSeek != nullptr) {
        if (obj->streamSeek(obj->streamContext, position, 0) != DCM_NORMAL)
            return DCM_FILE_ACCESS_FAILED;
        // A stream may hand the bytes over in several pieces.
        while (*got < count) {
            uint32_t n = 0;
            CONDITION cond = obj->streamRead(obj->streamContext, out + *got, count - *got, &n);
            // Keeps *got from passing count, where the unsigned count - *got would wrap.
            if (n > count - *got) n = count - *got;
            *got += n;
            // Bytes that came with a failing condition are already counted, so a filled buffer
            // still succeeds.
            if (cond != DCM_NORMAL || n == 0) break;
        }
    }
    return *got == count ? DCM_NORMAL : DCM_FILE_ACCESS_FAILED;
}
