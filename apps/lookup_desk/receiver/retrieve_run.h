// Retrieve: fetches a study to this machine. One association proposes
// C-GET and C-MOVE (Patient and Study Root) and the storage classes in the
// SCP role; the study then comes by C-GET on that association when the
// server accepts it, else by C-MOVE to our own receiver's AE title. Run as
// the other operations are (query_run.h): events for progress and a stop,
// an outcome whose status line names the folder and the counts.
#pragma once

#include <functional>
#include <string>

#include "apps/lookup_desk/query_run.h"

namespace receiver {
class Receiver;
}

struct RetrieveOptions {
    std::string folder; // where the instances go (a C-GET's; the receiver has its own)
    // The AE title a C-MOVE sends the study to: our receiver's, which must
    // be running. Empty: C-GET only.
    std::string moveDestination;
    // The receiver that takes a C-MOVE's instances, to name the folder they
    // went to (may be null).
    const receiver::Receiver* receiver = nullptr;
    bool studyRoot = false; // prefer the Study Root model
    // Called on the running thread just before a C-MOVE goes out (a command
    // line starts its receiver then); false ends the retrieve with *why as
    // its status line. May be empty.
    std::function<bool(std::string* why)> beforeMove;
};

enum class RetrieveMethod { None, Get, Move };

// What a retrieve did beyond the outcome, for a command line's report.
struct RetrieveReport {
    RetrieveMethod method = RetrieveMethod::None;
    std::string folder; // where the study's instances are
    // Instances a C-GET brought: new files, already there with the same
    // bytes, refused by us (the server counts these as failed).
    long long stored = 0, duplicates = 0, refused = 0;
};

// Prints what the move does: the association's acceptance and parameters,
// then the last response. report may be null.
OperationOutcome runStudyRetrieve(const ServerSettings& server, const PatientRecord& patient,
                                  const StudyRecord& study, const RetrieveOptions& options,
                                  QueryEvents* events, RetrieveReport* report);
