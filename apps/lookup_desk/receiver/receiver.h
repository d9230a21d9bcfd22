// The client's storage receiver: an acceptor for the common storage classes
// that keeps what it receives, unchanged, as
// <folder>/<Patient ID>/<Study Instance UID>/<SOP Instance UID>.dcm. It runs
// on threads of its own and takes associations only from the calling AE
// titles it is told (the configured servers) unless it allows any.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apps/common/requestor.h"
#include "msg/messages.h"

namespace receiver {

inline constexpr const char* DEFAULT_AE_TITLE = "LOOKUP_DESK";
inline constexpr int DEFAULT_PORT = 11112;
inline constexpr const char* DEFAULT_ADDRESS = "127.0.0.1";

struct Settings {
    std::string aeTitle = DEFAULT_AE_TITLE; // the called AE title it answers to
    std::string address = DEFAULT_ADDRESS;  // where it listens; empty: every interface
    int port = DEFAULT_PORT;                // 0: a free one
    std::string folder;                     // where instances go; must exist
    bool allowAny = false;                  // any calling AE title
    std::vector<std::string> allowed;       // calling AE titles taken otherwise
    int threads = 4;                        // associations served at once
    int idleSeconds = 30;                   // longest silence between commands
    ldpeer::TlsFiles tls;                   // enabled: every association over TLS
};

// What one C-STORE came to.
struct Stored {
    enum class Kind {
        stored,    // a new file
        duplicate, // the same bytes were there already
        refused,   // answered with a failure status
    };
    Kind kind = Kind::refused;
    std::string path; // the file (new or already there); empty when refused
    std::string studyUID;
    uint16_t status = MSG_DIMSE_SUCCESS;
    std::string comment; // the error comment sent with a refusal
};

// Keeps one instance that the service layer has received into a file in
// folder: an SRV_CStoreCallback's work, for the receiver and for the
// instances of a C-GET. Sets the response's status (0x0000; 0xC000 with an
// error comment for UIDs that cannot name a file; 0xA700 with one when it
// cannot be written) and takes the file when it keeps it.
Stored storeInstance(const std::string& folder, MSG_CStoreRq* request, MSG_CStoreRsp* response);

// Makes the folder and those above it when missing (mode 0700); false with
// the reason.
bool makeFolder(const std::string& folder, std::string* error);

// Whether the receiver could listen over TLS with these files (read as it
// would read them: a key open to others is refused); false with the reason
// it would give ("TLS set-up failed: ..."). True when TLS is off.
bool checkTls(const ldpeer::TlsFiles& tls, std::string* error);
// What the listening lines add after the port: "", " over TLS" or " over
// TLS (client certificates required)".
std::string tlsWords(const ldpeer::TlsFiles& tls);

// What the receiver tells, on its own threads.
struct Event {
    enum class Kind {
        instance,      // a C-STORE was answered: see stored
        refusedCaller, // an association from a calling AE title not allowed
    };
    Kind kind = Kind::instance;
    std::string callingTitle, address;
    Stored stored;
};
using Listener = std::function<void(const Event&)>;

struct Counts {
    long long stored = 0, duplicates = 0, refused = 0, refusedCallers = 0;
};

class Receiver {
  public:
    explicit Receiver(Settings settings, Listener listener = {});
    ~Receiver(); // stops
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // Listens and serves on threads of its own; false with the reason when
    // it cannot (the folder is missing, the port is taken...).
    bool start(std::string* error);
    // Ends every association and stops listening. Safe to call twice.
    void stop();
    bool running() const;
    int port() const;
    const Settings& settings() const;

    // Who may associate from now on.
    void allow(std::vector<std::string> callingTitles, bool allowAny);
    Counts counts() const;
    // The folder the last instance of the study went to, or empty.
    std::string folderOfStudy(const std::string& studyUID) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace receiver
