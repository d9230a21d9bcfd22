/*
 * Takes instances from C-STORE requests and keeps each as a file placed by patient, study and
 * instance. An association first passes admits(); store() then hands its requests to
 * storeInstance(), whose Stored result feeds the counts, the remembered study folders and the
 * listener. start() builds the acceptor around Impl, and stop() destroys it. The acceptor calls
 * Impl from threads of its own, so what allow(), counts() and folderOfStudy() share with them is
 * kept under one lock.
 */
#include "apps/lookup_desk/receiver/receiver.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "apps/common/acceptor.h"
#include "apps/lookup_desk/receiver/store_path.h"

namespace receiver {
namespace {

constexpr DCM_Tag PATIENT_ID = DCM_MAKETAG(0x0010, 0x0020);
constexpr DCM_Tag STUDY_UID = DCM_MAKETAG(0x0020, 0x000D);
// Patient ID is LO: longer is not a Patient ID, and would not fit a name.
constexpr size_t MAX_PATIENT_ID = 64;
// Studies whose folder is remembered; the oldest are forgotten.
constexpr size_t REMEMBERED_STUDIES = 10000;

struct Value {
    explicit Value(DCM_Tag t) : tag(t) {}
    DCM_Tag tag;
    bool present = false;
    uint32_t length = 0;
    std::string text;
};

// present is set even for an empty value, so storeInstance() can tell a missing Study Instance UID
// from a malformed one. A tag with a non-string representation counts as absent.
CONDITION noteLength(const DCM_ElementSpec* e, void* ctx) {
    for (Value& v : *static_cast<std::vector<Value>*>(ctx))
        if (v.tag == e->tag && DCM_IsStringVR(e->representation)) {
            v.present = true;
            v.length = e->length;
        }
    return DCM_NORMAL;
}

// The values whole (one walk for their lengths, one to read them); nothing
// is pushed on the condition stack.
void readValues(DCM_Object* object, std::vector<Value>& values) {
    DCM_ScanParseObject(object, nullptr, 0, nullptr, 0, noteLength, &values);
    for (Value& v : values) {
        // Lengths 0 and 0xFFFFFFFF (undefined length in DICOM) leave text empty, since neither
        // gives a size to read into.
        if (!v.present || v.length == 0 || v.length == 0xFFFFFFFF) continue;
        std::vector<char> buffer(size_t(v.length) + 1, '\0');
        uint32_t flags = 0;
        DCM_FlaggedElement f{{v.tag, DCM_UK, "", 1, v.length, buffer.data()}, 1, &flags};
        DCM_ScanParseObject(object, nullptr, 0, &f, 1, nullptr, nullptr);
        v.text.assign(buffer.data());
        // DICOM pads values to an even length: "PAT7A " of 6 bytes becomes "PAT7A", so the padding
        // stays out of the folder name.
        while (!v.text.empty() && (v.text.back() == ' ' || v.text.back() == '\0'))
            v.text.pop_back();
    }
}

Stored refuse(MSG_CStoreRsp* response, uint16_t status, const std::string& comment) {
    response->status = status;
    // snprintf cuts a long comment to the field and ends it with a NUL. s.comment is then copied
    // from the field, so the listener sees exactly what the sender is told.
    std::snprintf(response->errorComment, sizeof response->errorComment, "%s", comment.c_str());
    response->conditionalFields |= MSG_K_C_STORERSP_ERRORCOMMENT;
    Stored s;
    s.status = status;
    s.comment = response->errorComment;
    return s;
}

// A text from the sender, safe to show in an error comment.
std::string shown(const std::string& text) {
    std::string out;
    for (unsigned char c : text.substr(0, 24))
        out += c >= 0x20 && c < 0x7f ? char(c) : '?';
    return text.size() > 24 ? out + "..." : out;
}

} // namespace

// The identifiers are checked before the file is touched. A refusal returns with request->fileName
// still set, which leaves the file to the caller.
Stored storeInstance(const std::string& folder, MSG_CStoreRq* request, MSG_CStoreRsp* response) {
    const std::string instance = uidName(request->instanceUID);
    if (instance.empty())
        return refuse(response, MSG_DIMSE_UNABLE_TO_PROCESS,
                      "SOP Instance UID is not a UID: " + shown(request->instanceUID));
    std::vector<Value> values{Value(PATIENT_ID), Value(STUDY_UID)};
    readValues(&request->dataSet, values);
    const std::string study = uidName(values[1].text);
    if (study.empty())
        return refuse(response, MSG_DIMSE_UNABLE_TO_PROCESS,
                      values[1].present
                          ? "Study Instance UID is not a UID: " + shown(values[1].text)
                          : std::string("No Study Instance UID"));
    // Measured after the padding is trimmed. A missing Patient ID is empty text here and is not
    // refused; patientFolderName() gets it as it is.
    if (values[0].text.size() > MAX_PATIENT_ID)
        return refuse(response, MSG_DIMSE_UNABLE_TO_PROCESS,
                      "Patient ID longer than 64 characters");
    const std::string patient = patientFolderName(values[0].text);

    Placement p = placeInstance(folder, request->fileName, patient, study, instance);
    if (p.kind == Placement::Kind::failed)
        return refuse(response, MSG_DIMSE_OUT_OF_RESOURCES,
                      std::string("Not stored: ") + std::strerror(p.error));
    request->fileName = nullptr; // moved, or removed as a duplicate
    Stored s;
    s.kind = p.kind == Placement::Kind::stored ? Stored::Kind::stored : Stored::Kind::duplicate;
    s.path = p.path;
    s.studyUID = study;
    return s;
}

struct Receiver::Impl : ldpeer::Provider {
    Impl(Settings s, Listener l) : settings(std::move(s)), listener(std::move(l)) {
        allowed = settings.allowed;
        allowAny = settings.allowAny;
    }

    CONDITION store(const ldpeer::Caller& caller, MSG_CStoreRq* request,
                    MSG_CStoreRsp* response) override {
        Event e;
        e.kind = Event::Kind::instance;
        e.callingTitle = caller.callingTitle;
        e.address = caller.address;
        e.stored = storeInstance(settings.folder, request, response);
        {
            // Held for the bookkeeping only: the file work above runs unlocked, so associations
            // can store in parallel, and the listener below may call counts() or folderOfStudy()
            // without a deadlock.
            std::lock_guard guard(lock);
            const Stored& s = e.stored;
            if (s.kind == Stored::Kind::stored) counts.stored++;
            if (s.kind == Stored::Kind::duplicate) counts.duplicates++;
            if (s.kind == Stored::Kind::refused) counts.refused++;
            if (s.kind != Stored::Kind::refused) {
                if (studyFolders.size() >= REMEMBERED_STUDIES) studyFolders.clear();
                // The path less its file name: "/in/P1/1.2/1.2.3.dcm" gives "/in/P1/1.2". A
                // duplicate updates it too, since its file is there.
                studyFolders[s.studyUID] = s.path.substr(0, s.path.rfind('/'));
            }
        }
        if (listener) listener(e);
        // Normal even for a refusal, which travels in the response's status.
        return SRV_NORMAL;
    }

    std::string storeFolder(const ldpeer::Caller&) override { return settings.folder; }

    bool admits(const ldpeer::Caller& caller) {
        {
            std::lock_guard guard(lock);
            if (allowAny ||
                std::find(allowed.begin(), allowed.end(), caller.callingTitle) != allowed.end())
                return true;
            counts.refusedCallers++;
        }
        if (listener) {
            Event e;
            e.kind = Event::Kind::refusedCaller;
            e.callingTitle = caller.callingTitle;
            e.address = caller.address;
            listener(e);
        }
        return false;
    }

    Settings settings;
    Listener listener;
    // Guards allowed, allowAny, counts and studyFolders. settings and listener are read without
    // it, so they must not change while the acceptor runs.
    mutable std::mutex lock;
    std::vector<std::string> allowed;
    bool allowAny = false;
    Counts counts;
    std::map<std::string, std::string> studyFolders;
    // Declared last so that it is destroyed first, while the lock, the map and the listener its
    // threads use still exist.
    std::unique_ptr<ldpeer::Acceptor> acceptor;
};

Receiver::Receiver(Settings settings, Listener listener)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(listener))) {}

Receiver::~Receiver() {
    stop();
}

bool makeFolder(const std::string& folder, std::string* error) {
    // Makes one level at each '/' and at the end: "/a/b" makes "/a" at 2 and "/a/b" at 4. Starting
    // at 1 passes over the leading '/', which would give an empty name.
    for (size_t at = 1; at <= folder.size(); at++) {
        if (at < folder.size() && folder[at] != '/') continue;
        const std::string part = folder.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = "cannot create the folder " + part + ": " + std::strerror(errno);
            return false;
        }
    }
    // EEXIST also comes for a plain file of that name, so the end result is checked. An empty
    // folder, for which the loop does nothing, fails here too.
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = folder + " is not a folder";
        return false;
    }
    return true;
}

namespace {

// The cause at the bottom of the condition stack, which is then emptied.
std::string stackCause() {
    // Static because the callback is a plain function pointer and can capture nothing; per thread
    // so that two threads failing at once keep their causes apart.
    static thread_local std::string cause;
    cause.clear();
    COND_ExtractConditions([](CONDITION, const char* text) {
        if (text != nullptr && text[0] != '\0') cause = text;
        return 1;
    });
    COND_PopCondition(1);
    return cause.empty() ? std::string("no reason given") : cause;
}

} // namespace

bool checkTls(const ldpeer::TlsFiles& tls, std::string* error) {
    if (!tls.enabled) return true;
    if (tls.certificate.empty() || tls.privateKey.empty()) {
        *error = "TLS needs the receiver's certificate and its private key";
        return false;
    }
    // A requestor's network reads the same files without taking a port.
    DUL_NetworkHandle network = nullptr;
    if (DUL_OpenNetwork(DUL_NETWORK_TCP, DUL_AEREQUESTOR, nullptr, 10, 0, &network) != DUL_NORMAL) {
        *error = stackCause();
        return false;
    }
    const bool ok = ldpeer::applyTls(&network, tls) == DUL_NORMAL;
    if (!ok) *error = stackCause();
    DUL_DropNetwork(&network);
    return ok;
}

std::string tlsWords(const ldpeer::TlsFiles& tls) {
    if (!tls.enabled) return {};
    return tls.requirePeerCertificate ? " over TLS (client certificates required)" : " over TLS";
}

bool Receiver::start(std::string* error) {
    Impl& m = *impl_;
    if (m.acceptor) return true;
    const Settings& s = m.settings;
    if (s.folder.empty()) {
        *error = "no folder to store the instances in";
        return false;
    }
    if (!makeFolder(s.folder, error)) return false;
    ldpeer::AcceptPolicy policy;
    policy.calledTitle = s.aeTitle;
    // Images come from servers elsewhere when it listens beyond this machine.
    policy.thisMachineOnly = false;
    policy.classes = {ldpeer::kVerification};
    policy.storage = true;
    policy.maxPDU = DUL_MAX_MAX_PDU; // instances arrive in 8x fewer PDUs than at 16 KB
    policy.admits = [&m](const ldpeer::Caller& caller) { return m.admits(caller); };
    ldpeer::AcceptorOptions options;
    options.address = s.address;
    options.port = s.port;
    options.threads = s.threads;
    options.idleSeconds = s.idleSeconds;
    options.verbose = false;
    options.tls = s.tls;
    auto acceptor = std::make_unique<ldpeer::Acceptor>(m, policy, options);
    if (!acceptor->listen()) {
        *error = "cannot listen on " +
                 (s.address.empty() ? std::string("every interface") : s.address) + " port " +
                 std::to_string(s.port) + ": " + stackCause();
        return false;
    }
    // With port 0 the system picks one, and this records it for port(). It is written before the
    // acceptor's threads start, as settings has no lock. A start() after a stop() asks for this
    // same port.
    m.settings.port = acceptor->port();
    acceptor->start();
    m.acceptor = std::move(acceptor);
    return true;
}

void Receiver::stop() {
    impl_->acceptor.reset(); // stops and waits for its associations
}

bool Receiver::running() const {
    return impl_->acceptor != nullptr;
}

int Receiver::port() const {
    return impl_->settings.port;
}

const Settings& Receiver::settings() const {
    return impl_->settings;
}

void Receiver::allow(std::vector<std::string> callingTitles, bool allowAny) {
    std::lock_guard guard(impl_->lock);
    impl_->allowed = std::move(callingTitles);
    impl_->allowAny = allowAny;
}

Counts Receiver::counts() const {
    std::lock_guard guard(impl_->lock);
    return impl_->counts;
}

// Known from memory alone: a study stored before this Receiver was made gives empty, though its
// folder may exist.
std::string Receiver::folderOfStudy(const std::string& studyUID) const {
    std::lock_guard guard(impl_->lock);
    auto it = impl_->studyFolders.find(studyUID);
    return it != impl_->studyFolders.end() ? it->second : std::string();
}

} // namespace receiver
