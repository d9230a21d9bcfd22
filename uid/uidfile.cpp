#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "uid/uidprv.h"

namespace uid_prv {
namespace {

constexpr size_t LINE_MAX_READ = 120; // a line is read at most 119 characters at a time

int keywordIndex(const char* word) {
    for (int i = 0; i < SITE_FIELDS; i++)
        if (strcmp(word, siteKeywords[i]) == 0) return i;
    return -1;
}

// A decimal long after the keyword, as "%ld" would take it; values that do
// not fit the 32-bit counters are refused rather than wrapped.
bool parseNumber(const char* text, int32_t* value) {
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(text, &end, 10);
    if (end == text || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    *value = static_cast<int32_t>(v);
    return true;
}

CONDITION parseLine(const char* line, Site* site) {
    char word[LINE_MAX_READ];
    int used = 0;
    if (sscanf(line, "%119s%n", word, &used) < 1) return UID_NORMAL; // no word: skipped
    if (strcmp(word, "ROOT") == 0) {
        char root[LINE_MAX_READ];
        // A root that does not fit would silently name a different site.
        if (sscanf(line + used, "%119s", root) < 1 || strlen(root) > ROOT_MAX)
            return COND_PushCondition(UID_ILLEGAL_ROOT, UID_Message(UID_ILLEGAL_ROOT), line);
        memcpy(site->root, root, strlen(root) + 1);
        return UID_NORMAL;
    }
    int field = keywordIndex(word);
    if (field >= 0 && !parseNumber(line + used, &site->fields[field]))
        return COND_PushCondition(UID_ILLEGAL_NUMERIC, UID_Message(UID_ILLEGAL_NUMERIC), line);
    return UID_NORMAL;
}

std::string formatSite(const Site* site) {
    std::string out = "ROOT ";
    out += site->root;
    out += '\n';
    char line[64];
    for (int i = 0; i < SITE_FIELDS; i++) {
        snprintf(line, sizeof line, "%s %20d\n", siteKeywords[i], site->fields[i]);
        out += line;
    }
    return out;
}

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

enum class Replaced { Done, Failed, DirectoryClosed };

// The counters must survive a crash or a full disk in mid-write: the new
// content goes to a temporary file beside the old one and is renamed over it.
Replaced replaceFile(const char* target, const std::string& text) {
    std::string temp = std::string(target) + ".XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0)
        return (errno == EACCES || errno == EPERM) ? Replaced::DirectoryClosed : Replaced::Failed;
    struct stat st {};
    bool ok = (stat(target, &st) != 0 || fchmod(fd, st.st_mode & 07777) == 0) &&
              writeAll(fd, text) && fsync(fd) == 0;
    ok = (close(fd) == 0) && ok;
    if (ok && rename(temp.c_str(), target) == 0) return Replaced::Done;
    unlink(temp.c_str());
    return Replaced::Failed;
}

// Where the directory admits no new file but the file may be written, as the
// file was always rewritten before: overwrite in place, then cut the tail.
bool overwriteFile(const char* target, const std::string& text) {
    int fd = open(target, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok =
        writeAll(fd, text) && ftruncate(fd, static_cast<off_t>(text.size())) == 0 && fsync(fd) == 0;
    return (close(fd) == 0) && ok;
}

} // namespace

CONDITION uidFilePath(const char** path) {
    static std::mutex guard;
    static std::string found;
    std::lock_guard lock(guard);
    if (found.empty()) {
        const char* env = getenv("UIDFILE");
        if (env == nullptr || env[0] == '\0')
            return COND_PushCondition(UID_NO_UIDFILE, "%s", UID_Message(UID_NO_UIDFILE));
        found = env;
    }
    *path = found.c_str();
    return UID_NORMAL;
}

CONDITION readUIDFile(Site* site) {
    const char* path = nullptr;
    CONDITION cond = uidFilePath(&path);
    if (cond != UID_NORMAL) return cond;
    *site = Site{};
    FILE* fp = fopen(path, "r");
    if (fp == nullptr)
        return COND_PushCondition(UID_FILE_OPEN_FAILED, UID_Message(UID_FILE_OPEN_FAILED), path);
    char line[LINE_MAX_READ];
    while (fgets(line, sizeof line, fp) != nullptr) {
        cond = parseLine(line, site);
        if (cond != UID_NORMAL) {
            fclose(fp);
            return cond;
        }
    }
    fclose(fp);
    if (site->fields[SITE_DEVICE] == 0)
        return COND_PushCondition(UID_NO_DEVICE, UID_Message(UID_NO_DEVICE), path);
    if (site->root[0] == '\0')
        return COND_PushCondition(UID_NO_ROOT, UID_Message(UID_NO_ROOT), path);
    return UID_NORMAL;
}

CONDITION writeUIDFile(const Site* site) {
    const char* path = nullptr;
    CONDITION cond = uidFilePath(&path);
    if (cond != UID_NORMAL) return cond;
    // Through a symbolic link the file it names is the one to replace.
    char resolved[PATH_MAX];
    const char* target = realpath(path, resolved) != nullptr ? resolved : path;
    const std::string text = formatSite(site);
    Replaced r = replaceFile(target, text);
    if (r == Replaced::DirectoryClosed && overwriteFile(target, text)) r = Replaced::Done;
    if (r != Replaced::Done)
        return COND_PushCondition(UID_FILE_CREATE_FAILED, UID_Message(UID_FILE_CREATE_FAILED),
                                  path);
    return UID_NORMAL;
}

} // namespace uid_prv
