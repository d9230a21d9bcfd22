/*
 * Holds one network handle and one requestor for the life of an object and turns association
 * failures into a status line. The constructor sets up the network and the waits; on failure it
 * leaves requestor_ null, which open() reports, so requestor() may be used only after open()
 * returned true. Failure texts come from the condition stack through dumpFailure(), directly or by
 * way of the keepAndDump callback and failureText, which sessions share.
 */
#include "apps/lookup_desk/cli/session.h"

#include <unistd.h>

#include <cstdio>

#include "apps/lookup_desk/query_run_private.h"

namespace cli {

namespace {

std::string failureText;

void keepAndDump(CONDITION) {
    failureText = Session::dumpFailure();
}

} // namespace

std::string Session::dumpFailure() {
    // Visited from the top down: the last one seen is the cause.
    static std::string text;
    // The callback has no captures, as a plain function pointer requires, so it can reach the text
    // only because that is static. Clearing it drops the cause of an earlier failure.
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
    // The order matters: the requestor was given the address of network_, so it is released and
    // deleted before the network is dropped.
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
    // std::stoi throws on text that does not start with a number; a target that passed
    // resolveTarget holds 1 to 65535.
    ldpeer::Endpoint endpoint{target_.host,   std::stoi(target_.port),
                              target_.called, target_.calling,
                              localHost,      target_.tls};
    ldpeer::OpenReport report = ldpeer::kConsoleReport;
    report.failed = keepAndDump;
    switch (requestor_->open(endpoint, {sopClass}, report)) {
    case ldpeer::Opened::accepted:
        // An accepted association can still lack a context for the class, so both are needed for
        // success.
        if (requestor_->context(sopClass) != nullptr) return true;
        // The core's words name only its own find and move classes.
        *status = sopClass == std::string(ldpeer::kVerification)
                      ? "the server accepted the association but not Verification"
                      : ldrun::contextRefusalText(*requestor_->params(), sopClass);
        return false;
    case ldpeer::Opened::rejected: {
        const DUL_AssociationParameters& p = *requestor_->params();
        *status = ldrun::rejectionText(p.rejectResult, p.rejectSource, p.rejectReason);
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
