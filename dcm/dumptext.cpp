// The dump buffer's number pieces, formatted by hand rather than by printf.
#include "dcm/dumptext.h"

#include <algorithm>

namespace {

// The decimal digits of value, written backwards from end; returns where
// they start.
char* digits(unsigned long long value, char* end) {
    do {
        *--end = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return end;
}

} // namespace

void DCM_DumpText::pad(char c, size_t n) {
    while (n != 0) {
        if (used_ == sizeof buf_) flush();
        size_t k = std::min(n, sizeof buf_ - used_);
        std::memset(buf_ + used_, c, k);
        used_ += k;
        n -= k;
    }
}

void DCM_DumpText::spill(const char* s, size_t n) {
    flush();
    if (n >= sizeof buf_) {
        std::fwrite(s, 1, n, stream_);
        return;
    }
    std::memcpy(buf_, s, n);
    used_ = n;
}

void DCM_DumpText::dec(long long value, int width) {
    char text[24];
    char* end = text + sizeof text;
    // The magnitude in unsigned arithmetic, so the smallest value has one too.
    unsigned long long magnitude =
        value < 0 ? 0ULL - static_cast<unsigned long long>(value) : value;
    char* start = digits(magnitude, end);
    if (value < 0) *--start = '-';
    right(start, size_t(end - start), width);
}

void DCM_DumpText::udec(unsigned long long value, int width) {
    char text[24];
    char* end = text + sizeof text;
    char* start = digits(value, end);
    right(start, size_t(end - start), width);
}

void DCM_DumpText::anyHex(uint32_t value, int width, bool zeros) {
    static constexpr char kHex[] = "0123456789abcdef";
    char text[8];
    char* end = text + sizeof text;
    char* start = end;
    do {
        *--start = kHex[value & 0xF];
        value >>= 4;
    } while (value != 0);
    size_t n = size_t(end - start);
    if (width > 0 && n < size_t(width)) pad(zeros ? '0' : ' ', size_t(width) - n);
    bytes(start, n);
}
