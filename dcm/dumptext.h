// Text of the dumps, gathered in a buffer and handed to the stream in large
// pieces. A dump prints many short padded fields, and one formatted call per
// field was most of its cost. Each piece below gives exactly the bytes of the
// printf conversion named beside it; tests hold them against printf.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

class DCM_DumpText {
  public:
    explicit DCM_DumpText(FILE* stream) : stream_(stream) {}
    ~DCM_DumpText() { flush(); }
    DCM_DumpText(const DCM_DumpText&) = delete;
    DCM_DumpText& operator=(const DCM_DumpText&) = delete;

    // "%.*s" of n bytes: written as they are, NULs included.
    void bytes(const char* s, size_t n) {
        if (n <= sizeof buf_ - used_) {
            std::memcpy(buf_ + used_, s, n);
            used_ += n;
            return;
        }
        spill(s, n);
    }
    void text(std::string_view s) { bytes(s.data(), s.size()); }
    // "%s" of a field of at most size bytes that may lack its terminator.
    void field(const char* s, size_t size) { bytes(s, strnlen(s, size)); }
    void put(char c) {
        if (used_ == sizeof buf_) flush();
        buf_[used_++] = c;
    }
    // "%*lld"; width 0 is "%lld".
    void dec(long long value, int width = 0);
    // "%*llu".
    void udec(unsigned long long value, int width = 0);
    // "%*x", or "%0*x" with zeros.
    void hex(uint32_t value, int width, bool zeros = false) {
        // Tags, codes and IDs: four digits, the most common field by far.
        if (zeros && width == 4 && value <= 0xFFFF && sizeof buf_ - used_ >= 4) {
            static constexpr char kHex[] = "0123456789abcdef";
            char* p = buf_ + used_;
            p[0] = kHex[value >> 12];
            p[1] = kHex[(value >> 8) & 0xF];
            p[2] = kHex[(value >> 4) & 0xF];
            p[3] = kHex[value & 0xF];
            used_ += 4;
            return;
        }
        anyHex(value, width, zeros);
    }
    // "%*s" of n bytes: right-aligned in width, never cut.
    void right(const char* s, size_t n, int width) {
        if (width > 0 && n < size_t(width)) pad(' ', size_t(width) - n);
        bytes(s, n);
    }
    // Writes what is gathered to the stream; the stream's own buffering
    // (and flushing) then holds as for any write.
    void flush() {
        if (used_ != 0) std::fwrite(buf_, 1, used_, stream_);
        used_ = 0;
    }
    FILE* stream() const { return stream_; }

  private:
    void anyHex(uint32_t value, int width, bool zeros);
    void pad(char c, size_t n);
    void spill(const char* s, size_t n);

    FILE* stream_;
    size_t used_ = 0;
    char buf_[8192];
};
