/*
 * Turns patient IDs and UIDs into file names and moves a received file to
 * folder/patient/study/instance.dcm without replacing what is there. Callers make the names with
 * uidName and patientFolderName first; placeInstance takes them as given, opens each level
 * relative to the one above and tries numbered names until the file fits, matches one already
 * there or fails. On failure the source file stays where it was.
 */
#include "apps/lookup_desk/receiver/store_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace receiver {
namespace {

// Copies kept beside an instance of other bytes: instance-2.dcm up to this.
constexpr int maxCopies = 1000;

// DICOM values are padded to an even length, UIDs with a null and text with a space; neither
// belongs in a name.
std::string_view unpadded(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0'))
        text.remove_suffix(1);
    return text;
}

// Closes a descriptor when it goes.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

  private:
    int fd_;
};

// The folder name inside parent, made when missing; not a symbolic link.
int openFolder(int parent, const std::string& name) {
    // An existing entry is fine at this point; if it is a file or a symbolic link, the open below
    // fails instead.
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A read may return less than asked, so this goes on until the buffer is full or the file ends.
// sameBytes relies on it: two equal files then give blocks of equal length.
bool readAll(int fd, std::vector<char>& buffer, size_t* got) {
    *got = 0;
    while (*got < buffer.size()) {
        ssize_t n = ::read(fd, buffer.data() + *got, buffer.size() - *got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        *got += size_t(n);
    }
    return true;
}

// True when the two files hold the same bytes.
bool sameBytes(const char* file, int folder, const std::string& name) {
    Fd a(::open(file, O_RDONLY | O_CLOEXEC));
    Fd b(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat sa {
    }, sb{};
    // Any failure counts as different, so the new file is kept under another name rather than
    // dropped as a duplicate.
    if (!a.ok() || !b.ok() || ::fstat(a.get(), &sa) != 0 || ::fstat(b.get(), &sb) != 0 ||
        !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size)
        return false;
    std::vector<char> x(1 << 16), y(1 << 16);
    for (;;) {
        size_t n = 0, m = 0;
        if (!readAll(a.get(), x, &n) || !readAll(b.get(), y, &m) || n != m) return false;
        // Both files ended together. Two equal files of 70000 bytes compare 65536, then 4464, then
        // 0 bytes.
        if (n == 0) return true;
        if (!std::equal(x.begin(), x.begin() + long(n), y.begin())) return false;
    }
}

// Moves file to name in folder unless the name is taken (EEXIST then).
int moveWithoutReplacing(const char* file, int folder, const std::string& name) {
    // The check and the move are one step in the kernel, so two receivers cannot both take the
    // same name.
    if (::renameat2(AT_FDCWD, file, folder, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a second link cannot replace anything.
    if (::linkat(AT_FDCWD, file, folder, name.c_str(), 0) != 0) return errno;
    ::unlink(file);
    return 0;
}

// Reads errno, so a caller that holds its error as a value puts it back there first.
Placement failure(const char* doing, const std::string& what) {
    Placement p;
    p.error = errno;
    p.doing = std::string(doing) + " " + what;
    return p;
}

} // namespace

// Returns an empty string for what is not a UID: over 64 characters, anything but digits and dots,
// or an empty component. "1.2.840" with a trailing null gives "1.2.840"; "1..2", ".1" and "1."
// give "". A result therefore holds no slash and no "..".
std::string uidName(std::string_view uid) {
    uid = unpadded(uid);
    if (uid.empty() || uid.size() > 64) return {};
    char previous = '.'; // so a leading dot is refused
    for (char c : uid) {
        if (c != '.' && (c < '0' || c > '9')) return {};
        if (c == '.' && previous == '.') return {};
        previous = c;
    }
    if (previous == '.') return {};
    return std::string(uid);
}

std::string patientFolderName(std::string_view patientID) {
    patientID = unpadded(patientID);
    if (patientID.empty()) return "unknown";
    std::string out;
    for (size_t i = 0; i < patientID.size(); i++) {
        // Unsigned, so a byte above 127 prints as two hex digits and fits hex.
        auto c = static_cast<unsigned char>(patientID[i]);
        // A dot or hyphen is escaped in first place, so ".." becomes "%2E.". The percent sign is
        // escaped too, which keeps the ID "%2F" ("%252F") apart from "/" ("%2F").
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '_' || ((c == '-' || c == '.') && i > 0);
        if (plain) {
            out += char(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

Placement placeInstance(const std::string& folder, const char* file, const std::string& patient,
                        const std::string& study, const std::string& instance) {
    Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.ok()) return failure("opening the folder", folder);
    Fd patientFolder(openFolder(root.get(), patient));
    if (!patientFolder.ok()) return failure("creating the folder", patient);
    Fd studyFolder(openFolder(patientFolder.get(), study));
    if (!studyFolder.ok()) return failure("creating the folder", patient + "/" + study);
    // If 1.3.dcm is taken by other bytes, 1.3-2.dcm is tried next. Each taken name is compared, so
    // a repeat of the second version is found to be a duplicate of 1.3-2.dcm.
    for (int copy = 1; copy <= maxCopies; copy++) {
        const std::string name =
            copy == 1 ? instance + ".dcm" : instance + "-" + std::to_string(copy) + ".dcm";
        const std::string path = folder + "/" + patient + "/" + study + "/" + name;
        int error = moveWithoutReplacing(file, studyFolder.get(), name);
        if (error == 0) return {Placement::Kind::stored, path, 0, {}};
        if (error != EEXIST) {
            errno = error;
            return failure("storing", patient + "/" + study + "/" + name);
        }
        if (sameBytes(file, studyFolder.get(), name)) {
            ::unlink(file);
            return {Placement::Kind::duplicate, path, 0, {}};
        }
    }
    // sameBytes may have changed errno since the last attempt.
    errno = EEXIST;
    return failure("storing",
                   patient + "/" + study + "/" + instance + ".dcm: too many other copies of it");
}

} // namespace receiver
