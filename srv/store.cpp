// C-STORE on either side of an association. The requestor streams the data
// set from its file; the acceptor streams it into one, so neither holds a
// large instance in memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "srv/requestor.h"
#include "srv/store.h"

namespace {

// Sends one instance as a C-STORE request and answers one that arrives, in two halves that share
// little beyond the service layer's helpers. The sending half opens a Source, picks an accepted
// context for its class and syntax, sends the command, then pushes the data set through a
// PdvWriter, raw or re-encoded, and waits for the response. The receiving half writes the incoming
// fragments behind a fresh meta header into an InstanceFile, decodes that file, shows it to a
// callback and sends the resulting status. Once a command has gone out, the fragments must follow
// to the last one; a break in between ends in an abort rather than a plain return.
constexpr const char* requestRoutine = "SRV_CStoreRequest";
constexpr const char* responseRoutine = "SRV_CStoreResponse";
// Data set bytes handed to the upper layer at a time, which cuts them into
// PDUs of the peer's size.
constexpr uint32_t sendChunk = 128 * 1024;

// ---------------------------------------------------------------------------
// Requestor

struct FileCloser {
    // -1 stands for no descriptor, so a Source built around an object closes nothing. A copy would
    // close the same descriptor twice, which is why Source is passed by reference or pointer.
    int fd = -1;
    ~FileCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// The instance to send: a part-10 file with its meta header read, or an object.
struct Source {
    // A set object marks the in-memory case: file and size then stay unused, and of meta just the
    // transfer syntax is filled in.
    FileCloser file;
    off_t size = 0;
    SRVPRV_FileMeta meta{};
    DCM_Object object = nullptr; // the caller's
};

CONDITION fileFailure(const char* name, const char* why, const char* routine = requestRoutine) {
    return SRVPRV_push(SRV_FILE_READ_FAILED, name, why, routine);
}

// Fills the whole buffer or returns false; a short read goes on from where it stopped. End of file
// before length bytes counts as failure, and so does a read error. pread leaves the descriptor's
// own offset alone, so callers name the position each time.
bool readFully(int fd, off_t at, uint8_t* bytes, size_t length) {
    while (length > 0) {
        ssize_t n = ::pread(fd, bytes, length, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        at += n;
        length -= size_t(n);
    }
    return true;
}

// Fills source from the file when a name is given, even if the request also has a data set; the
// object is the fallback. The descriptor is stored in source at once, so an error return further
// down leaves the closing to the Source's destructor.
CONDITION openSource(MSG_CStoreRq* request, Source* source, const char* routine = requestRoutine) {
    if (request->fileName == nullptr || request->fileName[0] == '\0') {
        if (request->dataSet == nullptr)
            return SRVPRV_push(SRV_ILLEGAL_PARAMETER, "fileName", "STORE Request", requestRoutine);
        source->object = request->dataSet;
        // An object has no encoding of its own yet. Labelling it Implicit VR Little Endian makes
        // chooseContext prefer a context in that syntax but still accept another uncompressed one.
        std::snprintf(source->meta.transferSyntax, sizeof source->meta.transferSyntax, "%s",
                      SRV_IMPLICIT_LITTLE);
        return SRV_NORMAL;
    }
    const char* name = request->fileName;
    source->file.fd = ::open(name, O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (source->file.fd < 0 || ::fstat(source->file.fd, &st) != 0)
        return fileFailure(name, std::strerror(errno), routine);
    // The size taken here later marks the end of the data set, so the source has to be something
    // with a fixed length, not a pipe or a directory.
    if (!S_ISREG(st.st_mode)) return fileFailure(name, "not a regular file", routine);
    source->size = st.st_size;
    // Meta headers are small: a first look at 4 KB, the whole limit only
    // when it does not end there.
    const char* why = "";
    bool parsed = false;
    // A 3000-byte file is read whole in the first pass and the loop ends there, parsed or not. A 1
    // MB file gets 4096 bytes first and a second, larger look just when the parser ran out of
    // header.
    for (size_t look : {size_t(4096), SRVPRV_META_LIMIT}) {
        size_t head = size_t(std::min<off_t>(st.st_size, off_t(look)));
        std::vector<uint8_t> bytes(head);
        if (!readFully(source->file.fd, 0, bytes.data(), head))
            return fileFailure(name, "cannot read its start", routine);
        bool whole = off_t(head) == st.st_size;
        parsed = SRVPRV_ParseMeta(bytes, whole, &source->meta, &why);
        // The retry hangs on the exact wording of the parser's reason. If that text changes in
        // SRVPRV_ParseMeta without changing here, files with a header beyond 4 KB are refused
        // after the first look.
        if (parsed || whole || std::strcmp(why, "meta header too long") != 0) break;
    }
    if (!parsed) return fileFailure(name, why, routine);
    // Guarantees at least one data set byte, which sendRaw relies on: with none its loop would not
    // run and no fragment marked last would go out.
    if (off_t(source->meta.dataSetOffset) >= st.st_size)
        return fileFailure(name, "no data set after the meta header", routine);
    return SRV_NORMAL;
}

// The accepted context for the class: one in the source's own syntax, else,
// when the source is uncompressed, one in another uncompressed syntax.
DUL_PresentationContext* chooseContext(const DUL_AssociationParameters* params,
                                       const char* classUID, const char* syntax,
                                       bool* anyForClass) {
    // Remembers the first convertible context while the search goes on for an exact match. With an
    // Explicit Little source and accepted contexts Implicit then Explicit Little, the Implicit one
    // is noted but the Explicit one is returned. A JPEG source gets an exact match or null.
    // anyForClass lets the caller tell a class that was not negotiated from a syntax that does not
    // fit.
    DUL_PresentationContext* converted = nullptr;
    *anyForClass = false;
    for (LST_Node* n = params->acceptedContexts ? params->acceptedContexts->head : nullptr;
         n != nullptr; n = n->next) {
        auto* ctx = static_cast<DUL_PresentationContext*>(static_cast<void*>(n));
        if (ctx->result != DUL_PRESENTATION_ACCEPT ||
            std::strcmp(ctx->abstractSyntax, classUID) != 0)
            continue;
        *anyForClass = true;
        if (std::strcmp(ctx->acceptedTransferSyntax, syntax) == 0) return ctx;
        if (converted == nullptr && SRV_IsUncompressedSyntax(syntax) &&
            SRV_IsUncompressedSyntax(ctx->acceptedTransferSyntax))
            converted = ctx;
    }
    return converted;
}

// Anything but the two explicit syntaxes falls through to implicit. That holds because
// chooseContext pairs a conversion with uncompressed contexts, so a compressed syntax does not get
// here.
uint32_t encodingOf(const char* syntax) {
    if (std::strcmp(syntax, SRV_EXPLICIT_LITTLE) == 0) return DCM_LITTLE_EXPLICIT;
    if (std::strcmp(syntax, SRV_EXPLICIT_BIG) == 0) return DCM_BIG_EXPLICIT;
    return DCM_LITTLE_IMPLICIT;
}

// Data set PDVs out, with progress and the thread's stop check between them.
class PdvWriter {
  public:
    PdvWriter(DUL_AssociationHandle* association, const DUL_PresentationContext* ctx,
              uint32_t total, SRV_ProgressCallback progress, void* progressCtx)
        : association_(association), total_(total), progress_(progress), progressCtx_(progressCtx) {
        pdv_.contextID = ctx->contextID;
        pdv_.type = DUL_PDV_DATASET;
    }
    // Sends one piece and then reports progress. The stop check comes first, so a stop leaves the
    // piece unsent; a failed write skips the progress call. The flags keep the two endings apart
    // for a caller that sees the result through DCM_ExportStream.
    CONDITION write(const void* bytes, uint32_t length, bool last) {
        if (SRVPRV_Exchange::stopRequested()) {
            stopped_ = true;
            return SRV_OPERATION_CANCELLED;
        }
        pdv_.data = const_cast<void*>(bytes);
        pdv_.length = length;
        pdv_.last = last ? 1 : 0;
        DUL_PdvList list{1, &pdv_};
        bool sent = DUL_WritePDVs(association_, &list) == DUL_NORMAL;
        sent_ += length;
        // A progress callback can end the transfer: a result whose severity is not 1 is treated
        // like a failed write, although the piece itself has already been sent.
        if (!sent ||
            (progress_ != nullptr && COND_Severity(progress_(sent_, total_, progressCtx_)) != 1)) {
            failed_ = true;
            return SRVPRV_push(SRV_SEND_FAILED, "DATA SET", requestRoutine);
        }
        return SRV_NORMAL;
    }
    bool stopped() const { return stopped_; }
    bool failed() const { return failed_; }
    // Adapter for DCM_ExportStream, which hands the writer back as ctx. A stop and a failure both
    // come out as SRV_SEND_FAILED here, so sendConverted asks stopped() and failed() for the real
    // cause.
    static CONDITION output(void* buffer, uint32_t length, int last, void* ctx) {
        auto* writer = static_cast<PdvWriter*>(ctx);
        return writer->write(buffer, length, last != 0) == SRV_NORMAL ? DCM_NORMAL
                                                                      : SRV_SEND_FAILED;
    }

  private:
    DUL_AssociationHandle* association_;
    uint32_t total_;
    SRV_ProgressCallback progress_;
    void* progressCtx_;
    DUL_Pdv pdv_{};
    uint32_t sent_ = 0;
    bool stopped_ = false;
    bool failed_ = false;
};

// As many whole PDUs of the peer's size as fit in a send chunk.
uint32_t chunkFor(DUL_AssociationHandle* association) {
    int32_t limit = 0;
    if (DUL_AssociationParameter(association, DUL_K_MAX_PDU_XMIT, DUL_K_TYPE_INT, &limit,
                                 sizeof limit) != DUL_NORMAL) {
        // The failed query has a usable fallback, so its condition is taken off the stack instead
        // of being left for the caller to find.
        COND_PopCondition(0);
        return sendChunk;
    }
    // A limit of 6 or less leaves no room for data after the PDV header, and subtracting from it
    // would give zero or wrap around; zero would then be divided by below. Larger limits than a
    // send chunk need no rounding.
    if (limit <= 6 || uint32_t(limit) > sendChunk) return sendChunk;
    uint32_t fragment = uint32_t(limit) - 6; // PDV item length and header
    // Rounds down to whole fragments so that a chunk does not end in a small leftover PDU. For a
    // limit of 16384 the fragment is 16378 bytes, 8 of them fit in 131072, and the chunk becomes
    // 131024.
    return fragment * (sendChunk / fragment);
}

// The file's data set bytes as they are.
CONDITION sendRaw(const Source& source, PdvWriter& writer, uint32_t chunk) {
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[chunk]);
    if (buffer == nullptr) return SRVPRV_push(SRV_MALLOC_FAILED, int(chunk), requestRoutine);
    off_t at = off_t(source.meta.dataSetOffset);
    // The last flag goes with the piece that reaches the file's end. With 300000 bytes and a chunk
    // of 131024 the pieces are 131024, 131024 and 37952, and the third is marked last.
    while (at < source.size) {
        size_t length = size_t(std::min<off_t>(source.size - at, chunk));
        // The size was taken when the file was opened, so a file that shrinks during the transfer
        // shows up here as a short read. The peer is then left in mid data set, and the caller
        // aborts.
        if (!readFully(source.file.fd, at, buffer.get(), length)) {
            SRVPRV_push(SRV_SYSTEM_ERROR, "the file ended early", requestRoutine);
            return SRVPRV_push(SRV_SEND_FAILED, "DATA SET", requestRoutine);
        }
        at += off_t(length);
        CONDITION cond = writer.write(buffer.get(), uint32_t(length), at >= source.size);
        if (cond != SRV_NORMAL) return cond;
    }
    return SRV_NORMAL;
}

// The data set encoded anew in the context's syntax; Pixel Data is still
// read from the file piece by piece.
CONDITION sendConverted(const MSG_CStoreRq* request, const Source& source,
                        const DUL_PresentationContext* ctx, PdvWriter& writer, uint32_t chunk) {
    // Two origins share one path: the caller's object is used as it is, while a file is decoded
    // here into opened. Just opened is closed at the end, since the other object still belongs to
    // the caller.
    DCM_Object object = source.object;
    DCM_Object opened = nullptr;
    if (object == nullptr) {
        if (DCM_OpenFile(request->fileName,
                         DCM_PART10_FILE | DCM_LITTLE_EXPLICIT | DCM_ACCEPT_STREAM_VR,
                         &opened) != DCM_NORMAL)
            return fileFailure(request->fileName, "cannot be decoded");
        // The meta group belongs to the file, not to the data set.
        if (DCM_HasGroup(&opened, 0x0002)) DCM_RemoveGroup(&opened, 0x0002);
        object = opened;
    }
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[chunk]);
    CONDITION cond = SRV_NORMAL;
    // Taken before the export so that a stop can remove what DCM_ExportStream pushed about its
    // interrupted output and return a clean cancellation.
    int depth = SRVPRV_StackDepth();
    if (buffer == nullptr) {
        cond = SRVPRV_push(SRV_MALLOC_FAILED, int(chunk), requestRoutine);
    } else if (DCM_ExportStream(&object, encodingOf(ctx->acceptedTransferSyntax), buffer.get(),
                                chunk, PdvWriter::output, &writer) != DCM_NORMAL) {
        if (writer.stopped()) {
            SRVPRV_PopTo(depth); // a stop is no fault
            cond = SRV_OPERATION_CANCELLED;
        } else {
            // When the writer failed it has already pushed its own condition, so pushing again is
            // left to the case where the encoder itself broke down.
            cond = writer.failed() ? SRV_SEND_FAILED
                                   : SRVPRV_push(SRV_SEND_FAILED, "DATA SET", requestRoutine);
        }
    }
    if (opened != nullptr) DCM_CloseObject(&opened);
    return cond;
}

// A request without a data set that the peer sends while a store waits for
// its response (a C-CANCEL of the C-GET the store serves) is kept for the
// acceptor's loop.
CONDITION keepRequest(void* association, SRVPRV_Exchange&, uint8_t contextID, uint16_t command,
                      MSG_Type type, void** message) {
    // Returning here leaves the message untouched and still owned by whoever called. A cancel
    // without a data set is the one command that can be set aside, because nothing more has to be
    // read for it.
    if (type != MSG_TYPE_C_CANCEL_RQ ||
        static_cast<const MSG_CCancelRq*>(*message)->dataSetType != MSG_DATASET_NONE)
        return SRV_UNEXPECTED_COMMAND;
    // On success the queue takes over the parsed message, and clearing the caller's pointer
    // prevents a second free. The association and context ID are stored with it because
    // dequeCommand selects entries by them.
    QueuedCommand entry{
        {}, *static_cast<DUL_AssociationHandle*>(association), contextID, command, type, *message};
    if (enqueCommand(&entry) != SRV_NORMAL) {
        SRVPRV_FreeMessage(message);
        return SRVPRV_push(SRV_REQUEST_FAILED, requestRoutine);
    }
    *message = nullptr;
    return SRV_NORMAL;
}

// Runs before a file is opened or a byte is sent, so a refusal here leaves the association as it
// was.
CONDITION checkStoreRequest(MSG_CStoreRq* request) {
    if (request == nullptr)
        return SRVPRV_push(SRV_ILLEGAL_PARAMETER, "request", "STORE Request", requestRoutine);
    if (request->type != MSG_TYPE_C_STORE_RQ)
        return SRVPRV_push(SRV_ILLEGAL_PARAMETER, "type", "STORE Request", requestRoutine);
    if (request->dataSetType == MSG_DATASET_NONE)
        return SRVPRV_push(SRV_ILLEGAL_PARAMETER, "dataSetType", "STORE Request", requestRoutine);
    return SRV_NORMAL;
}

// Fills in an empty UID and leaves one set by the caller alone, even when the file says otherwise.
// The request record is changed, and the command built later carries the result.
void takeUID(char* field, const char* fromFile) {
    if (field[0] == '\0') std::snprintf(field, MSG_UID_SIZE, "%s", fromFile);
}

} // namespace

// SRV_NORMAL means that the peer answered, not that it stored the instance: the verdict is the
// status in response, which is not examined here. A caller that passes a null response gives up
// that information. With an in-memory data set the caller must fill in classUID and instanceUID,
// since there is no meta header to take them from.
CONDITION SRV_CStoreRequest(DUL_AssociationHandle* association, DUL_AssociationParameters* params,
                            MSG_CStoreRq* request, MSG_CStoreRsp* response,
                            SRV_ProgressCallback progress, void* progressCtx) {
    CONDITION cond = checkStoreRequest(request);
    if (cond != SRV_NORMAL) return cond;
    Source source;
    if ((cond = openSource(request, &source)) != SRV_NORMAL) return cond;
    if (source.object == nullptr) {
        takeUID(request->classUID, source.meta.classUID);
        takeUID(request->instanceUID, source.meta.instanceUID);
    }
    bool anyForClass = false;
    DUL_PresentationContext* ctx =
        chooseContext(params, request->classUID, source.meta.transferSyntax, &anyForClass);
    // Two different faults: the class has no accepted context, or it has one whose syntax the
    // source cannot be sent in.
    if (!anyForClass) return SRVPRV_push(SRV_NO_SERVICE_IN_ASSOCIATION, request->classUID);
    if (ctx == nullptr)
        return SRVPRV_push(SRV_UNSUPPORTED_TRANSFER_SYNTAX, source.meta.transferSyntax,
                           request->classUID, requestRoutine);
    // Last point at which a stop costs nothing. No command has been sent, so the association
    // remains usable and no abort is needed.
    if (SRVPRV_Exchange::stopRequested()) return SRV_OPERATION_CANCELLED;

    SRVPRV_Exchange x(association, ctx, request->messageID, "C-STORE", requestRoutine, false);
    // Hooks keepRequest into the exchange, with the association as its context argument, so that a
    // cancel crossing this store is queued rather than mistaken for the response.
    SRVPRV_Interleaved kept{keepRequest, association};
    x.interleave(&kept);
    DCM_Object command = nullptr;
    // A build failure returns without an abort, as the peer has not seen anything of this request
    // yet.
    if (MSG_BuildCommand(request, &command) != MSG_NORMAL) {
        if (command != nullptr) DCM_CloseObject(&command);
        return SRVPRV_push(SRV_OBJECT_BUILD_FAILED, "STORE Request", requestRoutine);
    }
    cond = SRVPRV_SendCommand(association, ctx, &command);
    DCM_CloseObject(&command);
    if (cond != SRV_NORMAL) return x.abort(SRVPRV_push(SRV_REQUEST_FAILED, requestRoutine));

    // A data set cut off half way leaves the peer reading: only an abort ends it.
    uint32_t total = source.object != nullptr
                         ? 0
                         : uint32_t(std::min<off_t>(source.size - off_t(source.meta.dataSetOffset),
                                                    off_t(UINT32_MAX)));
    // total serves the progress callback and nothing else; sending does not depend on it. For a
    // file it is the byte count after the meta header, capped at the largest 32-bit value.
    if (source.object != nullptr) DCM_GetObjectSize(&source.object, &total);
    PdvWriter writer(association, ctx, total, progress, progressCtx);
    uint32_t chunk = chunkFor(association);
    // Raw copying needs a file already in the context's syntax. An object goes through the encoder
    // even when its label equals that syntax, because there are no encoded bytes to copy.
    bool raw = source.object == nullptr &&
               std::strcmp(ctx->acceptedTransferSyntax, source.meta.transferSyntax) == 0;
    cond =
        raw ? sendRaw(source, writer, chunk) : sendConverted(request, source, ctx, writer, chunk);
    // A stop in mid data set still needs the abort, but keeps its own condition instead of being
    // reported as a failed request.
    if (cond == SRV_OPERATION_CANCELLED) return x.abort(cond);
    if (cond != SRV_NORMAL) return x.abort(SRVPRV_push(SRV_REQUEST_FAILED, requestRoutine));

    MSG_CStoreRsp* rsp = nullptr;
    if ((cond = x.receiveResponse(MSG_TYPE_C_STORE_RSP, &rsp)) != SRV_NORMAL) return x.abort(cond);
    // SRVPRV_FreeMessage takes a void**, hence this second pointer to the same record. rsp dangles
    // once message is freed, so the dump and the copy come first.
    void* message = rsp;
    x.expectMore(false);
    // A store answer has no data set; one that comes anyway is read past.
    if (rsp->dataSetType != MSG_DATASET_NONE) {
        DCM_Object dataSet = nullptr;
        if ((cond = x.receiveDataSet(nullptr, &dataSet)) != SRV_NORMAL) {
            SRVPRV_FreeMessage(&message);
            return x.abort(cond);
        }
        DCM_CloseObject(&dataSet);
    }
    if (SRVPRV_debug) MSG_DumpMessage(rsp, stdout);
    if (response != nullptr) *response = *rsp;
    SRVPRV_FreeMessage(&message);
    return SRV_NORMAL;
}

// Proposes a context for the file's class, led by the file's own syntax. An acceptor that goes by
// the proposer's order then picks that one if it can, and SRV_CStoreRequest sends the bytes
// unconverted. Two files with the same class and syntax share one context, because
// SRV_RequestServiceClassIn skips a pair it already finds.
CONDITION SRV_RequestStorageForFile(const char* fileName, int proposedRole,
                                    DUL_AssociationParameters* params) {
    MSG_CStoreRq probe{};
    probe.fileName = const_cast<char*>(fileName);
    Source source;
    CONDITION cond = openSource(&probe, &source, "SRV_RequestStorageForFile");
    if (cond != SRV_NORMAL) return cond;
    const char* syntax = source.meta.transferSyntax;
    // Its own syntax first, then those it can be converted to.
    const char* syntaxes[4] = {syntax, nullptr, nullptr, nullptr};
    // The array holds the file's syntax, the two other uncompressed ones and the closing null. For
    // Explicit Big that gives Explicit Big, Explicit Little, Implicit Little, null. A compressed
    // file is offered in its own syntax alone. A longer SRV_UNCOMPRESSED_SYNTAXES needs a larger
    // array.
    if (SRV_IsUncompressedSyntax(syntax)) {
        int n = 1;
        for (const char* const* other = SRV_UNCOMPRESSED_SYNTAXES; *other != nullptr; ++other)
            if (std::strcmp(*other, syntax) != 0) syntaxes[n++] = *other;
    }
    return SRV_RequestServiceClassIn(source.meta.classUID, proposedRole, syntaxes, params);
}

// ---------------------------------------------------------------------------
// Acceptor

namespace {

// Names that are taken (left by an earlier process with our ID) are
// skipped, up to this many times.
constexpr int createAttempts = 100;
// Shared by the threads of the process; the atomic increment gives simultaneous receives different
// numbers and so different file names.
std::atomic<unsigned> instanceCounter{0};

// A failure or refusal status of a store response.
bool fails(uint16_t status) {
    // A status missing from the table counts as not failing. SRVPRV_ReceiveInstance then replaces
    // it when the callback reports an error, so the peer does not get an unknown code for a failed
    // store.
    MSG_StatusDescription description{};
    if (MSG_StatusLookup(status, MSG_TYPE_C_STORE_RSP, &description) != MSG_NORMAL) {
        COND_PopCondition(0);
        return false;
    }
    return description.category == MSG_STATUS_FAILURE || description.category == MSG_STATUS_REFUSED;
}

// The file a received instance goes to; removed unless it was handed over.
class InstanceFile {
  public:
    // Covers the early returns too: a half-received instance disappears when the object goes out
    // of scope. An empty name means that no file was made.
    ~InstanceFile() {
        close();
        if (name_[0] != '\0' && !kept_) ::unlink(name_);
    }
    // A new hidden file in the folder (none given: the process's private
    // one), readable by the owner only; false with errno set.
    bool create(const char* directory, const char* routine) {
        if (directory == nullptr || directory[0] == '\0') {
            // A missing spill folder is answered to the peer as a status, so its conditions are
            // dropped. errno is carried across the clean-up because the caller turns it into the
            // error comment.
            int depth = SRVPRV_StackDepth();
            directory = SRVPRV_SpillFolder(routine);
            int error = errno;
            SRVPRV_PopTo(depth);
            errno = error;
            if (directory == nullptr) return false;
        }
        for (int attempt = 0; attempt < createAttempts; attempt++) {
            // A process with ID 4711 tries /data/.incoming.4711.1 first and moves on to .2 if that
            // name is taken, since the counter advances with each attempt.
            int length = std::snprintf(name_, sizeof name_, "%s/.incoming.%d.%u", directory,
                                       int(::getpid()), ++instanceCounter);
            // A cut name would point somewhere else in the tree.
            if (length < 0 || size_t(length) >= sizeof name_) {
                errno = ENAMETOOLONG;
                break;
            }
            // O_EXCL together with O_CREAT makes open fail on a name that exists, a link included,
            // so another file is not overwritten.
            fd_ = ::open(name_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd_ >= 0) return true;
            if (errno != EEXIST) break;
        }
        int error = errno;
        // The name must be cleared on failure. After EEXIST it belongs to somebody else's file,
        // which the destructor would otherwise unlink.
        name_[0] = '\0';
        errno = error;
        return false;
    }
    bool write(const void* bytes, size_t length) {
        auto* p = static_cast<const uint8_t*>(bytes);
        while (length > 0) {
            ssize_t n = SRVPRV_write(fd_, p, length);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // A write of zero bytes sets no errno, so one is supplied for the caller's
                // strerror text.
                if (n == 0) errno = ENOSPC;
                return false;
            }
            p += n;
            length -= size_t(n);
        }
        return true;
    }
    // Resets the descriptor before reporting, so the destructor's second call does nothing. The
    // result matters, as a delayed write error may surface no earlier than at close.
    bool close() {
        if (fd_ < 0) return true;
        int result = ::close(fd_);
        fd_ = -1;
        return result == 0;
    }
    char* name() { return name_; }
    void keep() { kept_ = true; }

  private:
    int fd_ = -1;
    char name_[PATH_MAX] = "";
    bool kept_ = false;
};

// What went wrong with an instance that is answered, not stored.
struct Refusal {
    uint16_t status = MSG_DIMSE_SUCCESS;
    char comment[MSG_COMMENT_SIZE] = "";
    void set(uint16_t code, const char* text, const char* reason = nullptr) {
        if (status != MSG_DIMSE_SUCCESS) return; // the first cause is the one told
        status = code;
        std::snprintf(comment, sizeof comment, "%s%s%s", text, reason ? ": " : "",
                      reason ? reason : "");
    }
};

void prepareResponse(const MSG_CStoreRq* request, MSG_CStoreRsp* response) {
    response->type = MSG_TYPE_C_STORE_RSP;
    response->messageIDRespondedTo = request->messageID;
    response->dataSetType = MSG_DATASET_NONE;
    response->status = MSG_DIMSE_SUCCESS;
    response->conditionalFields = MSG_K_C_STORERSP_CLASSUID | MSG_K_C_STORERSP_INSTANCEUID;
    std::snprintf(response->classUID, sizeof response->classUID, "%s", request->classUID);
    std::snprintf(response->instanceUID, sizeof response->instanceUID, "%s", request->instanceUID);
    response->errorComment[0] = '\0';
}

// Ends a receive that cannot be answered. A timeout or a broken or out-of-step stream aborts the
// association; other conditions are passed over without an abort. Either way the caller gets
// SRV_RESPONSE_FAILED with the cause beneath it on the stack.
CONDITION brokenOff(DUL_AssociationHandle* association, CONDITION cond, const char* routine) {
    if (cond == SRV_READ_TIMEOUT) {
        SRVPRV_push(SRV_RESPONSE_TIMEOUT, "C-STORE data set", SRV_ResponseTimeout(), routine);
        SRVPRV_AbortAssociation(association);
    } else if (cond == SRV_RECEIVE_FAILED || cond == SRV_READ_PDV_FAILED ||
               cond == SRV_UNEXPECTED_PC_ID) {
        SRVPRV_AbortAssociation(association);
    }
    return SRVPRV_push(SRV_RESPONSE_FAILED, routine);
}

// Reads the data set's fragments to the last; those that can be written go
// to the file (when there is one). bytes counts what arrived.
CONDITION receiveFragments(DUL_AssociationHandle* association, const DUL_PresentationContext* ctx,
                           const SRVPRV_Wait& wait, InstanceFile* file, Refusal* refusal,
                           uint64_t* bytes, const char* routine) {
    for (;;) {
        DUL_Pdv pdv{};
        CONDITION cond = SRVPRV_ReadNextPDV(association, wait, &pdv);
        if (cond != SRV_NORMAL) return brokenOff(association, cond, routine);
        if (pdv.type != DUL_PDV_DATASET) {
            SRVPRV_push(SRV_UNEXPECTED_PDV_TYPE, int(pdv.type), routine);
            // Passed as SRV_RECEIVE_FAILED to make brokenOff abort: with a foreign fragment in the
            // stream, the end of this data set can no longer be found.
            return brokenOff(association, SRV_RECEIVE_FAILED, routine);
        }
        if (pdv.contextID != ctx->contextID) {
            SRVPRV_push(SRV_UNEXPECTED_PC_ID, unsigned(pdv.contextID), routine);
            return brokenOff(association, SRV_RECEIVE_FAILED, routine);
        }
        // After a first write failure, or a refusal decided earlier, the fragments are still read
        // but dropped. Stopping early would leave them in the stream, and the peer could not be
        // given its status.
        if (file != nullptr && refusal->status == MSG_DIMSE_SUCCESS &&
            !file->write(pdv.data, pdv.length))
            refusal->set(MSG_DIMSE_OUT_OF_RESOURCES, "Instance not written", std::strerror(errno));
        *bytes += pdv.length;
        if (pdv.last) return SRV_NORMAL;
    }
}

CONDITION sendResponse(DUL_AssociationHandle* association, const DUL_PresentationContext* ctx,
                       const MSG_CStoreRsp* response, const char* routine) {
    if (SRVPRV_debug) MSG_DumpMessage(response, stdout);
    DCM_Object command = nullptr;
    CONDITION cond = MSG_BuildCommand(response, &command) == MSG_NORMAL
                         ? SRVPRV_SendCommand(association, ctx, &command)
                         : SRV_OBJECT_BUILD_FAILED;
    if (command != nullptr) DCM_CloseObject(&command);
    if (cond != SRV_NORMAL) return SRVPRV_push(SRV_RESPONSE_FAILED, routine);
    return SRV_NORMAL;
}

} // namespace

// Turns local trouble into a status for the peer and returns a failure when the association breaks
// or the response cannot be sent. A refusal other than success skips the file and the callback,
// yet the data set is still read off. The request stays the caller's to free.
CONDITION SRVPRV_ReceiveInstance(DUL_AssociationHandle* association, DUL_PresentationContext* ctx,
                                 MSG_CStoreRq* request, MSG_CStoreRsp* response,
                                 const SRVPRV_Wait& wait, const char* directory,
                                 SRV_CStoreCallback callback, void* callbackCtx, uint16_t refusal,
                                 const char* refusalComment, const char* routine) {
    prepareResponse(request, response);
    Refusal refused;
    if (refusal != MSG_DIMSE_SUCCESS) refused.set(refusal, refusalComment);
    // Answered failures leave nothing on the stack: the peer is told.
    int depth = SRVPRV_StackDepth();
    InstanceFile file;
    if (request->dataSetType == MSG_DATASET_NONE) {
        refused.set(MSG_DIMSE_UNABLE_TO_PROCESS, "C-STORE request without a data set");
    } else {
        if (refused.status == MSG_DIMSE_SUCCESS) {
            if (!file.create(directory, routine)) {
                refused.set(MSG_DIMSE_OUT_OF_RESOURCES, "Cannot create a file",
                            std::strerror(errno));
            } else {
                // The network delivers a bare data set. Putting a meta header with the request's
                // UIDs and the context's syntax in front makes the result a part-10 file that
                // DCM_OpenFile can read below.
                std::vector<uint8_t> meta = SRVPRV_MetaHeader(
                    request->classUID, request->instanceUID, ctx->acceptedTransferSyntax);
                if (!file.write(meta.data(), meta.size()))
                    refused.set(MSG_DIMSE_OUT_OF_RESOURCES, "Instance not written",
                                std::strerror(errno));
            }
        }
        uint64_t bytes = 0;
        CONDITION cond = receiveFragments(association, ctx, wait, &file, &refused, &bytes, routine);
        // No response is sent after a broken transfer; the partial file goes with the
        // InstanceFile.
        if (cond != SRV_NORMAL) return cond;
        if (!file.close())
            refused.set(MSG_DIMSE_OUT_OF_RESOURCES, "Instance not written", std::strerror(errno));
        // Counts arrived bytes rather than written ones, and set() keeps an earlier cause, so a
        // full disk is not reported as an empty data set.
        if (bytes == 0) refused.set(MSG_DIMSE_UNABLE_TO_PROCESS, "Empty data set");
    }
    DCM_Object object = nullptr;
    if (refused.status == MSG_DIMSE_SUCCESS &&
        DCM_OpenFile(file.name(), DCM_PART10_FILE | DCM_LITTLE_EXPLICIT | DCM_ACCEPT_STREAM_VR,
                     &object) != DCM_NORMAL) {
        if (object != nullptr) DCM_CloseObject(&object);
        refused.set(MSG_DIMSE_UNABLE_TO_PROCESS, "Data set cannot be decoded");
    }
    SRVPRV_PopTo(depth);

    if (refused.status != MSG_DIMSE_SUCCESS) {
        response->status = refused.status;
        std::snprintf(response->errorComment, sizeof response->errorComment, "%s", refused.comment);
        response->conditionalFields |= MSG_K_C_STORERSP_ERRORCOMMENT;
    } else {
        if (SRVPRV_debug) DCM_DumpElements(&object, 0);
        // The callback claims what it wants by clearing the pointer: a null fileName keeps the
        // file on disk, a null dataSet leaves the object open for it. The name points into this
        // function's InstanceFile, so a callback that keeps the file must copy the path first.
        request->fileName = file.name();
        request->dataSet = object;
        CONDITION reply = callback(request, response, callbackCtx);
        if (request->fileName == nullptr) file.keep();
        if (request->dataSet != nullptr) DCM_CloseObject(&request->dataSet);
        request->fileName = nullptr;
        // An error from the callback must not go out as success. If it returns a failure but
        // leaves the status at 0, the peer gets "Instance not stored"; a failure or refusal status
        // it set itself stands, with its own comment.
        if (reply != SRV_NORMAL && !fails(response->status)) {
            response->status = MSG_DIMSE_UNABLE_TO_PROCESS;
            std::snprintf(response->errorComment, sizeof response->errorComment, "%s",
                          "Instance not stored");
            response->conditionalFields |= MSG_K_C_STORERSP_ERRORCOMMENT;
        }
    }
    response->dataSetType = MSG_DATASET_NONE;
    return sendResponse(association, ctx, response, routine);
}

// Takes over the request: whichever way this returns, a request that was passed in has been freed,
// so the callback has to claim the file or data set while it runs.
CONDITION SRV_CStoreResponse(DUL_AssociationHandle* association, DUL_PresentationContext* ctx,
                             MSG_CStoreRq** request, MSG_CStoreRsp* response,
                             SRV_CStoreCallback callback, void* callbackCtx,
                             const char* directory) {
    if (request == nullptr || *request == nullptr || response == nullptr || ctx == nullptr) {
        if (request != nullptr && *request != nullptr) MSG_Free(request);
        const char* missing = response == nullptr ? "response" : ctx == nullptr ? "ctx" : "request";
        return SRVPRV_push(SRV_ILLEGAL_PARAMETER, missing, "STORE Request", responseRoutine);
    }
    if (callback == nullptr || response->type != MSG_TYPE_C_STORE_RSP) {
        MSG_Free(request);
        if (callback == nullptr) return SRVPRV_push(SRV_NO_CALLBACK, responseRoutine);
        return SRVPRV_push(SRV_ILLEGAL_PARAMETER, "type", "STORE Request", responseRoutine);
    }
    if (SRVPRV_debug) MSG_DumpMessage(*request, stdout);
    // The request's own pointer fields are ours to fill.
    (*request)->fileName = nullptr;
    (*request)->dataSet = nullptr;
    CONDITION cond = SRVPRV_ReceiveInstance(
        association, ctx, *request, response, SRVPRV_Wait{DUL_TIMED, SRV_ResponseTimeout()},
        directory, callback, callbackCtx, MSG_DIMSE_SUCCESS, nullptr, responseRoutine);
    MSG_Free(request);
    return cond;
}
