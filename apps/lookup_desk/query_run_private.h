// What a running operation has learnt so far, shared by the operations, the
// response callbacks and the outcome builder. One run per thread at a time;
// outside a run every hook is a no-op, so the plain operations stay as they
// were.
#pragma once

#include <string>
#include <vector>

#include "apps/lookup_desk/query_run.h"

namespace ldrun {

struct ConditionEntry {
    CONDITION cond;
    std::string text;
};

// Where the common opening stopped.
enum class OpenStep { None, TextRefused, Network, ServiceClass, Association };

struct Run {
    QueryEvents* events = nullptr;
    ServerSettings server{};

    // Opening.
    OpenStep failedStep = OpenStep::None;
    std::string refusal; // the text refused before anything went out
    CONDITION openCondition = 0;
    std::vector<ConditionEntry> openConditions;
    bool rejected = false;
    uint16_t rejectResult = 0, rejectSource = 0, rejectReason = 0;

    // Exchanges: the first one that failed, and the last final status.
    int exchanges = 0;
    std::string exchangeName; // of the running one: "patient search", ...
    bool exchangeFailed = false;
    std::string failedExchange;
    CONDITION exchangeCondition = 0;
    std::vector<ConditionEntry> exchangeConditions;
    bool statusFailed = false; // a final status that is neither success nor cancel
    uint16_t failedStatus = 0;
    std::string failedStatusComment;
    std::string failedStatusOffending; // "(gggg,eeee) ..." or empty
    MSG_Type failedStatusType = MSG_TYPE_C_FIND_RSP;
    bool serverCancelled = false; // FE00 without a stop of ours
    bool hasFinalStatus = false;
    uint16_t finalStatus = 0;

    // A release the server left unanswered (after exchanges that went well).
    std::string releaseProblem;

    bool stopAsked = false; // events asked to stop
    bool cancelSent = false;

    bool outOfMemory = false;
    int unreadable = 0, unreadableSeries = 0;
    int replacedCharacters = 0; // bytes that did not decode, shown as U+FFFD
    std::string unreadableReason, unreadableSeriesReason;
    MoveProgress move;
    bool moveSeen = false;
    // Study rows whose values did not fit their fields, shown whole.
    std::vector<std::string> widePrefixes;

    // The model (or, for Verify, the class) being opened, and when the
    // server refused the first model, what it said.
    const char* model = nullptr;
    const char* serviceClass = nullptr;
    const DUL_AssociationParameters* params = nullptr;
    bool modelForced = false;
    std::string firstRefusal;

    bool echo = false;
    long long echoMs = -1;

    // Conditions below this depth were on the stack before the run.
    int baseDepth = 0;
};

// The run of this thread, or null.
Run* current();

// Polls the front end; remembers a stop once asked.
bool stopRequested();

// Copies the conditions pushed during the run (top first), then dumps the
// stack as the operations always have.
std::vector<ConditionEntry> runConditions();
void dumpConditions(std::vector<ConditionEntry>* keep);

// Hooks of the response callbacks. row null: formatted from the record.
void patientAdded(LST_List* list, const PatientRecord& patient, const char* row);
void studyAdded(LST_List* list, const StudyRecord& study, const std::string* widePrefix);
void studyChanged(int index, const StudyRecord& study);
void patientChanged(int index, const PatientRecord& patient, const char* row);
void studyMatchAdded(LST_List* list, const StudyMatch& match, const char* row);
void unreadableMatch(bool series, const char* reason);
void charactersReplaced(int count);
// A record could not be allocated: the callback ends the find.
void outOfMemory();
void moveProgressed(const MSG_CMoveRsp& response);

// Hooks of the operations.
void applyWaitLimits(DUL_NetworkHandle* network);
void exchangeStarting(const char* name);
void findEnded(CONDITION cond, const MSG_CFindRsp* last);
// Only noted for the status line; the operation goes on as before.
void released(CONDITION cond);
void moveEnded(CONDITION cond, const MSG_CMoveRsp* last);
void echoEnded(CONDITION cond, const MSG_CEchoRsp* response, long long milliseconds);
// The opening tries a model (name null: Verify) for the class...
void modelTried(const char* model, const char* sopClass, const DUL_AssociationParameters* params,
                bool forced);
// ... and the server refused it (contextRefusal: the text when it accepted
// the association without the class; empty: it rejected the association).
void modelRefused(const std::string& contextRefusal);

// The outcome of the finished run (query_outcome.cpp).
OperationOutcome outcomeOf(const Run& run, const char* listedSingular, const char* listedPlural,
                           int listed, int opened, bool move, const char* destination);

// Why the opening failed, in plain words (query_outcome.cpp).
std::string openingText(const Run& run, bool move);

// Plain-word texts (query_outcome.cpp), exposed for tests.
std::string rejectionText(uint16_t result, uint16_t source, uint16_t reason);
std::string contextRefusalText(const DUL_AssociationParameters& params, const char* sopClass);
// "status A900 (meaning); error comment: ...; offending element (0010,0020)";
// offending: the tags as offendingElements() gives them, or empty.
std::string statusText(uint16_t status, MSG_Type type, const std::string& errorComment,
                       const std::string& offending = "");

} // namespace ldrun
