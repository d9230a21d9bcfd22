#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dcm/codec_source.h"

namespace codec {

namespace {

class FileSource final : public Source {
  public:
    FileSource(int fd, uint64_t size, uint64_t position)
        : fd_(fd), size_(size), position_(position) {}

    uint32_t read(void* destination, uint32_t n) override {
        auto* out = static_cast<unsigned char*>(destination);
        uint32_t done = 0;
        while (done < n) {
            if (next_ == end_) {
                // Large values go straight into their storage.
                if (n - done >= sizeof buffer_) {
                    ssize_t got = readSome(out + done, n - done);
                    if (got <= 0) break;
                    done += static_cast<uint32_t>(got);
                    position_ += static_cast<uint64_t>(got);
                    continue;
                }
                if (!refill()) break;
            }
            uint32_t take = std::min<uint32_t>(n - done, static_cast<uint32_t>(end_ - next_));
            std::memcpy(out + done, buffer_ + next_, take);
            next_ += take;
            done += take;
            position_ += take;
        }
        return done;
    }

    bool skip(uint32_t n) override {
        if (uint64_t{n} > available()) return false;
        uint32_t buffered = static_cast<uint32_t>(end_ - next_);
        if (n <= buffered) {
            next_ += n;
        } else {
            if (::lseek(fd_, static_cast<off_t>(n - buffered), SEEK_CUR) < 0) return false;
            next_ = end_ = 0;
        }
        position_ += n;
        return true;
    }

    uint64_t available() const override { return position_ < size_ ? size_ - position_ : 0; }
    bool sizeIsKnown() const override { return true; }

  private:
    ssize_t readSome(unsigned char* p, size_t n) {
        for (;;) {
            ssize_t got = ::read(fd_, p, n);
            if (got < 0 && errno == EINTR) continue;
            return got;
        }
    }
    bool refill() {
        ssize_t got = readSome(buffer_, sizeof buffer_);
        if (got <= 0) return false;
        next_ = 0;
        end_ = static_cast<size_t>(got);
        return true;
    }

    int fd_;
    uint64_t size_;
    uint64_t position_;
    size_t next_ = 0, end_ = 0;
    unsigned char buffer_[65536];
};

class StreamSource final : public Source {
  public:
    StreamSource(void* ctx, DCM_ReadFunction read, DCM_SeekFunction seek, uint32_t declared)
        : ctx_(ctx), read_(read), seek_(seek), declared_(declared) {}

    uint32_t read(void* destination, uint32_t n) override {
        auto* out = static_cast<unsigned char*>(destination);
        uint32_t done = 0;
        while (done < n) {
            uint32_t got = 0;
            if (read_(ctx_, out + done, n - done, &got) != DCM_NORMAL || got == 0) break;
            done += std::min(got, n - done);
        }
        position_ += done;
        return done;
    }

    bool skip(uint32_t n) override {
        if (seek_ == nullptr || seek_(ctx_, n, 1) != DCM_NORMAL) return false;
        position_ += n;
        return true;
    }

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

    uint32_t read(void* destination, uint32_t n) override {
        uint32_t take = std::min<uint32_t>(n, length_ - position_);
        if (take) std::memcpy(destination, data_ + position_, take);
        position_ += take;
        return take;
    }
    bool skip(uint32_t n) override {
        if (n > length_ - position_) return false;
        position_ += n;
        return true;
    }
    uint64_t available() const override { return length_ - position_; }
    bool sizeIsKnown() const override { return true; }
    const unsigned char* memory() const override { return data_ + position_; }

  private:
    const unsigned char* data_;
    uint32_t length_;
    uint32_t position_ = 0;
};

} // namespace

std::unique_ptr<Source> makeFileSource(int fd, uint64_t fileSize, uint64_t position) {
    return std::make_unique<FileSource>(fd, fileSize, position);
}

std::unique_ptr<Source> makeStreamSource(void* ctx, DCM_ReadFunction read, DCM_SeekFunction seek,
                                         uint32_t declaredSize) {
    return std::make_unique<StreamSource>(ctx, read, seek, declaredSize);
}

std::unique_ptr<Source> makeMemorySource(const unsigned char* data, uint32_t length) {
    return std::make_unique<MemorySource>(data, length);
}

} // namespace codec
