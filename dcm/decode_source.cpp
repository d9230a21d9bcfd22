/*
 * Supplies the decoders with bytes from a descriptor, caller callbacks or memory through the same
 * read and skip operations. A read returns how many bytes it delivered, and a short count is the
 * only sign of end or error, so callers compare it with what they asked for. A skip reports
 * success or failure instead. Each source advances its position by the bytes handed out or
 * skipped, not by those merely buffered.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "dcm/codec_source.h"
#include "dcm/dcmprivate.h"

namespace codec {

namespace {

ssize_t readSome(int fd, unsigned char* p, size_t n) {
    for (;;) {
        ssize_t got = ::read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        return got;
    }
}

} // namespace

// The descriptor must already stand at position, since nothing here seeks to it. It is borrowed:
// the destructor frees the buffer but leaves the descriptor open.
FileSource::FileSource(int fd, uint64_t size, uint64_t position)
    : fd_(fd), size_(size), position_(position),
      buffer_(static_cast<unsigned char*>(PRV_Malloc(BUFFER_SIZE))) {}

FileSource::~FileSource() {
    std::free(buffer_);
}

uint32_t FileSource::read(void* destination, uint32_t n) {
    auto* out = static_cast<unsigned char*>(destination);
    uint32_t done = 0;
    while (done < n) {
        // Buffered bytes have to be drained first, because the descriptor already stands beyond
        // them; reading directly earlier would deliver bytes out of order.
        if (next_ == end_) {
            // Large values go straight into their storage.
            if (n - done >= BUFFER_SIZE) {
                ssize_t got = readSome(fd_, out + done, n - done);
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

bool FileSource::skip(uint32_t n) {
    // lseek would accept a target past the end of the file, so the bound is checked here.
    if (uint64_t{n} > available()) return false;
    uint32_t buffered = static_cast<uint32_t>(end_ - next_);
    if (n <= buffered) {
        next_ += n;
    } else {
        // The descriptor is ahead by the buffered bytes, so only the rest is sought: skipping 250
        // with 100 buffered moves it by 150. The buffer is then emptied, as its contents lie
        // behind the new position.
        if (::lseek(fd_, static_cast<off_t>(n - buffered), SEEK_CUR) < 0) return false;
        next_ = end_ = 0;
    }
    position_ += n;
    return true;
}

bool FileSource::refill() {
    ssize_t got = readSome(fd_, buffer_, BUFFER_SIZE);
    if (got <= 0) return false;
    next_ = 0;
    end_ = static_cast<size_t>(got);
    return true;
}

uint32_t StreamSource::read(void* destination, uint32_t n) {
    auto* out = static_cast<unsigned char*>(destination);
    uint32_t done = 0;
    while (done < n) {
        uint32_t got = 0;
        if (read_(ctx_, out + done, n - done, &got) != DCM_NORMAL || got == 0) break;
        // The clamp keeps done within n even if the callback reports more than it was asked for.
        done += std::min(got, n - done);
    }
    position_ += done;
    return done;
}

bool StreamSource::skip(uint32_t n) {
    // Without a seek callback the skip is refused; the bytes are not read through instead.
    if (seek_ == nullptr || seek_(ctx_, n, 1) != DCM_NORMAL) return false;
    position_ += n;
    return true;
}

uint32_t MemorySource::read(void* destination, uint32_t n) {
    uint32_t take = std::min<uint32_t>(n, length_ - position_);
    // The test spares memcpy a null data pointer when the buffer is empty.
    if (take) std::memcpy(destination, data_ + position_, take);
    position_ += take;
    return take;
}

bool MemorySource::skip(uint32_t n) {
    // All or nothing, unlike read. Comparing with the remainder avoids a sum that could wrap.
    if (n > length_ - position_) return false;
    position_ += n;
    return true;
}

} // namespace codec
