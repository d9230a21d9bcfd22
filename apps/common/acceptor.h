// Our acceptor: one loop for the demo server, ld_findscp and the test
// servers. It listens, checks each association request against a policy,
// answers the proposed contexts, and serves C-ECHO, C-FIND, C-MOVE, C-GET
// and C-STORE on a bounded number of threads until it is stopped. C-MOVE
// and C-GET send the provider's files as C-STORE sub-operations: to the
// destination on an association of their own, or back on the same one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "apps/common/dataset.h"
#include "apps/common/requestor.h"

namespace ldpeer {

// The peer of one association.
struct Caller {
    std::string callingTitle, calledTitle, address;
};

// What a C-FIND finds: each match goes out as a pending response, then the
// final status (with its comment, when it is not success).
struct FindAnswer {
    std::vector<Attributes> matches;
    uint16_t status = MSG_DIMSE_SUCCESS;
    std::string errorComment;
};

// What a C-MOVE or C-GET sends: one C-STORE sub-operation per part-10
// file. A status other than success refuses the request with it (and the
// comment); nothing is sent then.
struct Retrieval {
    std::vector<std::string> files;
    uint16_t status = MSG_DIMSE_SUCCESS;
    std::string errorComment;
};

// An instance a peer stored with us: the UIDs of its C-STORE, the temporary
// part-10 file it was written to (the data set exactly as it came, behind
// our meta header), the data set decoded from it, and the AE title of the
// C-MOVE it serves when the C-STORE names one.
struct Received {
    std::string sopClass, sopInstance;
    std::string fileName;
    DCM_Object* dataSet = nullptr;
    std::string moveOriginator;
};

// How a C-STORE is answered. kept: the provider took the file (renamed it
// away); otherwise it is removed.
struct StoreAnswer {
    uint16_t status = MSG_DIMSE_SUCCESS;
    std::string errorComment;
    bool kept = false;
};

// The application behind an acceptor. One object serves every association,
// from several threads at once: its methods must be safe for that. An
// exception from one is answered as a failure to process.
class Provider {
  public:
    virtual ~Provider() = default;
    // level is the request's Query/Retrieve Level, already checked by the
    // service layer; query is the request's identifier.
    virtual FindAnswer find(const Caller& caller, const char* sopClass, const std::string& level,
                            DCM_Object* query);
    // The instances that a C-MOVE to destination (an AE title that
    // moveDestination knows) or a C-GET (destination empty) sends.
    virtual Retrieval retrieve(const Caller& caller, const char* sopClass, const std::string& level,
                               const std::string& destination, DCM_Object* query);
    // Where the move destination with that AE title listens; false for a
    // title it does not know (answered 0xA801 "Move destination unknown").
    virtual bool moveDestination(const Caller& caller, const std::string& aeTitle, Endpoint* where);
    // A C-STORE from the peer (see AcceptPolicy::receiveStores).
    virtual StoreAnswer store(const Caller& caller, const Received& instance);
};

// Who may associate, and which classes are accepted (the others are
// answered "abstract syntax not supported").
struct AcceptPolicy {
    std::string calledTitle;                // empty: any called title
    std::vector<std::string> callingTitles; // empty: any calling title
    bool thisMachineOnly = true;            // refuse peers that are not on this machine
    std::vector<std::string> classes = {kVerification, kPatientRootFind, kStudyRootFind,
                                        kPatientRootMove, kStudyRootMove};
    // Storage contexts in which the peer proposes to take the SCP role are
    // accepted, in an uncompressed syntax, when classes hold a C-GET class:
    // they carry our sub-operations. With receiveStores the others are
    // accepted too, in every syntax we store, for the peer's C-STORE requests.
    bool receiveStores = false;
    std::string implementationClassUID = "1.2.826.0.1.3680043.10.1021";
    std::string implementationVersion = "LOOKUP_DESK";
};

struct AcceptorOptions {
    std::string address = "127.0.0.1"; // where to listen
    int port = 0;                      // 0: a free one
    int threads = 4;                   // associations served at once; more are refused as busy
    int idleSeconds = 30;              // longest silence between commands before an abort
    // Longest wait for an association request once connected, and for the
    // rest of a PDU once begun.
    int requestSeconds = 10;
    bool verbose = true; // a line per association and per exchange on stdout
    // Where received instances are written before Provider::store sees them
    // (the folder they are renamed into keeps the rename on one file
    // system); empty: the process's private spill folder.
    std::string storeDirectory;
};

class Acceptor {
  public:
    Acceptor(Provider& provider, AcceptPolicy policy, AcceptorOptions options);
    ~Acceptor(); // stops and waits for every association
    Acceptor(const Acceptor&) = delete;
    Acceptor& operator=(const Acceptor&) = delete;

    // Opens the listening network; false with the conditions on the stack.
    bool listen();
    int port() const;
    const AcceptorOptions& options() const;

    // Serves associations until stop() (call listen() first), on the
    // calling thread (run) or on a thread of the acceptor's (start).
    void run();
    void start();
    // Ends run(): no new association is taken, open ones are aborted at
    // their next silence and sub-operations under way are broken off. Safe
    // from any thread.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace ldpeer
