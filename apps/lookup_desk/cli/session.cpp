#include "apps/lookup_desk/cli/session.h"

#include <unistd.h>

#include <cstdio>

namespace cli {

namespace {

std::string failureText;

void keepAndDump(CONDITION) {
    failureText = Session::dumpFailure();
}

const char* rejectionWords(int source, int reason) {
    if (source == 1 && reason == 2) return "application context not supported";
    if (source == 1 && reason == 3) return "calling AE title not recognised";
    if (source == 1 && reason == 7) return "called AE title not recognised";
    if (source == 2 && reason == 2) return "protocol version not supported";
    if (source == 3 && reason == 1) return "temporary congestion";
    if (source == 3 && reason == 2) return "local limit exceeded";
    return "no reason given";
}

} // namespace

std::string Session::dumpFailure() {
    // Visited from the top down: the last one seen is the cause.
    static std::string text;
    text.clear();
    COND_ExtractConditions([](CONDITION, const char* t) {
        text = t;
        return 1;
    });
    COND_DumpConditions();
    return text.empty() ? std::string("no answer") : text;
}

Session::Session(const Target& target) : target_(target) {
    if (DUL_OpenNetwork(DUL_NETWORK_TCP, DUL_AEREQUESTOR, nullptr, 180, 2, &network_) !=
        DUL_NORMAL) {
        network_ = nullptr;
        return;
    }
    if (target.timeoutSeconds > 0)
        DUL_SetTimeouts(&network_, target.timeoutSeconds, target.timeoutSeconds,
                        target.timeoutSeconds);
    SRV_SetResponseTimeout(target.timeoutSeconds);
    requestor_ = new ldpeer::Requestor(&network_);
}

Session::~Session() {
    if (requestor_ != nullptr) {
        if (requestor_->isOpen()) requestor_->release();
        delete requestor_;
    }
    if (network_ != nullptr) DUL_DropNetwork(&network_);
}

bool Session::open(const char* sopClass, std::string* status) {
    if (requestor_ == nullptr) {
        *status = "the network could not be opened: " + dumpFailure();
        return false;
    }
    char localHost[80] = "";
    gethostname(localHost, sizeof localHost - 1);
    ldpeer::Endpoint endpoint{target_.host, std::stoi(target_.port), target_.called,
                              target_.calling, localHost};
    ldpeer::OpenReport report = ldpeer::kConsoleReport;
    report.failed = keepAndDump;
    switch (requestor_->open(endpoint, {sopClass}, report)) {
    case ldpeer::Opened::accepted:
        if (requestor_->context(sopClass) != nullptr) return true;
        *status =
            std::string("the server accepted the association but not ") +
            (sopClass == std::string(ldpeer::kVerification) ? "Verification" : "Patient Root find");
        return false;
    case ldpeer::Opened::rejected: {
        const DUL_AssociationParameters& p = *requestor_->params();
        const char* source = p.rejectSource == 1   ? "service user"
                             : p.rejectSource == 2 ? "service provider (ACSE)"
                                                   : "service provider (presentation)";
        *status = std::string("association rejected (") +
                  (p.rejectResult == 1 ? "permanent" : "transient") + ", " + source +
                  "): " + rejectionWords(p.rejectSource, p.rejectReason);
        return false;
    }
    case ldpeer::Opened::classRefused:
        *status = "the service could not be proposed";
        return false;
    case ldpeer::Opened::failed:
        *status = "server not reached: " + failureText;
        return false;
    }
    return false;
}

} // namespace cli
