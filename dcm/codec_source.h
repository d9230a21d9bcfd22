// Where the file and stream decoder gets its bytes: an open file (read
// through a buffer of our own), a caller's read and seek functions, or a
// memory buffer. Every source reports how much actually arrived; none reads
// past its end.
#pragma once

#include <cstdint>

#include "dcm/dcm.h"

namespace codec {

class Source {
  public:
    virtual ~Source() = default;
    // Copies up to n bytes; fewer only when the input ends or fails.
    virtual uint32_t read(void* destination, uint32_t n) = 0;
    // Moves n bytes forward; false when the input cannot.
    virtual bool skip(uint32_t n) = 0;
    // Bytes that can still arrive, as far as the input itself tells.
    virtual uint64_t available() const = 0;
    // True when available() is a fact (a file's size, a buffer's length)
    // rather than a caller's claim.
    virtual bool sizeIsKnown() const = 0;
    // The current position inside a memory buffer; null for other sources.
    virtual const unsigned char* memory() const { return nullptr; }
};

// An open file read through a buffer of our own. The descriptor stays the
// caller's; reading starts where it is positioned.
class FileSource final : public Source {
  public:
    FileSource(int fd, uint64_t size, uint64_t position);
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    // False when the buffer could not be had.
    bool ready() const { return buffer_ != nullptr; }

    uint32_t read(void* destination, uint32_t n) override;
    bool skip(uint32_t n) override;
    uint64_t available() const override { return position_ < size_ ? size_ - position_ : 0; }
    bool sizeIsKnown() const override { return true; }

    static constexpr size_t BUFFER_SIZE = 65536;

  private:
    bool refill();

    int fd_;
    uint64_t size_;
    uint64_t position_;
    size_t next_ = 0, end_ = 0;
    unsigned char* buffer_;
};

// A caller's read and seek functions; the size is only the caller's claim.
class StreamSource final : public Source {
  public:
    StreamSource(void* ctx, DCM_ReadFunction read, DCM_SeekFunction seek, uint32_t declared)
        : ctx_(ctx), read_(read), seek_(seek), declared_(declared) {}

    uint32_t read(void* destination, uint32_t n) override;
    bool skip(uint32_t n) override;
    uint64_t available() const override {
        if (declared_ == 0xFFFFFFFFu) return UINT64_MAX;
        return position_ < declared_ ? declared_ - position_ : 0;
    }
    bool sizeIsKnown() const override { return false; }

  private:
    void* ctx_;
    DCM_ReadFunction read_;
    DCM_SeekFunction seek_;
    uint32_t declared_;
    uint64_t position_ = 0;
};

class MemorySource final : public Source {
  public:
    MemorySource(const unsigned char* data, uint32_t length) : data_(data), length_(length) {}

    uint32_t read(void* destination, uint32_t n) override;
    bool skip(uint32_t n) override;
    uint64_t available() const override { return length_ - position_; }
    bool sizeIsKnown() const override { return true; }
    const unsigned char* memory() const override { return data_ + position_; }

  private:
    const unsigned char* data_;
    uint32_t length_;
    uint32_t position_ = 0;
};

} // namespace codec
