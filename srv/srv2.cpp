// Commands and data sets in: PDV fragments collected, checked and decoded;
// a cancel can be polled for while an acceptor is answering.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "srv/srvprivate.h"

namespace {

// Reads the next fragment of an object whose first fragment may already
// have been taken; a time-out half way through loses the object.
CONDITION nextFragment(DUL_AssociationHandle* association, const SRVPRV_Wait& wait, bool first,
                       const char* routine, DUL_Pdv* pdv) {
    CONDITION cond = SRVPRV_ReadNextPDV(association, wait, pdv);
    if (cond == SRV_READ_PDV_FAILED || (cond == SRV_READ_TIMEOUT && !first))
        return SRVPRV_push(SRV_RECEIVE_FAILED, routine);
    return cond;
}

CONDITION unexpectedContext(uint8_t contextID, const char* routine) {
    SRVPRV_push(SRV_UNEXPECTED_PC_ID, unsigned(contextID), routine);
    return SRVPRV_push(SRV_RECEIVE_FAILED, routine);
}

// Some decoding failures leave the partial object for the caller to close.
CONDITION importFailed(DCM_Object* object, const char* routine) {
    if (*object != nullptr) DCM_CloseObject(object);
    return SRVPRV_push(SRV_RECEIVE_FAILED, routine);
}

// The command object goes with the parse; the record is the caller's.
CONDITION parseCommand(SRVPRV_Object& object, MSG_Type* type, SRVPRV_Message* message,
                       const char* routine) {
    void* record = nullptr;
    CONDITION cond = MSG_ParseCommand(object.handle(), &record);
    message->reset(record);
    DCM_CloseObject(object.handle());
    if (cond != MSG_NORMAL) {
        message->reset();
        return SRVPRV_push(SRV_PARSE_FAILED, routine);
    }
    *type = static_cast<const MSG_Header*>(record)->type;
    return SRV_NORMAL;
}

bool writeAll(int fd, const unsigned char* bytes, size_t length) {
    while (length > 0) {
        ssize_t written = SRVPRV_write(fd, bytes, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        length -= size_t(written);
    }
    return true;
}

// The first buffer of a data set; it doubles as the fragments come.
constexpr size_t firstBufferSize = 16384;

// Collects a data set's fragments in memory up to SRVPRV_spillThreshold
// bytes; past that, or as soon as they may hold Pixel Data (which an object
// read from memory would leave pointing into our buffer), they go on to a
// spill file that the object deletes when it is closed.
class DataSetReader {
  public:
    // directory null: the process's private spill folder.
    explicit DataSetReader(const char* directory) : directory_(directory) {}
    ~DataSetReader() {
        if (fd_ >= 0) ::close(fd_);
        if (!name_[0] || handedOver_) return;
        ::unlink(name_);
    }
    DataSetReader(const DataSetReader&) = delete;
    DataSetReader& operator=(const DataSetReader&) = delete;

    CONDITION add(const DUL_Pdv& pdv, const char* routine) {
        auto* bytes = static_cast<const unsigned char*>(pdv.data);
        size_t length = pdv.length;
        // A data set in one fragment (as most are) is decoded where the
        // fragment lies, with no buffer of its own; the decode comes before
        // the next read can move those bytes.
        if (pdv.last && used_ == 0 && fd_ < 0 && length <= SRVPRV_spillThreshold &&
            !holdsPixelTag(bytes, bytes + length)) {
            borrowed_ = bytes;
            used_ = length;
            return SRV_NORMAL;
        }
        if (fd_ < 0 && used_ + length > SRVPRV_spillThreshold) {
            CONDITION cond = spill(routine);
            if (cond != SRV_NORMAL) return cond;
        }
        if (fd_ >= 0) return append(bytes, length, routine);
        CONDITION cond = reserve(used_ + length, routine);
        if (cond != SRV_NORMAL) return cond;
        if (length > 0) std::memcpy(buffer_.get() + used_, bytes, length);
        used_ += length;
        return mayHoldPixelData() ? spill(routine) : SRV_NORMAL;
    }

    CONDITION decode(DCM_Object* object, const char* routine) {
        if (fd_ < 0) {
            static unsigned char empty[1];
            const unsigned char* bytes = borrowed_ ? borrowed_ : buffer_ ? buffer_.get() : empty;
            if (DCM_ImportStream(used_ > 0 ? bytes : empty, uint32_t(used_),
                                 DCM_LITTLE_IMPLICIT | DCM_NORMALIZE_TEXT, object) != DCM_NORMAL)
                return importFailed(object, routine);
            return SRV_NORMAL;
        }
        CONDITION cond = flush(routine);
        if (cond != SRV_NORMAL) return cond;
        ::close(fd_);
        fd_ = -1;
        if (DCM_OpenFile(name_, DCM_LITTLE_IMPLICIT | DCM_NORMALIZE_TEXT | DCM_DELETE_ON_CLOSE,
                         object) != DCM_NORMAL)
            return importFailed(object, routine);
        handedOver_ = true;
        return SRV_NORMAL;
    }

  private:
    // Room for size bytes, by doubling; the bytes are not cleared.
    CONDITION reserve(size_t size, const char* routine) {
        if (size <= capacity_) return SRV_NORMAL;
        size_t capacity = std::max(capacity_, firstBufferSize);
        while (capacity < size)
            capacity *= 2;
        std::unique_ptr<unsigned char, SRVPRV_Free> grown(
            static_cast<unsigned char*>(SRVPRV_malloc(capacity)));
        if (grown == nullptr) {
            SRVPRV_push(SRV_MALLOC_FAILED, int(capacity), routine);
            return SRVPRV_push(SRV_RECEIVE_FAILED, routine);
        }
        if (used_ > 0) std::memcpy(grown.get(), buffer_.get(), used_);
        buffer_ = std::move(grown);
        capacity_ = capacity;
        return SRV_NORMAL;
    }

    // Looks at the bytes added since the last look (and the three before,
    // where a tag may have begun).
    bool mayHoldPixelData() {
        const unsigned char* from = buffer_.get() + (scanned_ > 3 ? scanned_ - 3 : 0);
        scanned_ = used_;
        return holdsPixelTag(from, buffer_.get() + used_);
    }

    static bool holdsPixelTag(const unsigned char* from, const unsigned char* to) {
        static constexpr unsigned char tag[] = {0xE0, 0x7F, 0x10, 0x00};
        return std::search(from, to, std::begin(tag), std::end(tag)) != to;
    }

    CONDITION spill(const char* routine) {
        const char* directory = directory_ != nullptr ? directory_ : SRVPRV_SpillFolder(routine);
        if (directory == nullptr ||
            createFile(directory, name_, sizeof name_, &fd_) != SRV_NORMAL) {
            name_[0] = '\0';
            return SRVPRV_push(SRV_RECEIVE_FAILED, routine);
        }
        return flush(routine);
    }

    // Once spilling, the buffer gathers fragments for fewer writes.
    CONDITION append(const unsigned char* bytes, size_t length, const char* routine) {
        if (used_ + length > capacity_) {
            CONDITION cond = flush(routine);
            if (cond != SRV_NORMAL) return cond;
            if (length > capacity_) return write(bytes, length, routine);
        }
        std::memcpy(buffer_.get() + used_, bytes, length);
        used_ += length;
        return SRV_NORMAL;
    }

    CONDITION flush(const char* routine) {
        CONDITION cond = write(buffer_.get(), used_, routine);
        used_ = 0;
        return cond;
    }

    CONDITION write(const unsigned char* bytes, size_t length, const char* routine) {
        if (length == 0 || writeAll(fd_, bytes, length)) return SRV_NORMAL;
        // A full disk says so, not just that the receive failed.
        SRVPRV_push(SRV_SYSTEM_ERROR, std::strerror(errno), routine);
        return SRVPRV_push(SRV_RECEIVE_FAILED, routine);
    }

    const char* directory_;
    const unsigned char* borrowed_ = nullptr; // the one fragment's bytes, not ours
    std::unique_ptr<unsigned char, SRVPRV_Free> buffer_;
    size_t capacity_ = 0;
    size_t used_ = 0;
    size_t scanned_ = 0;
    int fd_ = -1;
    char name_[PATH_MAX] = "";
    bool handedOver_ = false;
};

// One command's bytes, its fragments gathered.
struct CommandBytes {
    unsigned char bytes[SRVPRV_COMMAND_LIMIT];
    size_t used = 0;
};

// Reads the fragments of one command (SRVPRV_COMMAND_LIMIT bytes at most);
// routine names the caller in the texts. After the first fragment the rest
// is awaited with follow.
CONDITION readCommandBytes(DUL_AssociationHandle* association, const SRVPRV_Wait& wait,
                           const SRVPRV_Wait& follow, const char* routine, uint8_t* contextID,
                           CommandBytes& command) {
    for (bool first = true;; first = false) {
        DUL_Pdv pdv{};
        CONDITION cond = nextFragment(association, first ? wait : follow, first, routine, &pdv);
        if (cond != SRV_NORMAL) return cond;
        if (command.used + pdv.length > sizeof command.bytes) {
            SRVPRV_push(SRV_OBJECT_TOO_LARGE, routine);
            return SRVPRV_push(SRV_RECEIVE_FAILED, routine);
        }
        if (first)
            *contextID = pdv.contextID;
        else if (pdv.contextID != *contextID)
            return unexpectedContext(pdv.contextID, routine);
        if (pdv.type == DUL_PDV_DATASET) {
            SRVPRV_push(SRV_PDV_OUT_OF_SEQUENCE, "Command", "Data", int(pdv.contextID), routine);
            return SRVPRV_push(SRV_RECEIVE_FAILED, routine);
        }
        if (pdv.length > 0) std::memcpy(command.bytes + command.used, pdv.data, pdv.length);
        command.used += pdv.length;
        if (pdv.last) return SRV_NORMAL;
    }
}

// Decodes the command's bytes into an object and reads its Command Field.
CONDITION importCommand(const CommandBytes& bytes, const char* routine, SRVPRV_Object& command,
                        uint16_t* commandField) {
    DCM_Object* object = command.handle();
    if (DCM_ImportStream(bytes.bytes, uint32_t(bytes.used), DCM_LITTLE_IMPLICIT, object) !=
        DCM_NORMAL)
        return importFailed(object, routine);
    if (SRVPRV_debug) DCM_DumpElements(object, 0);

    DCM_ElementSpec element{DCM_MAKETAG(0x0000, 0x0100), DCM_US,      "", 1,
                            sizeof *commandField,        commandField};
    uint32_t length = 0;
    uint32_t offset = 0;
    if (DCM_GetElementValue(object, &element, &length, &offset) != DCM_NORMAL)
        return SRVPRV_push(SRV_RECEIVE_FAILED, routine);
    return SRV_NORMAL;
}

// False for a command this layer does not take, or (with params) one the
// SOP class of its context does not.
bool acceptable(const DUL_AssociationParameters* params, uint8_t contextID, uint16_t command) {
    return (params == nullptr || SRV_ValidateCommand(params, contextID, command) == SRV_NORMAL) &&
           SRVPRV_KnownCommand(command);
}

// The command's bytes parsed into its record, checked as acceptable()
// says; *command (unless null) gets the Command Field once it is read, and
// traced says whether tracing announces it. The usual command is read
// straight from its bytes; anything else, and every command while tracing
// (which dumps the object), goes through a command object, with the same
// conditions.
CONDITION decodeCommand(const CommandBytes& bytes, const DUL_AssociationParameters* params,
                        uint8_t contextID, const char* routine, bool traced, uint16_t* command,
                        MSG_Type* messageType, SRVPRV_Message* message) {
    uint16_t value = 0;
    void* record = nullptr;
    const CONDITION direct =
        SRVPRV_debug ? MSG_UNUSUAL_COMMAND
                     : MSG_ParseCommandBytes(bytes.bytes, uint32_t(bytes.used), &value, &record);
    if (direct == MSG_NORMAL) {
        message->reset(record);
        if (command != nullptr) *command = value;
        if (!acceptable(params, contextID, value)) {
            message->reset();
            return SRVPRV_push(SRV_UNSUPPORTED_COMMAND, unsigned(value), routine);
        }
        *messageType = static_cast<const MSG_Header*>(record)->type;
        return SRV_NORMAL;
    }
    // A record that could not be had is asked for again on the object's
    // path, which reports its failure in its own order.
    if (direct == MSG_MALLOC_FAILED) COND_PopCondition(0);
    SRVPRV_Object object;
    CONDITION cond = importCommand(bytes, routine, object, &value);
    if (cond != SRV_NORMAL) return cond;
    if (command != nullptr) *command = value;
    if (traced && SRVPRV_debug) std::printf("Command received: %04x\n", value);
    if (!acceptable(params, contextID, value))
        return SRVPRV_push(SRV_UNSUPPORTED_COMMAND, unsigned(value), routine);
    return parseCommand(object, messageType, message, routine);
}

// One command, checked against the SOP class of its context when params is
// given.
CONDITION receiveCommand(DUL_AssociationHandle* association,
                         const DUL_AssociationParameters* params, const SRVPRV_Wait& wait,
                         uint8_t* contextID, uint16_t* command, MSG_Type* messageType,
                         void** message) {
    static constexpr const char* routine = "SRV_ReceiveCommand";
    *contextID = 0;
    if (SRVPRV_debug) std::printf("Beginning to read a COMMAND PDV\n");
    CommandBytes bytes;
    CONDITION cond = readCommandBytes(association, wait, wait, routine, contextID, bytes);
    if (cond != SRV_NORMAL) return cond;
    SRVPRV_Message parsed;
    cond = decodeCommand(bytes, params, *contextID, routine, true, command, messageType, &parsed);
    *message = parsed.release();
    return cond;
}

} // namespace

CONDITION SRV_ReceiveCommand(DUL_AssociationHandle* association,
                             const DUL_AssociationParameters* params, DUL_BLOCKOPTIONS mode,
                             int timeout, uint8_t* contextID, uint16_t* command,
                             MSG_Type* messageType, void** message) {
    // A command that arrived while a cancel was polled for comes first.
    QueuedCommand entry{};
    if (association != nullptr && *association != nullptr &&
        dequeCommand(*association, 0, MSG_TYPE_ANY, &entry) == SRV_NORMAL) {
        *contextID = entry.contextID;
        if (command != nullptr) *command = entry.command;
        if (SRV_ValidateCommand(params, entry.contextID, entry.command) != SRV_NORMAL) {
            SRVPRV_FreeMessage(&entry.message);
            return SRVPRV_push(SRV_UNSUPPORTED_COMMAND, unsigned(entry.command),
                               "SRV_ReceiveCommand");
        }
        *messageType = entry.messageType;
        *message = entry.message;
        return SRV_NORMAL;
    }
    return receiveCommand(association, params, SRVPRV_Wait{mode, timeout}, contextID, command,
                          messageType, message);
}

CONDITION SRVPRV_ReadCommand(DUL_AssociationHandle* association, const SRVPRV_Wait& wait,
                             uint8_t* contextID, uint16_t* command, MSG_Type* messageType,
                             void** message) {
    return receiveCommand(association, nullptr, wait, contextID, command, messageType, message);
}

CONDITION SRV_ReceiveDataSet(DUL_AssociationHandle* association,
                             const DUL_PresentationContext* /*ctx*/, DUL_BLOCKOPTIONS mode,
                             int timeout, const char* directory, DCM_Object* dataSet) {
    return SRVPRV_ReadDataSet(association, SRVPRV_Wait{mode, timeout}, directory, dataSet);
}

CONDITION SRVPRV_ReadDataSet(DUL_AssociationHandle* association, const SRVPRV_Wait& wait,
                             const char* directory, DCM_Object* dataSet, bool* complete) {
    static constexpr const char* routine = "SRV_ReceiveDataSet";
    if (complete != nullptr) *complete = false;
    if (directory != nullptr && directory[0] == '\0') directory = nullptr;
    DataSetReader reader(directory);
    uint8_t contextID = 0;
    // A fragment that cannot be kept fails the data set, but the rest is
    // still read so that the next command is read from its start.
    CONDITION kept = SRV_NORMAL;
    for (bool first = true;; first = false) {
        DUL_Pdv pdv{};
        CONDITION cond = nextFragment(association, wait, first, routine, &pdv);
        if (cond != SRV_NORMAL) return cond;
        if (first)
            contextID = pdv.contextID;
        else if (pdv.contextID != contextID)
            return unexpectedContext(pdv.contextID, routine);
        if (pdv.type == DUL_PDV_COMMAND) {
            SRVPRV_push(SRV_UNEXPECTED_PDV_TYPE, int(pdv.type), routine);
            return SRVPRV_push(SRV_RECEIVE_FAILED, routine);
        }
        if (kept == SRV_NORMAL) kept = reader.add(pdv, routine);
        if (pdv.last) break;
    }
    if (complete != nullptr) *complete = true;
    if (kept != SRV_NORMAL) return kept;
    CONDITION cond = reader.decode(dataSet, routine);
    if (cond != SRV_NORMAL) return cond;
    if (SRVPRV_debug) DCM_DumpElements(dataSet, 0);
    return SRV_NORMAL;
}

CONDITION SRV_TestForCancel(DUL_AssociationHandle* association, DUL_BLOCKOPTIONS mode, int timeout,
                            uint8_t contextID, uint16_t* command, MSG_Type* messageType,
                            void** message) {
    static constexpr const char* routine = "SRV_ReceiveCommand";
    QueuedCommand entry{};
    if (association != nullptr &&
        dequeCommand(*association, contextID, MSG_TYPE_C_CANCEL_RQ, &entry) == SRV_NORMAL) {
        *command = entry.command;
        *messageType = entry.messageType;
        *message = entry.message;
        return SRV_NORMAL;
    }
    // Once a command has begun, its remaining fragments are waited for.
    uint8_t arrivedOn = 0;
    CommandBytes bytes;
    CONDITION cond = readCommandBytes(association, SRVPRV_Wait{mode, timeout},
                                      SRVPRV_Wait{DUL_TIMED, -1}, routine, &arrivedOn, bytes);
    if (cond != SRV_NORMAL) return cond;
    uint16_t value = 0;
    MSG_Type type = MSG_TYPE_ANY;
    SRVPRV_Message parsed;
    cond = decodeCommand(bytes, nullptr, arrivedOn, routine, false, &value, &type, &parsed);
    if (cond != SRV_NORMAL) return cond;
    if (value == MSG_CMD_C_CANCEL_RQ) {
        *command = value;
        *messageType = type;
        *message = parsed.release();
        return SRV_NORMAL;
    }
    QueuedCommand later{{}, *association, arrivedOn, value, type, parsed.get()};
    if (enqueCommand(&later) != SRV_NORMAL) return SRVPRV_push(SRV_RECEIVE_FAILED, routine);
    parsed.release(); // the queue has it now
    return SRV_NO_MATCHING_COMMAND;
}
