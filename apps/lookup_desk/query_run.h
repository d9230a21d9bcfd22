// The client's three operations run as a front end runs them (the dialog
// from its worker thread, a command line from its main thread): rows as the
// responses arrive, move progress, a stop request, and an outcome with a
// status line in plain words. Free of any window toolkit.
//
// Every toolkit call of an operation happens on the thread that calls the
// run function, so one thread should run them all (call THR_Init once at
// start-up when other threads exist). Events are called on that thread too,
// while the operation runs; a front end on another thread copies what it
// needs and hands it over. The console output stays that of the operations.
#pragma once

#include <cstdint>
#include <string>

#include "apps/common/requestor.h"
#include "apps/lookup_desk/query_interface.h"

// How an operation ended, for a window's marker or a program's exit status.
enum class OutcomeClass {
    Success, // did what was asked (possibly with a warning in the status line)
    Failure, // the association could not be opened or an exchange failed
    Stopped, // ended early on a stop request; what arrived before is kept
};

// Sub-operation counts of the latest move response; present holds the
// MSG_K_C_MOVE_* bits of the counts that response carried.
struct MoveProgress {
    uint32_t remaining = 0, completed = 0, failed = 0, warning = 0;
    uint32_t present = 0;
    uint16_t status = 0;
};

struct OperationOutcome {
    OutcomeClass outcomeClass = OutcomeClass::Success;
    // Success, but something the user should see (matches that could not
    // be read, a server that ended the search on its own).
    bool warning = false;
    // What happened, in plain words: "12 patients", "Association rejected
    // (permanent, service user): called AE title not recognised".
    std::string statusLine;
    int opened = 0;     // the operation's own result: 1 when the association was opened
    int listed = 0;     // records now in the list (patients or studies)
    int unreadable = 0; // matches of the list's level skipped: they could not be read
    int unreadableSeries = 0;
    bool hasFinalStatus = false; // a final response arrived (last exchange)
    uint16_t finalStatus = 0;
    MoveProgress move; // last counts of a move
    // The query model of the association the exchanges ran on: "Patient
    // Root", "Study Root", or empty (none opened, or Verify).
    std::string model;
    long long echoMilliseconds = -1; // Verify: the C-ECHO's round trip
};

// Called on the running thread. The records are the ones just appended to
// (or changed in) the caller's list; row is the list row as a list shows
// it: formatPatientRow / formatStudyRow, except that a value too long for
// its field is shown whole.
class QueryEvents {
  public:
    virtual ~QueryEvents() = default;
    virtual void patientAdded(int /*index*/, const PatientRecord& /*patient*/,
                              const char* /*row*/) {}
    virtual void studyAdded(int /*index*/, const StudyRecord& /*study*/, const char* /*row*/) {}
    // The study at index got its modalities.
    virtual void studyChanged(int /*index*/, const StudyRecord& /*study*/, const char* /*row*/) {}
    // Under Study Root a patient's row counts its studies, so it changes as
    // they arrive.
    virtual void patientChanged(int /*index*/, const PatientRecord& /*patient*/,
                                const char* /*row*/) {}
    // A study search's match; by default told as a study.
    virtual void studyMatchAdded(int index, const StudyMatch& match, const char* row) {
        studyAdded(index, match.study, row);
    }
    virtual void moveProgressed(const MoveProgress& /*progress*/) {}
    // Polled between responses and, where the service layer allows, while
    // waiting for one; true makes the operation send C-CANCEL for its
    // running request, read to the final response, and end as Stopped.
    virtual bool stopRequested() { return false; }
    // A key refused before anything went out is told on the console too;
    // a front end that prints the status line itself can say no.
    virtual bool refusalOnConsole() { return true; }
};

// Bounded waits, in seconds (0 or less: the default).
struct WaitLimits {
    int connectSeconds = 10;     // TCP connect
    int associationSeconds = 10; // the answer to the association request
    int releaseSeconds = 10;     // the answer to the release request
    int responseSeconds = 30;    // silence while a response is awaited
};
// For the operations from then on, on every thread.
void setWaitLimits(const WaitLimits& limits);
WaitLimits waitLimits();

// DICOM over TLS for the operations from then on, on every thread (off
// until set). A refused file fails the opening with the reason.
void setTransportSecurity(const ldpeer::TlsFiles& tls);
ldpeer::TlsFiles transportSecurity();

// Each does what the dialog's handler does around its operation: creates
// the list when *list is null, empties it, runs the operation, and (move
// only) empties the condition stack afterwards. events may be null.
OperationOutcome runPatientSearch(const ServerSettings& server, const PatientRecord& keys,
                                  LST_List** patients, QueryEvents* events);
OperationOutcome runStudyListing(const ServerSettings& server, const PatientRecord& patient,
                                 LST_List** studies, QueryEvents* events);
OperationOutcome runStudyMove(const ServerSettings& server, const char* destination,
                              const PatientRecord& patient, const StudyRecord& study,
                              QueryEvents* events);
// Verify (echoServer): "server answered in N ms", or why not.
OperationOutcome runEcho(const ServerSettings& server, QueryEvents* events);
// A study search (searchStudies) into a list of StudyMatch records.
OperationOutcome runStudySearch(const ServerSettings& server, const StudyKeys& keys,
                                LST_List** matches, QueryEvents* events);

// "1 204" (a space between thousands) and "1 204 patients", "1 patient".
std::string groupedCount(long long n);
std::string countOf(long long n, const char* singular, const char* plural);
