// An image server of our own service layer, run in a child process, that
// answers each C-FIND with the responses scripted for its query level and
// each C-MOVE with scripted progress, for the behaviours no real server
// shows on request: slow answers, unreadable matches, failure statuses,
// lost connections, aborts, refused contexts. It logs every C-CANCEL with
// the Message ID it names.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "apps/demo_server/demo_data.h"

namespace apptest {

struct ScriptedResponse {
    uint16_t status;
    demo::Attributes attributes;         // none: no data set
    std::string errorComment = {};       // sent when not empty
    std::vector<DCM_Tag> offending = {}; // Offending Element, sent when not empty
};

// Scripted statuses that make the server do something else instead.
inline constexpr uint16_t VANISH = 0xDEAD; // close the connection
inline constexpr uint16_t ABORT = 0xDEAE;  // send A-ABORT, then close
inline constexpr uint16_t SILENT = 0xDEAF; // say nothing more; leave when the client does

using FindScript = std::map<std::string, std::vector<ScriptedResponse>>; // by level

struct MoveStep {
    uint16_t status;
    uint16_t remaining, completed, failed, warning;
};

struct ServerScript {
    FindScript find = {};
    std::vector<MoveStep> move = {};
    int delayMilliseconds = 0;   // before each response
    int associations = 1;        // served one after another, then the child ends
    bool refuseContexts = false; // answer every proposed context "abstract syntax not supported"
    bool ignoreRelease = false;  // leave a release request unanswered
    // Classes answered "abstract syntax not supported" (a server of one
    // model); with rejectRefused, an association proposing one of them is
    // rejected instead (permanent, service user, no reason).
    std::vector<std::string> refuseClasses = {};
    bool rejectRefused = false;
    bool answerEcho = false; // C-ECHO answered with success (else: a step failed)
};

class ScriptedServer {
  public:
    explicit ScriptedServer(FindScript script);
    explicit ScriptedServer(ServerScript script);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    int port() const { return port_; }
    bool ready() const { return ready_; }
    // Waits for the child: true when it served its associations to their release.
    bool finish();
    std::string log() const;
    // "C-CANCEL for message ID N" lines of the log, in order.
    std::vector<int> cancels() const;
    // Each C-FIND received: its class and its identifier's elements, values
    // as bytes (the log writes them escaped).
    struct Find {
        std::string sopClass;
        std::map<std::string, std::string> keys; // "gggg,eeee" -> value bytes
    };
    std::vector<Find> finds() const;

  private:
    int port_ = 0;
    pid_t pid_ = -1;
    bool ready_ = false;
    std::string log_;
};

} // namespace apptest
