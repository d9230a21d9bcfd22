/*
 * Runs one study retrieve from opening the network to the final status line. runStudyRetrieve
 * proposes the storage classes and the retrieve models, opens the association and hands it to
 * exchange, which picks C-GET or C-MOVE, sends the request and releases; ended then turns the last
 * status and the counts into an outcome. A Retrieval on the running thread's stack is the state
 * the callbacks share through their void context, so it has to outlive the request. Failure texts
 * are built from the condition stack, which is why it is copied into the Run before a dump.
 */
#include "apps/lookup_desk/receiver/retrieve_run.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "apps/common/requestor.h"
#include "apps/lookup_desk/query_run_private.h"
#include "apps/lookup_desk/receiver/receiver.h"
#include "apps/lookup_desk/receiver/store_path.h"

namespace {

// The GET models under Patient Root and Study Root; their MOVE counterparts come from ldpeer.
// Which pair member is tried first depends on RetrieveOptions::studyRoot.
constexpr const char* PATIENT_GET = "1.2.840.10008.5.1.4.1.2.1.3";
constexpr const char* STUDY_GET = "1.2.840.10008.5.1.4.1.2.2.3";
constexpr DCM_Tag QUERY_LEVEL = DCM_MAKETAG(0x0008, 0x0052);
constexpr DCM_Tag STUDY_UID = DCM_MAKETAG(0x0020, 0x000D);

// Image classes that get a context in the compressed syntaxes too: those a
// PACS most often keeps compressed. Every storage class has a context with
// the uncompressed syntaxes (explicit first) and one with implicit alone,
// so that a server sends what it keeps in implicit as it is; the limit of
// 128 contexts leaves room for compressed ones for these only.
constexpr const char* COMPRESSED_CLASSES[] = {
    "1.2.840.10008.5.1.4.1.1.2",     // CT
    "1.2.840.10008.5.1.4.1.1.2.1",   // enhanced CT
    "1.2.840.10008.5.1.4.1.1.4",     // MR
    "1.2.840.10008.5.1.4.1.1.4.1",   // enhanced MR
    "1.2.840.10008.5.1.4.1.1.1",     // CR
    "1.2.840.10008.5.1.4.1.1.1.1",   // DX for presentation
    "1.2.840.10008.5.1.4.1.1.1.1.1", // DX for processing
    "1.2.840.10008.5.1.4.1.1.1.2",   // mammography for presentation
    "1.2.840.10008.5.1.4.1.1.6.1",   // US
    "1.2.840.10008.5.1.4.1.1.3.1",   // US multi-frame
    "1.2.840.10008.5.1.4.1.1.7",     // secondary capture
    "1.2.840.10008.5.1.4.1.1.12.1",  // XA
    "1.2.840.10008.5.1.4.1.1.20",    // NM
    "1.2.840.10008.5.1.4.1.1.128",   // PET
    nullptr,
};
constexpr const char* IMPLICIT_ONLY[] = {"1.2.840.10008.1.2", nullptr};

// The conditions of the running retrieve's opening, kept before the
// console report dumps (and so empties) the stack.
thread_local ldrun::Run* opening = nullptr;

// The pointer is set while runStudyRetrieve is inside requestor.open; at any other time this just
// dumps.
void keepAndDump() {
    if (opening != nullptr) opening->openConditions = ldrun::runConditions();
    COND_DumpConditions();
}

// These callbacks get no context argument, so they reach the current Run through the thread-local
// pointer. A rejection is told from the reject fields that runStudyRetrieve copies out of the
// parameters, not from the condition stack.
const ldpeer::OpenReport REPORT{
    ldpeer::kConsoleReport.accepted,
    [](const DUL_AssociationParameters& p) {
        ldpeer::kConsoleReport.rejected(p);
        COND_PopCondition(0); // told in our words instead
    },
    [](const char*) { keepAndDump(); },
    [](CONDITION) { keepAndDump(); },
};

// Shared by the stop check and the response and instance callbacks. It holds options by reference,
// so the caller's options must live until the retrieve has ended; events may be null, and then
// there is neither progress nor a stop.
struct Retrieval {
    QueryEvents* events;
    const RetrieveOptions& options;
    RetrieveReport report;
    MoveProgress progress;
    // Tells counts of zero that a response gave from counts that no response has filled in yet.
    bool progressSeen = false;
    bool stopAsked = false;
    std::string firstRefusal{}; // why we refused the first instance we refused
};

// Latches: once stopRequested has answered true, later calls return 1 without asking again. ended
// reads the same flag, so a stop is reported as one even if the server's last status says
// something else.
int stopCheck(void* ctx) {
    auto* r = static_cast<Retrieval*>(ctx);
    if (!r->stopAsked && r->events != nullptr && r->events->stopRequested()) r->stopAsked = true;
    return r->stopAsked ? 1 : 0;
}

// Replaces the counts instead of adding to them, because a response carries running totals. The
// count fields are optional: a final response with 12 completed and no remaining field gives
// remaining 0 with its bit clear in present, so a reader can tell an absent count from a real
// zero.
void noteProgress(Retrieval* r, const MSG_CMoveRsp& rsp) {
    MoveProgress& m = r->progress;
    m.status = rsp.status;
    m.present = rsp.conditionalFields & (MSG_K_C_MOVE_REMAINING | MSG_K_C_MOVE_COMPLETED |
                                         MSG_K_C_MOVE_FAILED | MSG_K_C_MOVE_WARNING);
    m.remaining = (m.present & MSG_K_C_MOVE_REMAINING) ? rsp.remainingSubOperations : 0;
    m.completed = (m.present & MSG_K_C_MOVE_COMPLETED) ? rsp.completedSubOperations : 0;
    m.failed = (m.present & MSG_K_C_MOVE_FAILED) ? rsp.failedSubOperations : 0;
    m.warning = (m.present & MSG_K_C_MOVE_WARNING) ? rsp.warningSubOperations : 0;
    r->progressSeen = true;
}

// Common to both services. It hands on a full snapshot of the counts and returns SRV_NORMAL
// whatever the status says; judging the final status is left to ended.
CONDITION onResponse(void*, MSG_CMoveRsp* rsp, int, const char*, const char*, void* ctx) {
    auto* r = static_cast<Retrieval*>(ctx);
    noteProgress(r, *rsp);
    if (r->events != nullptr) r->events->moveProgressed(r->progress);
    return SRV_NORMAL;
}

// The C-GET response pointer is passed on as a C-MOVE one without a cast, so both services share
// one way of counting.
CONDITION onGetResponse(MSG_CGetRq* rq, MSG_CGetRsp* rsp, int count, const char* sopClass,
                        const char* level, void* ctx) {
    return onResponse(rq, rsp, count, sopClass, level, ctx);
}

CONDITION onMoveResponse(MSG_CMoveRq* rq, MSG_CMoveRsp* rsp, int count, const char* sopClass,
                         const char* level, void* ctx) {
    return onResponse(rq, rsp, count, sopClass, level, ctx);
}

// Takes each instance that a C-GET brings on the same association. It returns SRV_NORMAL after a
// refusal too: what went wrong with one instance is tallied here and told in the final text. A
// C-MOVE does not pass through here, so its stored, duplicate and refused tallies stay 0.
CONDITION onInstance(MSG_CStoreRq* rq, MSG_CStoreRsp* rsp, void* ctx) {
    auto* r = static_cast<Retrieval*>(ctx);
    receiver::Stored s = receiver::storeInstance(r->options.folder, rq, rsp);
    if (s.kind == receiver::Stored::Kind::stored) r->report.stored++;
    if (s.kind == receiver::Stored::Kind::duplicate) r->report.duplicates++;
    // The old value of the counter is tested, so the comment is kept for the first refusal (0
    // before, 1 after) and later ones just count.
    if (s.kind == receiver::Stored::Kind::refused && r->report.refused++ == 0)
        r->firstRefusal = s.comment;
    // The first instance stored or found already there names the study's folder:
    // "/in/P1/1.2/1.3.dcm" gives "/in/P1/1.2".
    if (s.kind != receiver::Stored::Kind::refused && r->report.folder.empty())
        r->report.folder = s.path.substr(0, s.path.rfind('/'));
    return SRV_NORMAL;
}

bool accepted(const ldpeer::Requestor& requestor, const char* sopClass) {
    return requestor.context(sopClass) != nullptr;
}

// Storage contexts the server accepted, so that it can send us instances.
int storageContexts(ldpeer::Requestor& requestor) {
    // Counts contexts, not classes: a class accepted both with the explicit and with the implicit
    // proposal counts twice. exchange just asks whether the number is above zero.
    int n = 0;
    const LST_List* list = requestor.params()->acceptedContexts;
    for (LST_Node* node = list != nullptr ? list->head : nullptr; node != nullptr;
         node = node->next) {
        const auto* ctx = static_cast<const DUL_PresentationContext*>(static_cast<void*>(node));
        // The retrieve models' own contexts are in the same negotiation, so the class is checked
        // as well as the result; an accepted C-GET context alone gives the server nothing to send
        // instances with.
        if (ctx->result == DUL_PRESENTATION_ACCEPT && SRV_IsStorageClass(ctx->abstractSyntax)) n++;
    }
    return n;
}

// A study-level identifier: the Part's move keys under Patient Root, the
// study alone under Study Root.
DCM_Object identifierFor(const char* sopClass, const PatientRecord& patient,
                         const StudyRecord& study) {
    DCM_Object identifier = nullptr;
    DCM_CreateObject(&identifier, 0);
    // The accepted class decides the form, not options.studyRoot, because the server may have
    // taken just the model that was not preferred. The caller owns the returned object and closes
    // it.
    if (std::strcmp(sopClass, PATIENT_GET) == 0 ||
        std::strcmp(sopClass, ldpeer::kPatientRootMove) == 0) {
        buildMoveIdentifier(&patient, &study, &identifier);
    } else {
        char level[] = "STUDY";
        char uid[LD_TEXT_SIZE];
        std::snprintf(uid, sizeof uid, "%s", study.studyInstanceUID);
        DCM_ElementSpec e[] = {{QUERY_LEVEL, DCM_CS, "", 1, uint32_t(std::strlen(level)), level},
                               {STUDY_UID, DCM_UI, "", 1, uint32_t(std::strlen(uid)), uid}};
        for (DCM_ElementSpec& element : e)
            DCM_AddElement(&identifier, &element);
    }
    return identifier;
}

std::string counts(const MoveProgress& m) {
    return groupedCount(m.completed) + " completed, " + groupedCount(m.failed) + " failed, " +
           countOf(m.warning, "warning", "warnings");
}

// A status the table does not know gives -1, which ended treats as a plain failure. The failed
// lookup leaves a condition on the stack, popped here so that it does not turn up in a later
// report.
int32_t categoryOf(uint16_t status) {
    MSG_StatusDescription d;
    if (MSG_StatusLookup(status, MSG_TYPE_C_MOVE_RSP, &d) != MSG_NORMAL) {
        COND_PopCondition(0);
        return -1;
    }
    return d.category;
}

// Leaves opened as it is; exchange sets it to 1 afterwards, since its failures happen on an
// association that was accepted.
OperationOutcome failed(const std::string& text) {
    OperationOutcome o;
    o.outcomeClass = OutcomeClass::Failure;
    o.statusLine = text;
    return o;
}

// Installs the stop check for the thread and takes it away again.
class StopScope {
  public:
    explicit StopScope(Retrieval* r) { SRV_SetStopCheck(stopCheck, r); }
    // Without this, a later operation on the same thread would call stopCheck with a pointer to a
    // Retrieval that no longer exists.
    ~StopScope() { SRV_SetStopCheck(nullptr, nullptr); }
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;
};

// Valid once exchange has chosen a method: None would read as a C-MOVE here.
std::string methodText(const Retrieval& r) {
    return r.report.method == RetrieveMethod::Get ? "by C-GET"
                                                  : "by C-MOVE to " + r.options.moveDestination;
}

// Why neither service can be used on the association.
std::string noServiceText(ldpeer::Requestor& requestor, const RetrieveOptions& options,
                          const char* const gets[2], const char* const moves[2]) {
    // Called when exchange found nothing to use, which narrows the causes: an accepted C-GET means
    // that no storage context was accepted, and an accepted C-MOVE means that moveDestination is
    // empty.
    const bool get = accepted(requestor, gets[0]) || accepted(requestor, gets[1]);
    const bool move = accepted(requestor, moves[0]) || accepted(requestor, moves[1]);
    if (move && options.moveDestination.empty())
        return get ? "The server accepted C-GET but none of the storage classes it would send "
                     "with, and C-MOVE needs the receiver: turn it on to retrieve by C-MOVE"
                   : "The server does not offer C-GET, and C-MOVE needs the receiver: turn it "
                     "on to retrieve by C-MOVE";
    if (get) return "The server accepted C-GET but none of the storage classes it would send with";
    return "The server accepted the association but neither C-GET nor C-MOVE (Patient or Study "
           "Root)";
}

// Where the study's instances are, or would be.
std::string studyFolder(const Retrieval& r, const PatientRecord& patient,
                        const StudyRecord& study) {
    // Looks for the most certain answer first: the folder a C-GET instance really went to, then
    // the one the receiver knows for this study, then the path built by the naming rules. With
    // folder "/in", patient ID "A/7" and study 1.2.3 the last gives "/in/A%2F7/1.2.3", even if
    // nothing has arrived there.
    const std::string uid = receiver::uidName(study.studyInstanceUID);
    if (!r.report.folder.empty()) return r.report.folder;
    if (r.report.method == RetrieveMethod::Move && r.options.receiver != nullptr)
        if (std::string f = r.options.receiver->folderOfStudy(uid); !f.empty()) return f;
    return r.options.folder + "/" + receiver::patientFolderName(patient.patientID) + "/" + uid;
}

// The order of the cases matters: a failed exchange first, then a stop, then success or warning,
// then a cancel by the server, then the remaining statuses. last is null when no final response
// came.
OperationOutcome ended(Retrieval& r, ldrun::Run& run, CONDITION cond, const MSG_CMoveRsp* last,
                       const PatientRecord& patient, const StudyRecord& study) {
    // Set before any return, so the caller's report names a folder for a failed or stopped
    // retrieve too.
    r.report.folder = studyFolder(r, patient, study);
    const std::string where = " in " + r.report.folder;
    run.stopAsked = r.stopAsked;
    run.move = r.progress;
    run.moveSeen = r.progressSeen;
    // The words come from the conditions exchange saved in run. The folder is added when at least
    // one instance was completed, as otherwise there may be nothing to look at.
    if (cond != SRV_NORMAL && cond != SRV_OPERATION_CANCELLED) {
        OperationOutcome o = ldrun::outcomeOf(run, nullptr, nullptr, 0, 1, true, nullptr);
        if (r.progress.completed > 0) o.statusLine += where;
        return o;
    }
    OperationOutcome o;
    o.opened = 1;
    o.move = r.progress;
    o.hasFinalStatus = last != nullptr;
    o.finalStatus = last != nullptr ? last->status : 0;
    const MoveProgress& m = r.progress;
    const int32_t category = last != nullptr ? categoryOf(last->status) : -1;
    // Tested before the status, so a stop that crosses the server's last response still counts as
    // Stopped. With 40 completed and 60 remaining the line gives both, the latter as "not sent"; a
    // remaining count of 0 or an absent one leaves that part out.
    if (r.stopAsked || cond == SRV_OPERATION_CANCELLED) {
        o.outcomeClass = OutcomeClass::Stopped;
        o.statusLine = "Retrieve stopped: " + counts(m) +
                       (m.remaining > 0 ? ", " + groupedCount(m.remaining) + " not sent" : "") +
                       where;
        return o;
    }
    // The outcome class keeps its default here unless instances failed. A warning status with 9
    // completed and 1 failed therefore reads "Retrieved" with its counts, sets the warning flag
    // and still ends as Failure.
    if (category == MSG_STATUS_SUCCESS || category == MSG_STATUS_WARNING) {
        o.statusLine = "Retrieved " + methodText(r) + ": " + counts(m) + where;
        if (r.report.duplicates > 0)
            o.statusLine += " (" + groupedCount(r.report.duplicates) + " already there)";
        if (category == MSG_STATUS_WARNING)
            o.statusLine += "; " + ldrun::statusText(last->status, MSG_TYPE_C_MOVE_RSP, "");
        // The server counts what we refused as failed; say why.
        if (r.report.refused > 0)
            o.statusLine += "; " + countOf(r.report.refused, "instance", "instances") +
                            " refused here (" + r.firstRefusal + ")";
        o.warning = m.warning > 0 || category == MSG_STATUS_WARNING;
        if (m.failed > 0) o.outcomeClass = OutcomeClass::Failure;
        return o;
    }
    o.outcomeClass = OutcomeClass::Failure;
    // Reached when the server cancelled without our having asked, as our own stop has returned
    // above.
    if (category == MSG_STATUS_CANCEL) {
        o.statusLine = "The server cancelled the retrieve: " + counts(m) + where;
        return o;
    }
    // The error comment is used just when the response's bit says it was sent.
    const bool comment = last != nullptr && (last->conditionalFields & MSG_K_C_MOVE_ERRORCOMMENT);
    o.statusLine = "Retrieve " + methodText(r) + " failed: " +
                   (last != nullptr ? ldrun::statusText(last->status, MSG_TYPE_C_MOVE_RSP,
                                                        comment ? last->errorComment : "")
                                    : std::string("no final response")) +
                   "; " + counts(m);
    // The usual set-up mistake with C-MOVE: the server looks the destination title up in its own
    // table of addresses. The port can be named when a receiver was given.
    if (last != nullptr && last->status == MSG_DIMSE_MOVE_DESTINATION_UNKNOWN &&
        r.report.method == RetrieveMethod::Move) {
        o.statusLine += "; the server must know " + r.options.moveDestination +
                        " as a destination at this machine's address";
        if (r.options.receiver != nullptr)
            o.statusLine += ", port " + std::to_string(r.options.receiver->port());
    }
    return o;
}

// The retrieve on an accepted association, which it releases.
OperationOutcome exchange(ldpeer::Requestor& requestor, ldrun::Run& run, Retrieval& r,
                          const PatientRecord& patient, const StudyRecord& study,
                          const char* const gets[2], const char* const moves[2]) {
    // C-GET goes first and needs an accepted storage context; index 0 is the preferred root. If a
    // server accepts nothing but Study Root C-MOVE while Patient Root is preferred, both gets and
    // moves[0] fail and moves[1] is taken. With an empty moveDestination the C-MOVE models are not
    // tried, even when accepted.
    const char* sopClass = nullptr;
    if (storageContexts(requestor) > 0)
        for (int i = 0; i < 2 && sopClass == nullptr; i++)
            if (accepted(requestor, gets[i])) {
                sopClass = gets[i];
                r.report.method = RetrieveMethod::Get;
            }
    if (!r.options.moveDestination.empty())
        for (int i = 0; i < 2 && sopClass == nullptr; i++)
            if (accepted(requestor, moves[i])) {
                sopClass = moves[i];
                r.report.method = RetrieveMethod::Move;
            }
    if (sopClass == nullptr) {
        OperationOutcome o = failed(noServiceText(requestor, r.options, gets, moves));
        o.opened = 1;
        requestor.release();
        return o;
    }
    std::string why;
    // Runs after the choice, so a command line starts its receiver just when a C-MOVE will really
    // go out. On false the association is released with no request sent.
    if (r.report.method == RetrieveMethod::Move && r.options.beforeMove &&
        !r.options.beforeMove(&why)) {
        OperationOutcome o = failed(why);
        o.opened = 1;
        requestor.release();
        return o;
    }
    DCM_Object identifier = identifierFor(sopClass, patient, study);
    MSG_CMoveRsp last{}; // its type stays 0 until a response arrives
    CONDITION cond = SRV_NORMAL;
    {
        // The stop check is in force for the request alone; it is gone before the release and the
        // final report.
        StopScope stop(&r);
        if (r.report.method == RetrieveMethod::Get) {
            MSG_CGetRq rq{};
            rq.type = MSG_TYPE_C_GET_RQ;
            rq.messageID = SRV_MessageIDOut();
            rq.dataSetType = MSG_DATASET_PRESENT;
            std::snprintf(rq.classUID, sizeof rq.classUID, "%s", sopClass);
            rq.identifier = identifier;
            // Responses and instances arrive interleaved on this one association, hence two
            // callbacks with the same Retrieval.
            cond = SRV_CGetRequest(requestor.association(), requestor.params(), &rq, &last,
                                   onGetResponse, &r, onInstance, &r, r.options.folder.c_str());
        } else {
            MSG_CMoveRq rq =
                ldpeer::moveRequest(sopClass, r.options.moveDestination.c_str(), identifier);
            cond = SRV_CMoveRequest(requestor.association(), requestor.params(), &rq, &last,
                                    onMoveResponse, &r, "");
        }
    }
    // Tells a real final response from the zeroed structure, whose status 0 would otherwise read
    // as success.
    const bool haveLast = last.type == MSG_TYPE_C_GET_RSP || last.type == MSG_TYPE_C_MOVE_RSP;
    // After a cancel the later responses no longer reach the callback.
    if (haveLast) noteProgress(&r, last);
    // A cancel is an expected end, so it is not recorded as a failed exchange. For the rest the
    // conditions are copied first, because the dump empties the stack that ended's text depends
    // on.
    if (cond != SRV_NORMAL && cond != SRV_OPERATION_CANCELLED) {
        run.exchangeFailed = true;
        run.failedExchange = "retrieve";
        run.exchangeCondition = cond;
        run.exchangeConditions = ldrun::runConditions();
        COND_DumpConditions();
    }
    if (haveLast) MSG_DumpMessage(&last, stdout);
    DCM_CloseObject(&identifier);
    requestor.release();
    return ended(r, run, cond, haveLast ? &last : nullptr, patient, study);
}

} // namespace

OperationOutcome runStudyRetrieve(const ServerSettings& server, const PatientRecord& patient,
                                  const StudyRecord& study, const RetrieveOptions& options,
                                  QueryEvents* events, RetrieveReport* reportOut) {
    Retrieval r{events, options, {}, {}};
    ldrun::Run run; // for the opening's and the exchange's plain words
    run.server = server;
    const std::string address = std::string(server.host) + ":" + server.port;
    // Every return below goes through here, so the report is filled in on failures as well.
    auto finish = [&](OperationOutcome o) {
        if (reportOut != nullptr) *reportOut = r.report;
        COND_PopCondition(1); // as after a move: nothing is left for the next operation
        return o;
    };

    DUL_NetworkHandle network = nullptr;
    if (DUL_OpenNetwork(DUL_NETWORK_TCP, DUL_AEREQUESTOR, nullptr, 180, 2, &network) !=
        DUL_NORMAL) {
        run.failedStep = ldrun::OpenStep::Network;
        run.openConditions = ldrun::runConditions();
        COND_DumpConditions();
        return finish(ldrun::outcomeOf(run, nullptr, nullptr, 0, 0, true, nullptr));
    }
    ldrun::applyWaitLimits(&network);
    OperationOutcome outcome;
    {
        // The inner block ends the requestor's life before DUL_DropNetwork, as it holds a pointer
        // to the network handle.
        ldpeer::Requestor requestor(&network);
        char localHost[80] = "";
        // One byte less than the buffer, so the last stays zero: gethostname need not end a name
        // that it had to cut.
        gethostname(localHost, sizeof localHost - 1);
        unsigned port = 0;
        if (std::sscanf(server.port, "%u", &port) != 1) port = 0;
        ldpeer::Endpoint endpoint{server.host,           int(port), server.calledAETitle,
                                  server.callingAETitle, localHost, transportSecurity()};
        // Our own storage classes in the SCP role, for the instances of a C-GET.
        if (SRV_RequestStorageClasses(nullptr, DUL_ROLE_SCP, nullptr, requestor.params()) !=
                SRV_NORMAL ||
            SRV_RequestStorageClasses(nullptr, DUL_ROLE_SCP, IMPLICIT_ONLY, requestor.params()) !=
                SRV_NORMAL ||
            SRV_RequestStorageClasses(COMPRESSED_CLASSES, DUL_ROLE_SCP, SRV_COMPRESSED_SYNTAXES,
                                      requestor.params()) != SRV_NORMAL) {
            COND_DumpConditions();
            outcome = failed("Could not propose the storage classes for a retrieve");
        } else {
            // Both roots are proposed whichever is preferred; studyRoot just decides the order in
            // which exchange tries them. The order of gets and moves has to agree, index 0 being
            // the preferred root in each.
            const char* gets[] = {options.studyRoot ? STUDY_GET : PATIENT_GET,
                                  options.studyRoot ? PATIENT_GET : STUDY_GET};
            const char* moves[] = {
                options.studyRoot ? ldpeer::kStudyRootMove : ldpeer::kPatientRootMove,
                options.studyRoot ? ldpeer::kPatientRootMove : ldpeer::kStudyRootMove};
            // Set for the length of the open call and cleared at once, so that a later dump on
            // this thread cannot write into a Run that has gone.
            opening = &run;
            ldpeer::Opened opened =
                requestor.open(endpoint, {gets[0], gets[1], moves[0], moves[1]}, REPORT);
            opening = nullptr;
            if (opened != ldpeer::Opened::accepted) {
                run.failedStep = ldrun::OpenStep::Association;
                // A rejection is an answer from the server with its own codes; other failures are
                // explained from the conditions that keepAndDump saved.
                if (opened == ldpeer::Opened::rejected) {
                    const DUL_AssociationParameters& p = *requestor.params();
                    run.rejected = true;
                    run.rejectResult = p.rejectResult;
                    run.rejectSource = p.rejectSource;
                    run.rejectReason = p.rejectReason;
                }
                outcome = ldrun::outcomeOf(run, nullptr, nullptr, 0, 0, true, nullptr);
            } else {
                outcome = exchange(requestor, run, r, patient, study, gets, moves);
            }
        }
    }
    DUL_DropNetwork(&network);
    return finish(outcome);
}
