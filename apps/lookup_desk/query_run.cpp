// Running the operations with events: the run of this thread, the hooks
// the operations and callbacks call, and the three run functions.
#include "apps/lookup_desk/query_run.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "apps/lookup_desk/query_run_private.h"

namespace ldrun {
namespace {

// The run that the hooks below write to. It is set per thread, so a hook called on a thread
// without a run finds null and does nothing.
thread_local Run* running = nullptr;

// Where collect puts its entries. The callback given to COND_ExtractConditions has no context
// argument, so the target is passed through this variable, which is set only during stackEntries.
thread_local std::vector<ConditionEntry>* collecting = nullptr;

// Callback for COND_ExtractConditions, valid only while collecting is set. The nonzero result asks
// for the next entry, and a null text is stored as an empty string.
int collect(CONDITION cond, const char* text) {
    collecting->push_back({cond, text != nullptr ? text : ""});
    return 1;
}

// Every entry of the stack, top first.
std::vector<ConditionEntry> stackEntries() {
    std::vector<ConditionEntry> all;
    collecting = &all;
    COND_ExtractConditions(collect);
    collecting = nullptr;
    return all;
}

// Guards limits and security together. Readers take a copy under the lock and work on that, so the
// lock is never held during a network call.
std::mutex limitsLock;
WaitLimits limits;
ldpeer::TlsFiles security;

// Zero and negative both mean "not set": orDefault(0, 30) and orDefault(-5, 30) give 30,
// orDefault(5, 30) gives 5.
int orDefault(int seconds, int fallback) {
    return seconds > 0 ? seconds : fallback;
}

// The modalities part of a study row, as formatStudyRow writes it.
std::string modalityText(const StudyRecord& study) {
    std::string out;
    for (const auto& slot : study.modalities) {
        // The first empty slot ends the list, so slots are filled from the front without gaps.
        // Slots "CT" and "MR" give " CT MR", with the leading space that separates them from the
        // row's prefix.
        if (slot[0] == '\0') break;
        out += ' ';
        // The length is bounded, so a slot without a terminator is not read past its end.
        out.append(slot, strnlen(slot, LD_SLOT_SIZE - 1));
    }
    return out;
}

// Status category, or -1 for a code the table does not know.
int32_t categoryOf(uint16_t status, MSG_Type type) {
    MSG_StatusDescription d;
    if (MSG_StatusLookup(status, type, &d) != MSG_NORMAL) {
        // The failed lookup left its own condition on the stack. It is removed so that it does not
        // appear among the conditions of the run.
        COND_PopCondition(0);
        return -1;
    }
    return d.category;
}

// "(0010,0020) (0008,0052)": the tags a failure response names.
std::string offendingElements(bool present, const DCM_Tag* tags, uint32_t count) {
    std::string out;
    if (!present) return out;
    // The count comes from the response, so it is also held to the size of the tag array.
    for (uint32_t i = 0; i < count && i < MSG_OFFENDING_ELEMENTS_MAX; ++i) {
        char one[16];
        snprintf(one, sizeof one, "(%04X,%04X)", DCM_TAG_GROUP(tags[i]), DCM_TAG_ELEMENT(tags[i]));
        if (!out.empty()) out += ' ';
        out += one;
    }
    return out;
}

// Records how one exchange ended. A run may hold several exchanges, and the first failure is the
// one kept: a failed exchange blocks any later status failure, and the first status failure blocks
// later ones. The final status itself is overwritten by each exchange that reaches one.
void exchangeEnded(Run* run, CONDITION cond, bool haveLast, uint16_t status, MSG_Type type,
                   const char* comment, const std::string& offending = "") {
    // Noted before the status is looked at, because a cancel status that answers our own request
    // must not be counted below as the server's decision.
    if (cond == SRV_OPERATION_CANCELLED) run->cancelSent = true;
    const bool failed = cond != SRV_NORMAL && cond != SRV_OPERATION_CANCELLED;
    if (failed && !run->exchangeFailed) {
        run->exchangeFailed = true;
        run->failedExchange = run->exchangeName;
        run->exchangeCondition = cond;
        // Copied now, since later steps may pop or dump the stack.
        run->exchangeConditions = runConditions();
    }
    if (!haveLast) return;
    const int32_t category = categoryOf(status, type);
    if (category == MSG_STATUS_PENDING) return; // the exchange ended before its final response
    run->hasFinalStatus = true;
    run->finalStatus = status;
    // The status above is still recorded, but it does not replace a failure that is already known.
    if (failed || run->exchangeFailed || run->statusFailed) return;
    if (category == MSG_STATUS_CANCEL) {
        if (!run->cancelSent) run->serverCancelled = true;
    } else if (category != MSG_STATUS_SUCCESS) {
        // Reached by every category other than pending, cancel and success, including warnings and
        // the -1 of a status the table does not know.
        run->statusFailed = true;
        run->failedStatus = status;
        run->failedStatusType = type;
        run->failedStatusComment = comment;
        run->failedStatusOffending = offending;
        run->failedExchange = run->exchangeName;
    }
}

// The service layer asks while it waits for a response, not only between them.
int stopCheck(void*) {
    return stopRequested() ? 1 : 0;
}

// One run per call of a run function, restored on the way out.
class RunScope {
  public:
    RunScope(QueryEvents* events, const ServerSettings& server) : previous_(running) {
        run_.events = events;
        run_.server = server;
        // Conditions already on the stack belong to earlier work. With 2 entries here and 5 later,
        // runConditions returns only the 3 newer ones.
        run_.baseDepth = static_cast<int>(stackEntries().size());
        running = &run_;
        // Installed only when there is someone to ask; without events stopRequested could never
        // become true in this run.
        if (events != nullptr) SRV_SetStopCheck(stopCheck, nullptr);
    }
    ~RunScope() {
        if (run_.events != nullptr) SRV_SetStopCheck(nullptr, nullptr);
        running = previous_;
    }
    // The thread's running pointer holds the address of run_, so a scope must stay where it was
    // built.
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;
    Run& run() { return run_; }

  private:
    Run run_;
    Run* previous_;
};

// The outcome when a list could not be created. It is returned before any request is sent, so it
// is not worked out from the run.
OperationOutcome noList(const char* what) {
    OperationOutcome o;
    o.outcomeClass = OutcomeClass::Failure;
    o.statusLine = std::string("No memory for the ") + what + " list";
    return o;
}

// The list as the handlers leave it before an operation: there and empty.
bool prepareList(LST_List** list) {
    if (*list == nullptr) *list = LST_Create();
    if (*list == nullptr) return false;
    clearRecordList(list);
    return true;
}

// A hook called right after a record was appended gets that record's index as this count minus
// one.
int countOfList(LST_List* list) {
    return list != nullptr ? static_cast<int>(list->count) : 0;
}

} // namespace

Run* current() {
    return running;
}

// The answer is kept in stopAsked: after the first yes the events are not asked again, and each
// later call in the run returns true. Without a run or events it is false.
bool stopRequested() {
    Run* run = running;
    if (run == nullptr) return false;
    if (!run->stopAsked && run->events != nullptr && run->events->stopRequested())
        run->stopAsked = true;
    return run->stopAsked;
}

std::vector<ConditionEntry> runConditions() {
    std::vector<ConditionEntry> all = stackEntries();
    const int base = running != nullptr ? running->baseDepth : 0;
    const size_t mine = all.size() > static_cast<size_t>(base) ? all.size() - base : 0;
    // Entries come top first, so cutting the end of the vector drops the oldest ones, those from
    // before the run.
    all.resize(mine);
    return all;
}

void dumpConditions(std::vector<ConditionEntry>* keep) {
    // The copy has to come before the dump, which empties the stack.
    if (running != nullptr && keep != nullptr) *keep = runConditions();
    COND_DumpConditions();
    // Nothing from before the run is left after the dump, so from here on each entry counts as the
    // run's own.
    if (running != nullptr) running->baseDepth = 0;
}

void applyWaitLimits(DUL_NetworkHandle* network) {
    // A copy, with the lock already released. transportSecurity below takes the same lock, which
    // is not recursive.
    const WaitLimits l = waitLimits();
    DUL_SetTimeouts(network, l.connectSeconds, l.associationSeconds, l.releaseSeconds);
    SRV_SetResponseTimeout(l.responseSeconds);
    // A refusal stays on the stack; the network then makes no association.
    ldpeer::applyTls(network, transportSecurity());
}

void released(CONDITION cond) {
    Run* run = running;
    if (run == nullptr || cond == DUL_NORMAL || cond == DUL_RELEASE_CONFIRMED) return;
    // Only a release the server let time out is worth a word: an association
    // that had already ended has nothing to release.
    for (const ConditionEntry& e : runConditions())
        if (e.cond == DUL_READ_TIMEOUT) run->releaseProblem = e.text;
}

// Call it after the record was appended, as the index is taken from the list's count. A null row
// means the standard format fits; otherwise the caller passes a row with the over-long values
// whole.
void patientAdded(LST_List* list, const PatientRecord& patient, const char* row) {
    Run* run = running;
    if (run == nullptr || run->events == nullptr) return;
    char formatted[LD_PATIENT_ROW_SIZE];
    if (row == nullptr) {
        formatPatientRow(&patient, 1, formatted);
        row = formatted;
    }
    run->events->patientAdded(countOfList(list) - 1, patient, row);
}

void studyAdded(LST_List* list, const StudyRecord& study, const std::string* widePrefix) {
    Run* run = running;
    if (run == nullptr) return;
    const int index = countOfList(list) - 1;
    // The prefix is kept even without events, and without the modalities, because those are filled
    // in later and studyChanged must build the row again. An index of 4 with 2 prefixes stored
    // grows the vector to 5; the gap stays empty and means "standard row".
    if (widePrefix != nullptr && index >= 0) {
        if (run->widePrefixes.size() <= static_cast<size_t>(index))
            run->widePrefixes.resize(index + 1);
        run->widePrefixes[index] = *widePrefix;
    }
    if (run->events == nullptr) return;
    if (widePrefix != nullptr) {
        run->events->studyAdded(index, study, (*widePrefix + modalityText(study)).c_str());
        return;
    }
    char row[LD_STUDY_ROW_SIZE];
    formatStudyRow(&study, 1, row);
    run->events->studyAdded(index, study, row);
}

void studyChanged(int index, const StudyRecord& study) {
    Run* run = running;
    if (run == nullptr || run->events == nullptr) return;
    // A study past the end of the vector, or with an empty prefix, was read normally and takes the
    // standard row.
    if (index >= 0 && static_cast<size_t>(index) < run->widePrefixes.size() &&
        !run->widePrefixes[index].empty()) {
        run->events->studyChanged(index, study,
                                  (run->widePrefixes[index] + modalityText(study)).c_str());
        return;
    }
    char row[LD_STUDY_ROW_SIZE];
    formatStudyRow(&study, 1, row);
    run->events->studyChanged(index, study, row);
}

void patientChanged(int index, const PatientRecord& patient, const char* row) {
    Run* run = running;
    if (run != nullptr && run->events != nullptr) run->events->patientChanged(index, patient, row);
}

void studyMatchAdded(LST_List* list, const StudyMatch& match, const char* row) {
    Run* run = running;
    if (run != nullptr && run->events != nullptr)
        run->events->studyMatchAdded(countOfList(list) - 1, match, row);
}

// Counts a skipped match, series apart from the others. Only the first reason is kept; later ones
// just raise the count.
void unreadableMatch(bool series, const char* reason) {
    Run* run = running;
    if (run == nullptr) return;
    int& count = series ? run->unreadableSeries : run->unreadable;
    std::string& first = series ? run->unreadableSeriesReason : run->unreadableReason;
    if (count++ == 0) first = reason;
}

void charactersReplaced(int count) {
    if (Run* run = running) run->replacedCharacters += count;
}

void outOfMemory() {
    if (Run* run = running) {
        // Keeps the name of the exchange in which memory first ran out, even if it happens again
        // in a later one.
        if (!run->outOfMemory) run->failedExchange = run->exchangeName;
        run->outOfMemory = true;
    }
}

void moveProgressed(const MSG_CMoveRsp& response) {
    Run* run = running;
    if (run == nullptr) return;
    MoveProgress& m = run->move;
    m.status = response.status;
    // Sub-operation counts are optional in a response. The bits tell a count that was sent as 0
    // from one that is absent, as both are stored as 0 below.
    m.present = response.conditionalFields & (MSG_K_C_MOVE_REMAINING | MSG_K_C_MOVE_COMPLETED |
                                              MSG_K_C_MOVE_FAILED | MSG_K_C_MOVE_WARNING);
    m.remaining = (m.present & MSG_K_C_MOVE_REMAINING) ? response.remainingSubOperations : 0;
    m.completed = (m.present & MSG_K_C_MOVE_COMPLETED) ? response.completedSubOperations : 0;
    m.failed = (m.present & MSG_K_C_MOVE_FAILED) ? response.failedSubOperations : 0;
    m.warning = (m.present & MSG_K_C_MOVE_WARNING) ? response.warningSubOperations : 0;
    run->moveSeen = true;
    if (run->events != nullptr) run->events->moveProgressed(m);
}

// Must be called before the exchange begins: exchangeEnded and outOfMemory take the name of the
// failed exchange from here.
void exchangeStarting(const char* name) {
    if (Run* run = running) {
        run->exchangeName = name;
        run->exchanges++;
    }
}

// The last response may be null when none arrived; the status 0 passed then is ignored. The error
// comment and the offending tags are used only if their bits say they are present.
void findEnded(CONDITION cond, const MSG_CFindRsp* last) {
    Run* run = running;
    if (run == nullptr) return;
    const bool comment =
        last != nullptr && (last->conditionalFields & MSG_K_C_FINDRSP_ERRORCOMMENT);
    exchangeEnded(run, cond, last != nullptr, last != nullptr ? last->status : 0,
                  MSG_TYPE_C_FIND_RSP, comment ? last->errorComment : "",
                  last != nullptr ? offendingElements(
                                        last->conditionalFields & MSG_K_C_FINDRSP_OFFENDINGELEMENT,
                                        last->offendingElements, last->offendingElementCount)
                                  : "");
}

void moveEnded(CONDITION cond, const MSG_CMoveRsp* last) {
    Run* run = running;
    if (run == nullptr) return;
    // After a cancel the later responses no longer reach the callback.
    if (last != nullptr) {
        QueryEvents* events = run->events;
        // Events are taken away during the call so that the last counts are stored in the run
        // without being reported, then put back.
        run->events = nullptr;
        moveProgressed(*last);
        run->events = events;
    }
    const bool comment = last != nullptr && (last->conditionalFields & MSG_K_C_MOVE_ERRORCOMMENT);
    exchangeEnded(run, cond, last != nullptr, last != nullptr ? last->status : 0,
                  MSG_TYPE_C_MOVE_RSP, comment ? last->errorComment : "",
                  last != nullptr
                      ? offendingElements(last->conditionalFields & MSG_K_C_MOVE_OFFENDINGELEMENT,
                                          last->offendingElements, last->offendingElementCount)
                      : "");
}

void echoEnded(CONDITION cond, const MSG_CEchoRsp* response, long long milliseconds) {
    Run* run = running;
    if (run == nullptr) return;
    run->echo = true;
    // Without a response there is no round trip to report, so the time is left as it was.
    if (response != nullptr) run->echoMs = milliseconds;
    exchangeEnded(run, cond, response != nullptr, response != nullptr ? response->status : 0,
                  MSG_TYPE_C_ECHO_RSP, "");
}

void modelTried(const char* model, const char* sopClass, const DUL_AssociationParameters* params,
                bool forced) {
    if (Run* run = running) {
        run->model = model;
        run->serviceClass = sopClass;
        run->params = params;
        run->modelForced = forced;
    }
}

void modelRefused(const std::string& contextRefusal) {
    Run* run = running;
    if (run == nullptr) return;
    // Only the first model's refusal is kept. Its text is taken from the run here, before the
    // fields it may describe are reset below.
    if (run->firstRefusal.empty())
        run->firstRefusal = contextRefusal.empty() ? openingText(*run, false) : contextRefusal;
    // The next model's opening starts afresh.
    run->failedStep = OpenStep::None;
    run->refusal.clear();
    run->openCondition = 0;
    run->openConditions.clear();
    run->rejected = false;
}

} // namespace ldrun

// Limits apply to the whole process, not to one run, and reach the network at the next
// applyWaitLimits. Values of zero or less become 10 seconds, or 30 for a response.
void setWaitLimits(const WaitLimits& l) {
    std::lock_guard guard(ldrun::limitsLock);
    ldrun::limits.connectSeconds = ldrun::orDefault(l.connectSeconds, 10);
    ldrun::limits.associationSeconds = ldrun::orDefault(l.associationSeconds, 10);
    ldrun::limits.releaseSeconds = ldrun::orDefault(l.releaseSeconds, 10);
    ldrun::limits.responseSeconds = ldrun::orDefault(l.responseSeconds, 30);
}

WaitLimits waitLimits() {
    std::lock_guard guard(ldrun::limitsLock);
    return ldrun::limits;
}

void setTransportSecurity(const ldpeer::TlsFiles& tls) {
    std::lock_guard guard(ldrun::limitsLock);
    ldrun::security = tls;
}

ldpeer::TlsFiles transportSecurity() {
    std::lock_guard guard(ldrun::limitsLock);
    return ldrun::security;
}

// The list is emptied first, so records from an earlier search are freed and pointers to them must
// no longer be used. The caller owns the new records and releases them with clearRecordList.
OperationOutcome runPatientSearch(const ServerSettings& server, const PatientRecord& keys,
                                  LST_List** patients, QueryEvents* events) {
    ldrun::RunScope scope(events, server);
    if (!ldrun::prepareList(patients)) return ldrun::noList("patient");
    int opened = findPatients(&server, &keys, patients);
    // The outcome is built while the scope still exists; the run it reads ends when the function
    // returns.
    return ldrun::outcomeOf(scope.run(), "patient", "patients", ldrun::countOfList(*patients),
                            opened, false, nullptr);
}

OperationOutcome runStudyListing(const ServerSettings& server, const PatientRecord& patient,
                                 LST_List** studies, QueryEvents* events) {
    ldrun::RunScope scope(events, server);
    if (!ldrun::prepareList(studies)) return ldrun::noList("study");
    int opened = findStudies(&server, &patient, studies);
    return ldrun::outcomeOf(scope.run(), "study", "studies", ldrun::countOfList(*studies), opened,
                            false, nullptr);
}

OperationOutcome runStudyMove(const ServerSettings& server, const char* destination,
                              const PatientRecord& patient, const StudyRecord& study,
                              QueryEvents* events) {
    ldrun::RunScope scope(events, server);
    int opened = moveStudy(&server, destination, &patient, &study);
    OperationOutcome o =
        ldrun::outcomeOf(scope.run(), nullptr, nullptr, 0, opened, true, destination);
    // The argument 1 clears the whole stack, where 0 removes only the top entry. It comes after
    // the outcome, which may still need the conditions.
    COND_PopCondition(1);
    return o;
}

OperationOutcome runEcho(const ServerSettings& server, QueryEvents* events) {
    ldrun::RunScope scope(events, server);
    int opened = echoServer(&server);
    return ldrun::outcomeOf(scope.run(), nullptr, nullptr, 0, opened, false, nullptr);
}

OperationOutcome runStudySearch(const ServerSettings& server, const StudyKeys& keys,
                                LST_List** matches, QueryEvents* events) {
    ldrun::RunScope scope(events, server);
    if (!ldrun::prepareList(matches)) return ldrun::noList("study");
    int opened = searchStudies(&server, &keys, matches);
    return ldrun::outcomeOf(scope.run(), "study", "studies", ldrun::countOfList(*matches), opened,
                            false, nullptr);
}

std::string groupedCount(long long n) {
    std::string digits = std::to_string(n < 0 ? -n : n);
    std::string out;
    for (size_t i = 0; i < digits.size(); i++) {
        // A space goes in wherever a multiple of three digits remains: for 1234567 that is before
        // positions 1 and 4, giving "1 234 567". The sign is added afterwards, or -123 would
        // become "- 123".
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ' ';
        out += digits[i];
    }
    return n < 0 ? "-" + out : out;
}

// Only exactly 1 takes the singular, so zero reads "0 studies".
std::string countOf(long long n, const char* singular, const char* plural) {
    return groupedCount(n) + " " + (n == 1 ? singular : plural);
}
