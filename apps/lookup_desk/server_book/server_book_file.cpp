// Where the server book lives and how it is read and written: whole, by
// rename, never readable by anyone but its owner.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "apps/lookup_desk/server_book/server_book.h"

namespace book {

namespace {

// Finds, loads and saves the server book on disk. Loading reads the whole file into memory, within
// a size limit, and hands it to parseServerBook. Saving checks the servers first, then makes the
// private folder, writes the formatted text to a temporary file beside the target, flushes it and
// renames it over the old one, so that a failure before the rename leaves the old book in place.
// Failures of system calls are worded from errno, so the message must be made before another call
// changes it.
std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // "/a.conf" gives "/", where the cut alone would give an empty string; "/x/a.conf" gives "/x".
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Reads errno at the moment of the call, so it must follow the failed call directly or have errno
// set for it.
std::string because(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + strerror(errno);
}

// Makes the folder (and missing parents) with mode 0700; our own folder is
// narrowed to 0700 if someone widened it.
bool makeFolder(const std::string& folder, std::string* error) {
    struct stat st {};
    if (stat(folder.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            *error = because("cannot use the folder", folder);
            return false;
        }
        // Looks at the group and other bits only: 0755 & 077 is 055 and leads to a chmod, 0700
        // gives 0 and none.
        if ((st.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0) {
            *error = because("cannot make the folder private", folder);
            return false;
        }
        return true;
    }
    if (errno != ENOENT) {
        *error = because("cannot use the folder", folder);
        return false;
    }
    std::string parent = folderOf(folder);
    // Goes up only while the parent cannot be found, so folders that already exist above keep
    // their mode. The recursion stops at "/" or ".".
    if (parent != folder && parent != "/" && parent != "." && stat(parent.c_str(), &st) != 0) {
        if (!makeFolder(parent, error)) return false;
    }
    // EEXIST counts as success: another process may have made the folder since the stat above.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = because("cannot create the folder", folder);
        return false;
    }
    return true;
}

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // write may take only part of the text, so the loop goes on from done; a call broken off
        // by a signal is repeated.
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

std::string serverBookPath() {
    const char* config = getenv("XDG_CONFIG_HOME");
    std::string base;
    if (config != nullptr && config[0] == '/') {
        base = config;
    } else {
        const char* home = getenv("HOME");
        // Falls back to the user database when HOME is unset or relative. The result is tested
        // again below, as that entry may be missing too.
        if (home == nullptr || home[0] != '/') {
            const passwd* pw = getpwuid(getuid());
            home = pw != nullptr ? pw->pw_dir : nullptr;
        }
        if (home == nullptr || home[0] != '/') return {};
        base = std::string(home) + "/.config";
    }
    return base + "/lookup_desk/servers.conf";
}

bool loadServerBook(const std::string& path, ServerBook* out, std::string* error) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            *out = ServerBook{};
            return true;
        }
        *error = because("cannot read the server book", path);
        return false;
    }
    struct stat st {};
    std::string text;
    bool ok = fstat(fd, &st) == 0;
    // A directory can be opened for reading as well, so the kind is checked on the open
    // descriptor.
    if (ok && !S_ISREG(st.st_mode)) {
        close(fd);
        *error = "cannot read the server book " + path + ": not a regular file";
        return false;
    }
    if (ok && static_cast<unsigned long long>(st.st_size) > MAX_FILE_BYTES) {
        close(fd);
        *error = "the server book " + path + " is damaged: larger than 1 MiB";
        return false;
    }
    char buffer[8192];
    while (ok) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > MAX_FILE_BYTES) break; // grew while read: the parser refuses it
    }
    // Comes before close, which could change errno.
    if (!ok) *error = because("cannot read the server book", path);
    close(fd);
    if (!ok) return false;
    std::string why;
    if (!parseServerBook(text, out, &why)) {
        *error = "the server book " + path + " is damaged: " + why;
        return false;
    }
    return true;
}

bool saveServerBook(const std::string& path, const ServerBook& b, std::string* error) {
    // All servers are checked before the disk is touched, so one bad entry leaves the saved book
    // as it was.
    for (const Server& s : b.servers)
        if (std::string e = checkServer(s); !e.empty()) {
            *error = "server not saved: " + e;
            return false;
        }
    if (b.servers.size() > MAX_SERVERS) {
        *error = "server not saved: the book would hold more than 1000 servers";
        return false;
    }
    const std::string folder = folderOf(path);
    if (!makeFolder(folder, error)) return false;

    std::string temp = path + ".XXXXXX";
    // Fills in the X's of temp in place, so temp then holds the real name. Being in the target's
    // folder keeps the rename within one file system.
    int fd = mkstemp(temp.data()); // mode 0600
    if (fd < 0) {
        *error = because("cannot write the server book in", folder);
        return false;
    }
    const std::string text = formatServerBook(b);
    // The data is flushed before the rename, so that after a crash the book's name does not lead
    // to a half-written file.
    bool ok = writeAll(fd, text) && fsync(fd) == 0;
    int saved = errno;
    // close stands first so that it runs even when writing failed. It may change errno, hence the
    // copy taken above.
    ok = close(fd) == 0 && ok;
    if (ok && rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        unlink(temp.c_str());
        // unlink may have changed errno; the message should give the reason for the first failure.
        errno = saved;
        *error = because("cannot write the server book", path);
        return false;
    }
    // The rename itself is on disk once the folder is.
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failure here is not reported, since the new book is already in place under its name.
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

} // namespace book
