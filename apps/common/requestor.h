// Opening requestor associations: one opener for the tools, the tests and
// (through requestAssociation and a report of its own) the client.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "srv/srv.h"

namespace ldpeer {

inline constexpr const char* kVerification = "1.2.840.10008.1.1";
inline constexpr const char* kPatientRootFind = "1.2.840.10008.5.1.4.1.2.1.1";
inline constexpr const char* kPatientRootMove = "1.2.840.10008.5.1.4.1.2.1.2";
inline constexpr const char* kStudyRootFind = "1.2.840.10008.5.1.4.1.2.2.1";
inline constexpr const char* kStudyRootMove = "1.2.840.10008.5.1.4.1.2.2.2";
inline constexpr const char* kPatientRootGet = "1.2.840.10008.5.1.4.1.2.1.3";
inline constexpr const char* kStudyRootGet = "1.2.840.10008.5.1.4.1.2.2.3";

// DICOM over TLS: off unless enabled. Files are PEM.
struct TlsFiles {
    bool enabled = false;
    std::string trusted;     // CA certificates (file or folder); empty: the system's store
    std::string certificate; // ours: required to accept, optional to request
    std::string privateKey;  // its key, open to its owner only
    bool requirePeerCertificate = false; // accepting: refuse clients without one
};

// Puts the files on the network (DUL_SetTLS) when enabled, plain TCP
// otherwise. DUL_TLS_SETUP_FAILED with the reason pushed when refused.
CONDITION applyTls(DUL_NetworkHandle* network, const TlsFiles& tls);

// Where to connect and as whom.
struct Endpoint {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string calledTitle = "ANY-SCP";
    std::string callingTitle = "LDSCU";
    // Our own presentation address as the parameters show it.
    std::string callingAddress = "localhost";
    TlsFiles tls = {}; // applied to the requestor's network by Requestor::open
};

enum class Opened {
    accepted,
    rejected,     // the peer answered A-ASSOCIATE-RJ (reasons in the parameters)
    classRefused, // a class could not be proposed; nothing was sent
    failed,       // no answer: no connection, an abort, a time-out...
};

// How an opening is told. Every hook may be null (then nothing is said);
// the condition stack keeps what the failure pushed unless a hook empties it.
struct OpenReport {
    void (*accepted)(const DUL_AssociationParameters& params) = nullptr;
    void (*rejected)(const DUL_AssociationParameters& params) = nullptr;
    void (*classRefused)(const char* sopClass) = nullptr;
    void (*failed)(CONDITION cond) = nullptr;
};

// The console form: "Association accepted, parameters:" and the parameter
// dump on standard output; a rejection's two lines on standard error;
// conditions dumped on standard error for a refused class or a failure.
extern const OpenReport kConsoleReport;

// Writes "host:port", the titles and our address into the parameters. False
// (the parameters untouched) when a title or the address does not fit.
bool setEndpoint(DUL_AssociationParameters* params, const Endpoint& endpoint);

// Proposes each class with the role (a class already on the record keeps
// its context, so a record reused for several associations proposes all it
// ever had) and requests the association on the network.
Opened requestAssociation(DUL_NetworkHandle* network, DUL_AssociationParameters* params,
                          const std::vector<const char*>& classes, int role,
                          DUL_AssociationHandle* association, const OpenReport& report = {});

// One requestor association with a parameter record of its own, for tools
// and tests. The destructor aborts an association still open, frees the
// record's lists and drops a network it opened itself.
class Requestor {
  public:
    // network may be null: a network is opened (time-out in seconds) on open.
    explicit Requestor(DUL_NetworkHandle* network = nullptr, int timeout = 30);
    ~Requestor();
    Requestor(const Requestor&) = delete;
    Requestor& operator=(const Requestor&) = delete;

    Opened open(const Endpoint& endpoint, const std::vector<const char*>& classes,
                const OpenReport& report = {}, int role = DUL_ROLE_SCU);
    // true when the peer confirmed the release; the association is gone after.
    bool release();
    void abort();
    // Forgets an association the peer has already ended (an abort it sent),
    // sending nothing.
    void drop();

    bool isOpen() const { return association_ != nullptr; }
    DUL_AssociationHandle* association() { return &association_; }
    DUL_AssociationParameters* params() { return &params_; }
    // The accepted context of the class on the open association, or null.
    DUL_PresentationContext* context(const char* sopClass) const;

  private:
    DUL_NetworkHandle own_ = nullptr;
    DUL_NetworkHandle* network_;
    int timeout_;
    DUL_AssociationParameters params_{};
    DUL_AssociationHandle association_ = nullptr;
};

// Request records with the next message ID of the process, for an
// identifier that stays the caller's.
MSG_CFindRq findRequest(const char* sopClass, DCM_Object identifier);
MSG_CMoveRq moveRequest(const char* sopClass, const char* destination, DCM_Object identifier);
MSG_CGetRq getRequest(const char* sopClass, DCM_Object identifier);

// One C-ECHO on the open association: true when the peer answered it (its
// status in *status when given) within the service layer's response limit.
bool echo(Requestor& requestor, uint16_t* status = nullptr);

} // namespace ldpeer
