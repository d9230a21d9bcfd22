// Our requestor's side of the interop tests: peers started by PID, one
// association per client, and finds and moves that record what came back.
#pragma once

#include <dirent.h>

#include <map>
#include <string>
#include <vector>

#include "apps/common/requestor.h"
#include "qr_data.h"
#include "srv_test_util.h"
#include "support/process.h"

namespace srvtest {

// These tags are among those collectMatch() copies. Another attribute used in a query also has to
// be added to its list, or it won't appear in a Match.
inline constexpr DCM_Tag kBirthDate = DCM_MAKETAG(0x0010, 0x0030);
inline constexpr DCM_Tag kStudyDate = DCM_MAKETAG(0x0008, 0x0020);
inline constexpr DCM_Tag kStudyID = DCM_MAKETAG(0x0020, 0x0010);
inline constexpr DCM_Tag kSeriesUID = DCM_MAKETAG(0x0020, 0x000E);
inline constexpr DCM_Tag kModality = DCM_MAKETAG(0x0008, 0x0060);

// The port is chosen at construction so that it can go into the command line or a configuration
// before start() is called. There is no destructor, so the owner must call stop().
struct Peer {
    pid_t pid = -1;
    int port = ldtest::freePort();
    std::string log;
    bool start(const std::vector<std::string>& argv, const std::string& dir,
               const std::string& name) {
        log = dir + "/" + name + ".log";
        pid = ldtest::spawnProcess(argv, dir, log);
        // If this returns false, pid is still set, so stop() is needed after a failed start as
        // well.
        return ldtest::waitForPort(port, pid);
    }
    void stop() {
        if (pid > 0) ldtest::stopProcess(pid);
        // Resetting the pid makes a second stop() harmless and keeps it from signalling a process
        // number that is no longer ours.
        pid = -1;
    }
};

// Counts recursively and gives 0 for a directory that can't be opened. Names containing ".log" are
// left out, so the log that Peer::start() writes isn't taken for a received file.
inline size_t filesBelow(const std::string& dir) {
    size_t n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            // Following "." or ".." would make the recursion revisit the same directories.
            if (name == "." || name == "..") continue;
            if (e->d_type == DT_DIR)
                n += filesBelow(dir + "/" + name);
            else if (name.find(".log") == std::string::npos)
                n++;
        }
        closedir(d);
    }
    return n;
}

// One association of our requestor.
struct Client {
    // Must stay the first member: the two references below are bound to what it returns, and
    // members are initialised in order of declaration.
    ldpeer::Requestor requestor;
    DUL_AssociationHandle& association = *requestor.association();
    DUL_AssociationParameters& params = *requestor.params();
    Client(int port, const char* calledTitle, const std::vector<const char*>& classes) {
        ldpeer::Endpoint peer;
        peer.port = port;
        peer.calledTitle = calledTitle;
        peer.callingTitle = "LDTEST";
        // A constructor can't use ASSERT, so a refused association is only recorded here and the
        // tests check association before going on.
        EXPECT_EQ(requestor.open(peer, classes), ldpeer::Opened::accepted);
    }
    ~Client() {
        requestor.release();
        COND_PopCondition(1);
    }
};

using Match = std::map<DCM_Tag, std::string>;

// lastStatus starts as MSG_DIMSE_NOT_SET, which tells a find without any response from one that
// ended with a status.
struct FindLog {
    std::vector<Match> matches;
    uint16_t lastStatus = MSG_DIMSE_NOT_SET;
    bool cancelFirst = false;
};

inline CONDITION collectMatch(MSG_CFindRq*, MSG_CFindRsp* rsp, int, const char*, const char*,
                              void* ctx) {
    auto* log = static_cast<FindLog*>(ctx);
    log->lastStatus = rsp->status;
    // A response without an identifier, such as the final one, updates only the status, so matches
    // counts real answers.
    if (rsp->identifier == nullptr) return SRV_NORMAL;
    Match m;
    for (DCM_Tag tag : {kPatientName, kPatientID, kBirthDate, kStudyUID, kStudyDate, kStudyID,
                        kSeriesUID, kModality}) {
        char* value = DCM_GetValueText(&rsp->identifier, tag);
        // An absent attribute gets no entry, which keeps it distinct from one returned with an
        // empty value.
        if (value != nullptr) m[tag] = value;
        std::free(value);
        COND_PopCondition(1);
    }
    log->matches.push_back(m);
    // The match is stored before the cancel is returned, so a cancelled find still has its first
    // match in the log.
    return log->cancelFirst ? SRV_OPERATION_CANCELLED : SRV_NORMAL;
}

// Returns the condition of the exchange; the status sent by the peer is in log->lastStatus. The
// query is closed on success and on failure.
inline CONDITION find(Client& client, const std::vector<Key>& keys, FindLog* log) {
    DCM_Object query = identifier(keys);
    MSG_CFindRq rq = ldpeer::findRequest(kPatientFind, query);
    CONDITION cond =
        SRV_CFindRequest(&client.association, &client.params, &rq, nullptr, collectMatch, log, "");
    DCM_CloseObject(&query);
    return cond;
}

struct MoveLog {
    std::vector<MSG_CMoveRsp> responses;
};

inline CONDITION collectProgress(MSG_CMoveRq*, MSG_CMoveRsp* rsp, int, const char*, const char*,
                                 void* ctx) {
    // Stores a copy of the struct, so the logged status doesn't depend on rsp after the callback
    // returns.
    static_cast<MoveLog*>(ctx)->responses.push_back(*rsp);
    return SRV_NORMAL;
}

inline CONDITION moveStudy(Client& client, const Instance& study, const char* destination,
                           MoveLog* log, MSG_CMoveRsp* last) {
    // In the Patient Root model a study-level request must also name the patient, so the study UID
    // alone isn't enough.
    DCM_Object query =
        identifier({{kLevel, "STUDY"}, {kPatientID, study.patientID}, {kStudyUID, study.studyUID}});
    MSG_CMoveRq rq = ldpeer::moveRequest(kPatientMove, destination, query);
    CONDITION cond =
        SRV_CMoveRequest(&client.association, &client.params, &rq, last, collectProgress, log, "");
    DCM_CloseObject(&query);
    return cond;
}

} // namespace srvtest
