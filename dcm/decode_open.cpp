// Public entry points of the decoders: files, caller streams and memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "dcm/codec_decoder.h"

using namespace codec;

namespace {

constexpr size_t MAX_FILE_NAME = 1023; // what the object's file name field holds

CONDITION illegalByteOrder(const char* routine) {
    return PRV_Push(DCM_ILLEGAL_OPTION, "Byte order", routine);
}

CONDITION nullAddress(const char* routine) {
    return PRV_Push(DCM_NULL_ADDRESS, routine);
}

CONDITION openFailed(const char* name) {
    return PRV_Push(DCM_FILE_OPEN_FAILED, name, "DCM_OpenFile");
}

// Folds the whole path, directories included, and turns backslashes into slashes. The cast to
// unsigned char is needed because std::tolower is undefined for negative char values.
std::string lowerCasePath(const char* name) {
    std::string path(name);
    for (char& c : path)
        c = c == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return path;
}

// The name is tried exactly as given first. The folded path is a second attempt, made only when
// the first open fails and the option asks for it; a negative result means no attempt succeeded.
int openForReading(const char* name, uint32_t options) {
    int fd = ::open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0 && (options & DCM_RETRY_LOWER_CASE))
        fd = ::open(lowerCasePath(name).c_str(), O_RDONLY | O_CLOEXEC);
    return fd;
}

// The 24-byte prefix, (0008,0000) and (0008,0001), names the bytes that follow.
CONDITION readLengthToEnd(int fd, const char* name, uint32_t options, uint32_t* length) {
    unsigned char prefix[24];
    size_t got = 0;
    // One read may deliver fewer bytes than asked, so the pieces are gathered until all 24 are
    // there. End of file or an error leaves got short, which the check after the loop reports.
    while (got < sizeof prefix) {
        ssize_t n = ::read(fd, prefix + got, sizeof prefix - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got != sizeof prefix) return PRV_Push(DCM_FILE_ACCESS_FAILED, name, "(DCM)readLengthToEnd");
    // A prefix that fails to decode may still leave its partial object.
    DCM_ObjectScope prefixObject;
    CONDITION cond = DCM_ImportStream(prefix, sizeof prefix, options, prefixObject.handle());
    if (cond != DCM_NORMAL) return cond;
    // The value pointer is the caller's own length, so the lookup result lands there directly,
    // bounded by its four bytes.
    DCM_ElementSpec spec{};
    spec.tag = DCM_MAKETAG(0x0008, 0x0001);
    spec.representation = DCM_UL;
    spec.length = sizeof *length;
    spec.value = length;
    uint32_t returned = 0, offset = 0;
    return DCM_GetElementValue(prefixObject.handle(), &spec, &returned, &offset);
}

// The objects of a failed decoding no longer own the file they came from.
void releaseFile(DCM_Object object, int fd) {
    // The caller closes fd straight after this, so an object that kept the number would refer to a
    // closed descriptor, or to another file once the number is reused. A different descriptor held
    // by the object is left alone.
    if (object != nullptr && object->fd == fd) object->fd = -1;
}

} // namespace

// Opens the file, limits decoding by its size or by the length its prefix declares, and runs
// readFile over a FileSource. The result is nulled before anything can fail, so the later tests of
// *object see either null or what readFile stored. After a failed decoding a partial object is
// left there, not freed here.
CONDITION DCM_OpenFile(const char* fileName, uint32_t options, DCM_Object* object) {
    if (fileName == nullptr || object == nullptr) return nullAddress("DCM_OpenFile");
    *object = nullptr;
    if ((options & 0xFF) == 0) return illegalByteOrder("DCM_OpenFile");
    if (std::strlen(fileName) > MAX_FILE_NAME) {
        PRV_Push(DCM_GENERAL_WARNING, "DCM_OpenFile", "file name longer than 1023 characters");
        return openFailed(fileName);
    }
    int fd = openForReading(fileName, options);
    if (fd < 0) return openFailed(fileName);
    struct stat st {};
    // 0xFFFFFFFE is the largest size accepted, so the cast to uint32_t below loses nothing and
    // cannot give 0xFFFFFFFF.
    if (fstat(fd, &st) != 0 || st.st_size == 0 || st.st_size > 0xFFFFFFFELL) {
        ::close(fd);
        return PRV_Push(DCM_FILE_ACCESS_FAILED, fileName,
                        st.st_size == 0 ? "DCM_OpenFile (empty file)" : "DCM_OpenFile");
    }
    uint32_t size = static_cast<uint32_t>(st.st_size), offset = 0;
    // The declared length replaces the file size as the limit for readFile, while FileSource still
    // gets the full file size. In a 1000-byte file whose prefix says 900, size becomes 900 and
    // offset 24, which is where reading the prefix left the descriptor. The option is masked out
    // for decoding the prefix itself.
    if (options & DCM_LENGTH_TO_END) {
        if (readLengthToEnd(fd, fileName, options & ~DCM_LENGTH_TO_END, &size) != DCM_NORMAL) {
            ::close(fd);
            return openFailed(fileName);
        }
        offset = 24;
    }
    FileSource source(fd, static_cast<uint64_t>(st.st_size), offset);
    // The constructor cannot return a condition, so a failed buffer allocation is noticed here,
    // before any read.
    if (!source.ready()) {
        ::close(fd);
        PRV_Push(DCM_MALLOC_FAILED, static_cast<long>(FileSource::BUFFER_SIZE), "DCM_OpenFile");
        return openFailed(fileName);
    }
    Input in{source, fileName, fd, false, offset, false, nullptr, nullptr, nullptr};
    uint32_t consumed = 0;
    CONDITION cond = readFile(in, size, 0, options, nullptr, nullptr, object, &consumed);
    // The descriptor outlives this call only if decoding succeeded and the object took it over, as
    // readPixelData does for pixel data left in the file. In every other case it is closed here,
    // so a file without pixel data does not hold a descriptor.
    const bool keep = cond == DCM_NORMAL && *object != nullptr && (*object)->fd == fd;
    if (!keep) {
        releaseFile(*object, fd);
        ::close(fd);
    }
    if (cond != DCM_NORMAL) {
        if (PRV_Debug() && *object != nullptr) DCM_DumpElements(object, 1);
        return openFailed(fileName);
    }
    return DCM_NORMAL;
}

// Decodes through the caller's callbacks. The claimed size bounds both the source and the
// outermost level. A null seek is accepted, but then nothing can be skipped, so pixel data of a
// defined, nonzero length cannot be passed over.
CONDITION DCM_ReadStream(DCM_Object* object, uint32_t options, uint32_t size, void* ctx,
                         DCM_ReadFunction read, DCM_SeekFunction seek) {
    if (object == nullptr || read == nullptr) return nullAddress("DCM_ReadStream");
    *object = nullptr;
    if ((options & 0xFF) == 0) return illegalByteOrder("DCM_ReadStream");
    StreamSource source(ctx, read, seek, size);
    Input in{source, "", -1, false, 0, false, ctx, read, seek};
    uint32_t consumed = 0;
    CONDITION cond =
        readFile(in, size, 0, options & ~DCM_DELETE_ON_CLOSE, nullptr, nullptr, object, &consumed);
    if (cond != DCM_NORMAL) return PRV_Push(DCM_READ_STREAM_FAILED, "DCM_ReadStream");
    return DCM_NORMAL;
}

// Decodes from the caller's buffer, which may be null only when length is 0. Pixel data is not
// copied: its element points into the buffer, so the buffer must outlive any use of that value.
CONDITION DCM_ImportStream(const unsigned char* buffer, uint32_t length, uint32_t options,
                           DCM_Object* object) {
    if (object == nullptr || (buffer == nullptr && length > 0))
        return nullAddress("DCM_ImportStream");
    *object = nullptr;
    if ((options & DCM_ENCODING_MASK) == 0) return illegalByteOrder("DCM_ImportStream");
    MemorySource source(buffer, length);
    Input in{source, "", -1, true, 0, false, nullptr, nullptr, nullptr};
    uint32_t consumed = 0;
    // These options are dropped whatever the caller passes. Without DCM_ACCEPT_STREAM_VR, a
    // representation that contradicts the dictionary is reported by applyStreamVR unless one of
    // its other exceptions applies.
    const uint32_t honoured = options & ~(DCM_PART10_FILE | DCM_PART10_IMPLICIT_META |
                                          DCM_ACCEPT_STREAM_VR | DCM_DELETE_ON_CLOSE);
    return readFile(in, length, 0, honoured, nullptr, nullptr, object, &consumed);
}
