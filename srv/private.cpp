// The PDV reader, spill files and the queue of commands that arrived while a
// cancel was being polled for.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "srv/acceptor.h"
#include "thr/vktthread.h"

namespace {

// Supplies what requestors and acceptors share: reading PDVs, sending messages, naming files and
// parking commands that came too early. A read takes a PDV already buffered first, then runs the
// caller's wait hook, and only then reads from the network. A send builds and sends the command,
// and the data set follows only if that worked. Parked commands are copies in one process-wide
// list, taken out by association, context and type. Helpers that measure the condition stack let
// an abort drop its own entries and keep the caller's.
int fileCounter = 1;
// Created by the first enqueue and kept from then on, even when empty. The list owns its entries
// until dequeCommand unlinks and frees them.
LST_List* commandQueue = nullptr;
// Associations served on several threads share the one queue; the lock is
// held only for the list walk, never while a condition is pushed.
std::mutex commandQueueLock;

// Names that are taken (a stale file of an earlier process with our ID, or
// somebody else's file or link) are skipped, up to this many times.
constexpr int createAttempts = 100;

// Entries on the condition stack; the visitor has no context of its own.
thread_local int visited = 0;
// Counts by walking the stack, so callers compare two depths. The counter outlives a call and has
// to restart at zero.
int stackDepth() {
    visited = 0;
    COND_ExtractConditions([](CONDITION, const char*) {
        visited++;
        return 1;
    });
    return visited;
}

// The private spill folder, made once per process.
std::mutex spillFolderLock;
// Empty means there is no folder yet; both the creation and the cleanup rely on that.
char spillFolder[PATH_MAX] = "";
pid_t spillFolderOwner = 0;

// A child that inherited the folder's name leaves it to its parent.
void removeSpillFolder() {
    // After a fork the child has the same exit handler and folder name. Without the process check
    // its exit would delete files the parent still uses.
    if (spillFolder[0] == '\0' || getpid() != spillFolderOwner) return;
    if (DIR* d = opendir(spillFolder)) {
        while (dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            // With flags 0 this removes files and links but no directories. Should a subdirectory
            // exist, the rmdir below fails and the folder stays.
            unlinkat(dirfd(d), e->d_name, 0);
        }
        closedir(d);
    }
    rmdir(spillFolder);
}

// False can also mean that the release failed after a number was used up, so the sequence may have
// gaps and the number must not be used.
bool takeFileNumber(int* number) {
    if (THR_ObtainMutex(THR_MUTEX_COUNTERS) != THR_NORMAL) return false;
    *number = fileCounter++;
    return THR_ReleaseMutex(THR_MUTEX_COUNTERS) == THR_NORMAL;
}

} // namespace

CONDITION SRVPRV_ReadNextPDV(DUL_AssociationHandle* association, DUL_BLOCKOPTIONS mode, int timeout,
                             DUL_Pdv* pdv) {
    return SRVPRV_ReadNextPDV(association, SRVPRV_Wait{mode, timeout}, pdv);
}

CONDITION SRVPRV_ReadNextPDV(DUL_AssociationHandle* association, const SRVPRV_Wait& wait,
                             DUL_Pdv* pdv) {
    static constexpr const char* routine = "SRVPRV_ReadNextPDV";
    CONDITION taken = DUL_TakePDV(association, pdv);
    // A PDV left over from an earlier read is handed out at once; neither the hook nor the
    // time-out comes into play.
    if (taken == DUL_NORMAL) return SRV_NORMAL;
    // A bad handle is reported by the read below.
    if (taken != DUL_NO_PDVS) COND_PopCondition(0);
    if (wait.await != nullptr) {
        CONDITION cond = wait.await(wait.ctx);
        // Passed on unchanged, because the hook has its own time-out and cancel conditions that
        // callers tell apart from a failed read.
        if (cond != SRV_NORMAL) return cond;
    }

    CONDITION cond = DUL_ReadPDVs(association, nullptr, wait.mode, wait.timeout);
    if (cond == DUL_PDATA_ARRIVED) {
        if (DUL_NextPDV(association, pdv) == DUL_NORMAL) return SRV_NORMAL;
        return SRVPRV_push(SRV_READ_PDV_FAILED, routine);
    }
    if (cond == DUL_NULL_KEY || cond == DUL_ILLEGAL_KEY)
        return SRVPRV_push(SRV_ILLEGAL_ASSOCIATION, routine);
    if (cond == DUL_PEER_REQUESTED_RELEASE) return SRVPRV_push(SRV_PEER_REQUESTED_RELEASE, routine);
    if (cond == DUL_PEER_ABORTED) return SRVPRV_push(SRV_PEER_ABORTED_ASSOCIATION, routine);
    // Not pushed, since for a poll this is an ordinary result. A caller that sees a failure in it
    // pushes its own text, as SRVPRV_Exchange::timedOut does.
    if (cond == DUL_READ_TIMEOUT) return SRV_READ_TIMEOUT;
    return SRVPRV_push(SRV_READ_PDV_FAILED, routine);
}

// On success the caller owns the open descriptor and name holds its path; on failure the
// descriptor is -1.
CONDITION createFile(const char* directory, char* name, size_t nameSize, int* fd) {
    static constexpr const char* routine = "createFile";
    *fd = -1;
    for (int attempt = 0; attempt < createAttempts; attempt++) {
        int number = 0;
        if (!takeFileNumber(&number)) {
            std::snprintf(name, nameSize, "%s/%-d.%-d", directory, int(getpid()), fileCounter);
            return SRVPRV_push(SRV_FILE_CREATE_FAILED, name, routine);
        }
        // In process 500 the first number gives "500.1" under the directory. If that name is
        // taken, the next attempt takes a new number, such as "500.2".
        int length = std::snprintf(name, nameSize, "%s/%-d.%-d", directory, int(getpid()), number);
        // A cut name would point somewhere else in the tree.
        if (length < 0 || size_t(length) >= nameSize) {
            errno = ENAMETOOLONG;
            break;
        }
        *fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (*fd >= 0) return SRV_NORMAL;
        // O_EXCL turns an existing name into EEXIST, the one error a new number can cure. A
        // missing directory or a full disk would fail the same way again.
        if (errno != EEXIST) break;
    }
    // Read errno before anything else can change it. The system's reason goes on the stack first
    // and the file name on top of it.
    SRVPRV_push(SRV_SYSTEM_ERROR, std::strerror(errno), routine);
    return SRVPRV_push(SRV_FILE_CREATE_FAILED, name, routine);
}

// 64 shifted left by 20 bits is 67,108,864 bytes, or 64 MiB. The variable is not const, so it can
// be changed at run time.
size_t SRVPRV_spillThreshold = size_t(64) << 20;
// A replaceable hook. dequeCommand releases such memory with std::free, so a replacement has to
// return blocks that std::free accepts.
void* (*SRVPRV_malloc)(size_t) = [](size_t size) { return std::malloc(size); };
// Keeps the contract of write: it may take fewer bytes than asked or return -1 with errno set, so
// callers have to check the result.
ssize_t (*SRVPRV_write)(int, const void*, size_t) = [](int fd, const void* bytes, size_t length) {
    return ::write(fd, bytes, length);
};

// The result points to the static buffer and is not the caller's to free. Null means failure with
// the reason pushed, and a later call tries again.
const char* SRVPRV_SpillFolder(const char* routine) {
    std::lock_guard<std::mutex> lock(spillFolderLock);
    if (spillFolder[0] != '\0') return spillFolder;
    const char* base = std::getenv("TMPDIR");
    if (base == nullptr || base[0] == '\0') base = "/tmp";
    char made[PATH_MAX];
    int length = std::snprintf(made, sizeof made, "%s/lookup_desk-spill-XXXXXX", base);
    // If the name does not fit, mkdtemp is not reached and nothing else would set errno. When
    // mkdtemp itself fails, it overwrites this value.
    errno = ENAMETOOLONG;
    // An absolute name, so that a later change of directory does not lose it.
    bool madeIt = length >= 0 && size_t(length) < sizeof made && mkdtemp(made) != nullptr;
    if (!madeIt || realpath(made, spillFolder) == nullptr) {
        // Saved first because the rmdir that follows may change errno.
        int error = errno;
        if (madeIt) rmdir(made);
        // A failed realpath may leave part of a path behind, and the next call would take that for
        // a finished folder.
        spillFolder[0] = '\0';
        SRVPRV_push(SRV_SYSTEM_ERROR, std::strerror(error), routine);
        SRVPRV_push(SRV_FILE_CREATE_FAILED, made, routine);
        return nullptr;
    }
    spillFolderOwner = getpid();
    // Registered once: after this success, later calls return at the check on top.
    std::atexit(removeSpillFolder);
    return spillFolder;
}

CONDITION enqueCommand(const QueuedCommand* entry) {
    static constexpr const char* routine = "enqueCommand";
    // The smart pointer frees the copy on the failure paths. The caller keeps its own entry in
    // either case.
    std::unique_ptr<QueuedCommand, SRVPRV_Free> copy(
        static_cast<QueuedCommand*>(SRVPRV_malloc(sizeof(QueuedCommand))));
    if (copy == nullptr) return SRVPRV_push(SRV_MALLOC_FAILED, int(sizeof(QueuedCommand)), routine);
    *copy = *entry;
    // The assignment also copied the caller's link, which must not lead from this list into
    // another.
    copy->link = LST_Node{};
    bool listed = false;
    {
        std::lock_guard<std::mutex> lock(commandQueueLock);
        if (commandQueue == nullptr) commandQueue = LST_Create();
        if (commandQueue != nullptr) {
            // Inserting after the tail keeps the order of arrival, so dequeCommand finds the
            // oldest match first.
            if (void* tail = LST_Tail(&commandQueue)) LST_SetCurrent(&commandQueue, tail);
            listed = LST_Insert(&commandQueue, copy.get(), LST_AFTER) == LST_NORMAL;
        }
    }
    if (!listed) return SRVPRV_push(SRV_LIST_FAILURE, routine);
    copy.release(); // the queue has it now
    return SRV_NORMAL;
}

// Context 0 and MSG_TYPE_ANY match whatever is queued; DICOM context IDs are odd, so 0 is free for
// this. With a FIND on context 1 and a CANCEL on context 3 queued, asking for context 0 and the
// CANCEL type skips the first and takes the second.
CONDITION dequeCommand(DUL_AssociationHandle association, uint8_t contextID, MSG_Type type,
                       QueuedCommand* entry) {
    std::lock_guard<std::mutex> lock(commandQueueLock);
    // An empty queue and a missing match are ordinary answers, so neither is pushed.
    if (commandQueue == nullptr || LST_Head(&commandQueue) == nullptr)
        return SRV_EMPTY_COMMAND_QUEUE;
    void* head = LST_Head(&commandQueue);
    LST_SetCurrent(&commandQueue, head);
    for (void* item = head; item != nullptr; item = LST_Next(&commandQueue)) {
        auto* queued = static_cast<QueuedCommand*>(item);
        if (queued->association != association) continue;
        if (contextID != 0 && queued->contextID != contextID) continue;
        if (type != MSG_TYPE_ANY && queued->messageType != type) continue;
        *entry = *queued;
        // The walk has left this entry as the list's current one, which is what gets removed. It
        // must be unlinked before it is freed because the link lies inside it. The link copied
        // into the caller's entry means nothing outside the queue.
        LST_Remove(&commandQueue, LST_AFTER);
        std::free(queued);
        return SRV_NORMAL;
    }
    return SRV_NO_MATCHING_COMMAND;
}

CONDITION SRVPRV_SendMessage(DUL_AssociationHandle* association, const DUL_PresentationContext* ctx,
                             const void* message, DCM_Object* dataSet, const char* objectType,
                             const char* routine) {
    CONDITION cond = SRV_NORMAL;
    {
        SRVPRV_Object command;
        if (MSG_BuildCommand(message, command.handle()) != MSG_NORMAL) {
            // A null objectType asks for the bare condition, for callers that report the failure
            // themselves.
            if (objectType == nullptr) return SRV_OBJECT_BUILD_FAILED;
            return SRVPRV_push(SRV_OBJECT_BUILD_FAILED, objectType, routine);
        }
        cond = SRV_SendCommand(association, ctx, command.handle());
    }
    if (cond != SRV_NORMAL || dataSet == nullptr) return cond;
    return SRV_SendDataSet(association, ctx, dataSet, nullptr, nullptr, 0);
}

CONDITION SRVPRV_SendRequest(DUL_AssociationHandle* association, const DUL_PresentationContext* ctx,
                             const void* message, DCM_Object* dataSet, const char* objectType,
                             const char* routine) {
    CONDITION cond = SRVPRV_SendMessage(association, ctx, message, dataSet, objectType, routine);
    // A build failure stays recognisable: SRVPRV_Request takes it to mean that nothing was sent
    // and leaves the association open. Other failures are wrapped, and there it aborts.
    if (cond == SRV_NORMAL || cond == SRV_OBJECT_BUILD_FAILED) return cond;
    return SRVPRV_push(SRV_REQUEST_FAILED, routine);
}

CONDITION SRVPRV_SendCancel(DUL_AssociationHandle* association, const DUL_PresentationContext* ctx,
                            uint16_t messageID, const char* routine) {
    // A cancel has no data set; messageID names the request to be stopped, not the cancel itself.
    MSG_CCancelRq cancel{MSG_TYPE_C_CANCEL_RQ, 0, messageID, MSG_DATASET_NONE};
    return SRVPRV_SendRequest(association, ctx, &cancel, nullptr, "CANCEL Request", routine);
}

// level needs SRVPRV_LEVEL_SIZE + 1 bytes, the last for the terminator. It is emptied first, so a
// failed read does not leave an old value.
CONDITION SRVPRV_GetLevel(DCM_Object* identifier, char* level) {
    DCM_ElementSpec element{SRVPRV_QUERY_LEVEL, DCM_CS, "", 1, SRVPRV_LEVEL_SIZE, level};
    uint32_t length = 0;
    uint32_t offset = 0;
    level[0] = '\0';
    CONDITION cond = DCM_GetElementValue(identifier, &element, &length, &offset);
    if (cond != DCM_NORMAL) return cond;
    level[std::min<size_t>(length, SRVPRV_LEVEL_SIZE)] = '\0';
    size_t end = std::strlen(level);
    // DICOM pads text of odd length with one space, so "STUDY" arrives as "STUDY " and has to lose
    // it to compare equal.
    if (end > 0 && level[end - 1] == ' ') level[end - 1] = '\0';
    return DCM_NORMAL;
}

// The comparison is exact and case-sensitive, so it expects a level already stripped by
// SRVPRV_GetLevel.
bool SRVPRV_KnownLevel(const char* level) {
    for (const char* known : {"PATIENT", "STUDY", "SERIES", "IMAGE"})
        if (std::strcmp(level, known) == 0) return true;
    return false;
}

// False means an unknown status, not a final one; pending is then left as it was.
bool SRVPRV_Pending(uint16_t status, MSG_Type type, bool* pending) {
    MSG_StatusDescription description{};
    if (MSG_StatusLookup(status, type, &description) != MSG_NORMAL) return false;
    *pending = description.category == MSG_STATUS_PENDING;
    return true;
}

void SRVPRV_AbortAssociation(DUL_AssociationHandle* association) {
    int depth = stackDepth();
    DUL_AbortAssociation(association);
    // Pops only what the abort added, so the conditions that explain the failure stay for the
    // caller.
    while (stackDepth() > depth)
        COND_PopCondition(0);
}

bool SRVPRV_CancelArrived(DUL_AssociationHandle* association, const DUL_PresentationContext* ctx,
                          uint16_t messageID) {
    uint16_t command = 0;
    MSG_Type type = MSG_TYPE_ANY;
    void* message = nullptr;
    // A time-out of 0 makes this a poll: without a waiting cancel it returns at once.
    if (SRV_TestForCancel(association, DUL_TIMED, 0, ctx->contextID, &command, &type, &message) !=
        SRV_NORMAL)
        return false;
    // Compared before the message is freed, since the ID lies inside it.
    bool ours = static_cast<const MSG_CCancelRq*>(message)->messageIDRespondedTo == messageID;
    MSG_Free(&message);
    return ours;
}

int SRVPRV_StackDepth() {
    return stackDepth();
}

// Goes with SRVPRV_StackDepth: note the depth, try something, then drop what it pushed. A stack at
// or below depth stays untouched.
void SRVPRV_PopTo(int depth) {
    while (stackDepth() > depth)
        COND_PopCondition(0);
}
