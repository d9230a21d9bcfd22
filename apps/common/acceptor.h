// Our acceptor: one loop for the demo server, ld_findscp and the test
// servers. It listens, checks each association request against a policy,
// answers the proposed contexts, and serves C-ECHO, C-FIND, C-MOVE, C-GET
// and C-STORE on a bounded number of threads until it is stopped. C-MOVE
// and C-GET send the provider's files as C-STORE sub-operations: to the
// destination on an association of their own, or back on the same one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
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
    // An instance received on a storage context, as SRV_CStoreCallback gets
    // it: request->fileName is the file it was written to (in storeFolder),
    // request->dataSet its decoded data set, response preset to success.
    // Set another status (and error comment) to refuse it; keep the file by
    // renaming it and setting request->fileName to null. The default
    // refuses every instance (0xC000).
    virtual CONDITION store(const Caller& caller, MSG_CStoreRq* request, MSG_CStoreRsp* response);
    // Where received instances are written first: the folder they are
    // renamed into, so that the rename stays on one file system. Empty: the
    // process's private spill folder.
    virtual std::string storeFolder(const Caller& caller);
};

// Who may associate, and which classes are accepted (the others are
// answered "abstract syntax not supported").
struct AcceptPolicy {
    std::string calledTitle;                // empty: any called title
    std::vector<std::string> callingTitles; // empty: any calling title
    bool thisMachineOnly = true;            // refuse peers that are not on this machine
    std::vector<std::string> classes = {kVerification, kPatientRootFind, kStudyRootFind,
                                        kPatientRootMove, kStudyRootMove};
    // Also the common storage classes (SRV_STORAGE_CLASSES), in every
    // transfer syntax we store, as a storage receiver accepts them. Apart
    // from this, storage contexts in which the peer proposes to take the SCP
    // role are accepted, in an uncompressed syntax, when classes hold a
    // C-GET class: they carry our sub-operations.
    bool storage = false;
    // Asked last, for a request that passed every check above: false
    // refuses it (calling AE title not recognised). Called on the thread
    // that would serve the association; may be empty.
    std::function<bool(const Caller&)> admits;
    // Largest P-DATA we take. Larger PDUs cut a peer's per-PDU cost when it
    // sends whole images.
    int32_t maxPDU = 16384;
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
    TlsFiles tls;        // enabled: every association over TLS (a certificate is required)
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
