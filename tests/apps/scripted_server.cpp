/*
 * Plays a DICOM server in a forked child process and lets the test read back what the child saw.
 * The constructor picks a port, forks, and waits until the port answers; the child then takes the
 * scripted number of associations one after another and passes each request to the search, move or
 * echo code, which answers from the script. Parent and child share no memory after the fork: what
 * comes back is the child's log file and its exit status. The log lines are therefore a format,
 * parsed by cancels() and finds(), and the log is complete after finish().
 */
#include "apps/scripted_server.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "apps/demo_server/demo_data.h"
#include "cond/condition.h"
#include "srv/srv.h"
#include "support/process.h"

namespace apptest {
namespace {

// What the handlers need for one request. The pointers are borrowed from serveOne(), and ctx is
// null until a context for the request's class has been found.
struct Exchange {
    const ServerScript* script;
    DUL_AssociationHandle* association;
    DUL_PresentationContext* ctx;
};

// The format must take exactly one int. Flushed at once, so the line is in the log even if the
// process is killed next.
void log(const char* format, int value) {
    printf(format, value);
    fflush(stdout);
}

// A C-CANCEL waiting on the context is taken and logged with the ID it names.
bool cancelWaiting(const Exchange& x) {
    uint16_t command = 0;
    MSG_Type type = MSG_TYPE_ANY;
    void* message = nullptr;
    // A time-out of 0 looks without waiting, so the answers keep the pace the script sets.
    CONDITION cond =
        SRV_TestForCancel(x.association, DUL_TIMED, 0, x.ctx->contextID, &command, &type, &message);
    bool cancel = cond == SRV_NORMAL && message != nullptr;
    if (cancel)
        log("C-CANCEL for message ID %d\n",
            static_cast<MSG_CCancelRq*>(message)->messageIDRespondedTo);
    if (message != nullptr) MSG_Free(&message);
    return cancel;
}

// Called before the look for a cancel, so one that arrives during the delay is answered in the
// same round.
void pace(const Exchange& x) {
    if (x.script->delayMilliseconds > 0) usleep(x.script->delayMilliseconds * 1000);
}

// Scripted statuses that are not responses end here.
void actOut(const Exchange& x, uint16_t status) {
    if (status == VANISH) {
        // _exit() closes the socket without an abort or release and does not flush stdio, hence
        // the flush. Status 0 lets finish() count this as a planned end.
        fflush(stdout);
        _exit(0);
    }
    if (status == ABORT) {
        DUL_AbortAssociation(x.association);
        fflush(stdout);
        _exit(0);
    }
    if (status == SILENT) {
        // Says nothing, not even to a cancel, but leaves when the client gives
        // up (its A-ABORT or close), so the client's own wait is what is seen.
        fflush(stdout);
        for (;;) {
            CONDITION cond = DUL_ReadPDVs(x.association, nullptr, DUL_TIMED, 1);
            // Arriving data, such as a cancel, and a time-out keep the loop going; any other
            // condition is taken to mean that the client has gone.
            if (cond != DUL_PDATA_ARRIVED && cond != DUL_READ_TIMEOUT) _exit(0);
            COND_PopCondition(1);
        }
    }
}

// The command goes first and a data set follows only if dataSetType announces one, so data may be
// null with MSG_DATASET_NONE.
template <class Response> bool send(const Exchange& x, Response* response, DCM_Object* data) {
    DCM_Object command = nullptr;
    if (MSG_BuildCommand(response, &command) != MSG_NORMAL) return false;
    bool ok = SRV_SendCommand(x.association, x.ctx, &command) == SRV_NORMAL;
    DCM_CloseObject(&command);
    if (ok && response->dataSetType != MSG_DATASET_NONE)
        ok = SRV_SendDataSet(x.association, x.ctx, data, nullptr, nullptr, 0) == SRV_NORMAL;
    return ok;
}

// "key gggg,eeee " and the value, bytes outside printable ASCII as \xNN.
CONDITION logKey(const DCM_ElementSpec* e, void*) {
    if (DCM_TAG_ELEMENT(e->tag) == 0) return DCM_NORMAL;
    std::string line = "key ";
    char tag[16];
    snprintf(tag, sizeof tag, "%04x,%04x ", DCM_TAG_GROUP(e->tag), DCM_TAG_ELEMENT(e->tag));
    line += tag;
    const auto* v = static_cast<const unsigned char*>(e->value);
    size_t n = e->value != nullptr ? e->length : 0;
    // Drops the blanks or NULs that pad a value to even length: "P1A " is logged as "P1A".
    while (n > 0 && (v[n - 1] == ' ' || v[n - 1] == '\0'))
        --n;
    for (size_t i = 0; i < n; i++) {
        char c[8];
        // The backslash is escaped as well, as \x5c, so that finds() can tell an escape from plain
        // text.
        if (v[i] >= 0x20 && v[i] < 0x7f && v[i] != '\\')
            snprintf(c, sizeof c, "%c", v[i]);
        else
            snprintf(c, sizeof c, "\\x%02x", v[i]);
        line += c;
    }
    printf("%s\n", line.c_str());
    return DCM_NORMAL;
}

// Must run before any response, since the identifier follows the request on the same association.
// Gives "?" if none can be read, and with logKeys writes the key lines that finds() parses, closed
// by "end of keys".
std::string levelOf(const Exchange& x, bool logKeys) {
    DCM_Object identifier = nullptr;
    if (SRV_ReceiveDataSet(x.association, x.ctx, DUL_BLOCKING, 0, "", &identifier) != SRV_NORMAL)
        return "?";
    if (logKeys) {
        DCM_ScanParseObject(&identifier, nullptr, 0, nullptr, 0, logKey, nullptr);
        printf("end of keys\n");
        fflush(stdout);
    }
    char* text = DCM_GetValueText(&identifier, DCM_MAKETAG(0x0008, 0x0052));
    std::string level = text != nullptr ? text : "";
    free(text);
    DCM_CloseObject(&identifier);
    return level;
}

// Sends one response per round until a final one. 0 means the exchange came to its end, 7 that
// sending failed; serveOne() passes the number on towards the exit status.
int serveFind(const Exchange& x, const MSG_CFindRq* request) {
    const std::string level = levelOf(x, true);
    // Gives the reference below something to bind to when the script has no entry for the level;
    // such a search ends with success and no matches.
    static const std::vector<ScriptedResponse> none;
    auto found = x.script->find.find(level);
    const std::vector<ScriptedResponse>& list =
        found != x.script->find.end() ? found->second : none;
    for (size_t i = 0;; i++) {
        pace(x);
        MSG_CFindRsp rsp{};
        rsp.type = MSG_TYPE_C_FIND_RSP;
        rsp.conditionalFields = MSG_K_C_FINDRSP_CLASSUID;
        rsp.messageIDRespondedTo = request->messageID;
        rsp.dataSetType = MSG_DATASET_NONE;
        snprintf(rsp.classUID, sizeof rsp.classUID, "%s", request->classUID);
        // Cleared below only for the two pending statuses, so a cancel, the end of the list or a
        // scripted failure ends the loop.
        bool final = true;
        // What the script makes the server do instead of answering comes first:
        // a silent or vanishing server does not answer a cancel either.
        if (i < list.size()) actOut(x, list[i].status);
        if (cancelWaiting(x)) {
            rsp.status = 0xFE00;
        } else if (i >= list.size()) {
            rsp.status = 0x0000;
        } else {
            const ScriptedResponse& r = list[i];
            rsp.status = r.status;
            final = r.status != 0xFF00 && r.status != 0xFF01;
            if (!r.errorComment.empty()) {
                rsp.conditionalFields |= MSG_K_C_FINDRSP_ERRORCOMMENT;
                snprintf(rsp.errorComment, sizeof rsp.errorComment, "%s", r.errorComment.c_str());
            }
            if (!r.offending.empty()) {
                rsp.conditionalFields |= MSG_K_C_FINDRSP_OFFENDINGELEMENT;
                for (DCM_Tag t : r.offending)
                    if (rsp.offendingElementCount < MSG_OFFENDING_ELEMENTS_MAX)
                        rsp.offendingElements[rsp.offendingElementCount++] = t;
            }
            if (!r.attributes.empty()) {
                DCM_CreateObject(&rsp.identifier, 0);
                demo::setAttributes(&rsp.identifier, r.attributes);
                rsp.dataSetType = MSG_DATASET_PRESENT;
            }
        }
        bool ok = send(x, &rsp, &rsp.identifier);
        if (rsp.identifier != nullptr) DCM_CloseObject(&rsp.identifier);
        if (!ok) return 7;
        if (final) return 0;
    }
}

int serveMove(const Exchange& x, const MSG_CMoveRq* request) {
    // The level is not needed, but the identifier must be taken off the association before the
    // next command can be read.
    levelOf(x, false);
    // The counts last sent, which a cancel repeats: after {0xFF00, 3, 1, 0, 0} it answers 0xFE00
    // with 3 remaining and 1 completed. Before any response they are zero.
    MoveStep last{0x0000, 0, 0, 0, 0};
    for (size_t i = 0;; i++) {
        pace(x);
        MSG_CMoveRsp rsp{};
        rsp.type = MSG_TYPE_C_MOVE_RSP;
        rsp.messageIDRespondedTo = request->messageID;
        rsp.dataSetType = MSG_DATASET_NONE;
        snprintf(rsp.classUID, sizeof rsp.classUID, "%s", request->classUID);
        MoveStep step =
            i < x.script->move.size() ? x.script->move[i] : MoveStep{0x0000, 0, 0, 0, 0};
        actOut(x, step.status);
        if (cancelWaiting(x))
            step = {0xFE00, last.remaining, last.completed, last.failed, last.warning};
        last = step;
        rsp.status = step.status;
        rsp.remainingSubOperations = step.remaining;
        rsp.completedSubOperations = step.completed;
        rsp.failedSubOperations = step.failed;
        rsp.warningSubOperations = step.warning;
        // The remaining count goes with a pending or cancelled status alone; a final success or
        // failure does not carry it.
        rsp.conditionalFields =
            MSG_K_C_MOVE_CLASSUID | MSG_K_C_MOVE_COMPLETED | MSG_K_C_MOVE_FAILED |
            MSG_K_C_MOVE_WARNING |
            (step.status == 0xFF00 || step.status == 0xFE00 ? MSG_K_C_MOVE_REMAINING : 0);
        if (!send(x, &rsp, nullptr)) return 7;
        if (step.status != 0xFF00) return 0;
    }
}

// One association from request to release.
int serveOne(DUL_NetworkHandle* network, const ServerScript& script) {
    DUL_AssociationParameters params;
    DUL_InitParameters(&params);
    params.maxPDU = 16384;
    snprintf(params.acceptorClassUID, sizeof params.acceptorClassUID, "1.2.999.7.2.3.1995.2.11.3");
    snprintf(params.acceptorVersion, sizeof params.acceptorVersion, "SCRIPTED");
    DUL_AssociationHandle association = nullptr;
    // The parent's readiness probe connects and leaves without a request
    // (which the upper layer may report as one without contexts).
    for (int tries = 0;; ++tries) {
        CONDITION cond = DUL_ReceiveAssociationRQ(network, DUL_BLOCKING, &params, &association);
        if (cond == DUL_NORMAL && params.requestedContexts != nullptr) break;
        if (association != nullptr) DUL_DropAssociation(&association);
        COND_PopCondition(1);
        // Three unusable connections are passed over, at tries 0, 1 and 2; a fourth ends with step
        // 3.
        if (tries == 3) return 3;
    }
    for (LST_Node* n = params.requestedContexts->head; n != nullptr; n = n->next) {
        auto* ctx = static_cast<DUL_PresentationContext*>(static_cast<void*>(n));
        bool refused = script.refuseContexts;
        for (const std::string& c : script.refuseClasses)
            refused = refused || c == ctx->abstractSyntax;
        // With rejectRefused the first refused context rejects the whole association; otherwise
        // just that context is refused. The rejection is a planned end and uses up one of the
        // scripted associations.
        if (refused && script.rejectRefused) {
            DUL_RejectItems items{1, 1, 1};
            DUL_RejectAssociationRQ(&association, &items);
            DUL_DropAssociation(&association);
            printf("Association rejected: %s proposed\n", ctx->abstractSyntax);
            return 0;
        }
        if (refused)
            SRV_RejectServiceClass(ctx, 3, &params);
        else
            SRV_AcceptServiceClass(ctx, DUL_ROLE_DEFAULT, &params);
    }
    if (DUL_AcknowledgeAssociationRQ(&association, &params) != DUL_NORMAL) return 4;
    printf("Association from %s\n", params.callingTitle);
    for (;;) {
        uint8_t id = 0;
        MSG_Type type = MSG_TYPE_ANY;
        void* message = nullptr;
        CONDITION cond = SRV_ReceiveCommand(&association, &params, DUL_BLOCKING, 0, &id, nullptr,
                                            &type, &message);
        if (cond == SRV_PEER_REQUESTED_RELEASE) {
            if (script.ignoreRelease) {
                // Until the client gives up and closes.
                while (DUL_WaitForData(&association, 1000) != DUL_NORMAL) {
                }
                DUL_DropAssociation(&association);
                return 0;
            }
            DUL_AcknowledgeRelease(&association);
            DUL_DropAssociation(&association);
            return 0;
        }
        // An abort or a lost connection ends here with step 5, which finish() reports as false.
        if (cond != SRV_NORMAL) return 5;
        Exchange x{&script, &association, nullptr};
        int status = 0;
        if (type == MSG_TYPE_C_FIND_RQ || type == MSG_TYPE_C_MOVE_RQ) {
            const char* sopClass = type == MSG_TYPE_C_FIND_RQ
                                       ? static_cast<MSG_CFindRq*>(message)->classUID
                                       : static_cast<MSG_CMoveRq*>(message)->classUID;
            // May be null when no context fits the class; the request then ends in step 5 below.
            x.ctx = SRVPRV_PresentationContext(&params, sopClass);
            log(type == MSG_TYPE_C_FIND_RQ ? "C-FIND message ID %d\n" : "C-MOVE message ID %d\n",
                type == MSG_TYPE_C_FIND_RQ ? static_cast<MSG_CFindRq*>(message)->messageID
                                           : static_cast<MSG_CMoveRq*>(message)->messageID);
            // Starts an entry in finds(). A move writes this line too and so appears there without
            // keys.
            printf("class %s\n", sopClass);
        }
        if (type == MSG_TYPE_C_ECHO_RQ && script.answerEcho) {
            auto* rq = static_cast<MSG_CEchoRq*>(message);
            x.ctx = SRVPRV_PresentationContext(&params, rq->classUID);
            MSG_CEchoRsp rsp{};
            rsp.type = MSG_TYPE_C_ECHO_RSP;
            rsp.conditionalFields = MSG_K_C_ECHORSP_CLASSUID;
            rsp.messageIDRespondedTo = rq->messageID;
            rsp.dataSetType = MSG_DATASET_NONE;
            snprintf(rsp.classUID, sizeof rsp.classUID, "%s", rq->classUID);
            pace(x);
            log("C-ECHO message ID %d\n", rq->messageID);
            status = x.ctx != nullptr && send(x, &rsp, nullptr) ? 0 : 7;
            MSG_Free(&message);
            if (status != 0) return status;
            continue;
        }
        if (type == MSG_TYPE_C_FIND_RQ && x.ctx != nullptr)
            status = serveFind(x, static_cast<MSG_CFindRq*>(message));
        else if (type == MSG_TYPE_C_MOVE_RQ && x.ctx != nullptr)
            status = serveMove(x, static_cast<MSG_CMoveRq*>(message));
        else if (type == MSG_TYPE_C_CANCEL_RQ)
            log("late C-CANCEL for message ID %d\n",
                static_cast<MSG_CCancelRq*>(message)->messageIDRespondedTo);
        else
            status = 5;
        // Comes after the handlers, since they read the request from this message up to the last
        // response.
        MSG_Free(&message);
        if (status != 0) return status;
    }
}

int serve(int port, const ServerScript& script) {
    DUL_NetworkHandle network = nullptr;
    if (DUL_OpenNetwork(DUL_NETWORK_TCP, DUL_AEACCEPTOR, &port, 30, 0, &network) != DUL_NORMAL)
        return 2;
    for (int i = 0; i < script.associations; i++)
        if (int status = serveOne(&network, script); status != 0) return status;
    return 0;
}

} // namespace

ScriptedServer::ScriptedServer(FindScript script) : ScriptedServer(ServerScript{script, {}}) {}

ScriptedServer::ScriptedServer(ServerScript script) {
    port_ = ldtest::freePort();
    log_ = ldtest::makeTempDir("scripted") + "/server.log";
    // Empties the stdio buffers before the fork, or the child would hold a copy of the pending
    // text and write it a second time.
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        if (freopen(log_.c_str(), "w", stdout) == nullptr || dup2(1, 2) < 0) _exit(7);
        int status = serve(port_, script);
        if (status != 0) {
            fprintf(stderr, "scripted server: step %d failed\n", status);
            COND_DumpConditions();
        }
        // _exit() skips the exit handlers inherited from the test process, and with them the
        // flush.
        fflush(nullptr);
        _exit(status);
    }
    ready_ = pid_ > 0 && ldtest::waitForPort(port_, pid_);
}

// finish() sets pid_ to -1, so a child already waited for is not stopped again.
ScriptedServer::~ScriptedServer() {
    if (pid_ > 0) ldtest::stopProcess(pid_);
}

std::string ScriptedServer::log() const {
    return ldtest::readFile(log_);
}

std::vector<int> ScriptedServer::cancels() const {
    std::vector<int> ids;
    std::istringstream lines(log());
    // A line has to begin with this text, which leaves out the "late C-CANCEL" lines.
    const std::string start = "C-CANCEL for message ID ";
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(start, 0) == 0) ids.push_back(atoi(line.c_str() + start.size()));
    return ids;
}

// Reads the log as blocks: a "class" line opens an entry, key lines fill it, "end of keys" closes
// it.
std::vector<ScriptedServer::Find> ScriptedServer::finds() const {
    std::vector<Find> out;
    std::istringstream lines(log());
    bool inKeys = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("class ", 0) == 0 && line.size() > 6) {
            out.push_back({line.substr(6), {}});
            inKeys = true;
        } else if (line == "end of keys") {
            inKeys = false;
        } else if (inKeys && line.rfind("key ", 0) == 0 && line.size() >= 13) {
            std::string value;
            // The value starts at 14: 4 characters of "key ", 9 of the tag and a blank. A key
            // without a value gives an empty string.
            for (size_t i = 14; i < line.size(); i++) {
                if (line[i] == '\\' && i + 3 < line.size() && line[i + 1] == 'x') {
                    value += static_cast<char>(strtol(line.substr(i + 2, 2).c_str(), nullptr, 16));
                    // Together with the loop's own step this passes the four characters of an
                    // escape such as \x5c.
                    i += 3;
                } else {
                    value += line[i];
                }
            }
            out.back().keys[line.substr(4, 9)] = value;
        }
    }
    return out;
}

bool ScriptedServer::finish() {
    int status = ldtest::waitProcess(pid_);
    pid_ = -1;
    return status == 0;
}

} // namespace apptest
