// Where the file and stream decoder gets its bytes: an open file (read
// through a buffer of our own), a caller's read and seek functions, or a
// memory buffer. Every source reports how much actually arrived; none reads
// past its end.
#pragma once

#include <cstdint>
#include <memory>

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

// The file's descriptor stays the caller's; position starts where it is.
std::unique_ptr<Source> makeFileSource(int fd, uint64_t fileSize, uint64_t position);
std::unique_ptr<Source> makeStreamSource(void* ctx, DCM_ReadFunction read, DCM_SeekFunction seek,
                                         uint32_t declaredSize);
std::unique_ptr<Source> makeMemorySource(const unsigned char* data, uint32_t length);

} // namespace codec
