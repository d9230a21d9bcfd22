/*
 * Opens, ends and fills associations on the requesting side. Requestor::open ends any earlier
 * association, opens the network if there is none yet, applies TLS, writes titles and addresses
 * into the parameters, and lets requestAssociation propose the classes and send the request. Every
 * outcome goes to the matching callback of the report, if set, and comes back as an Opened value.
 * The request builders fill in DIMSE commands to be sent on the open association.
 */
#include "apps/common/requestor.h"

#include <cstdio>
#include <cstring>

namespace ldpeer {
namespace {

void printAccepted(const DUL_AssociationParameters& params) {
    std::printf("Association accepted, parameters:-------------\n");
    DUL_PrintParameters(&params);
}

void printRejected(const DUL_AssociationParameters& params) {
    std::fprintf(stderr, "Association Rejected\n");
    std::fprintf(stderr, " Result: %2x Source %2x Reason %2x\n", params.rejectResult,
                 params.rejectSource, params.rejectReason);
}

void dumpClass(const char*) {
    COND_DumpConditions();
}

void dumpFailure(CONDITION) {
    COND_DumpConditions();
}

// Copies the whole text or nothing.
bool fits(char* field, size_t size, const std::string& text) {
    // A text as long as the field is refused too, because its final NUL needs a byte: a field of
    // 17 holds 16 characters.
    if (text.size() >= size) return false;
    std::memcpy(field, text.c_str(), text.size() + 1);
    return true;
}

} // namespace

const OpenReport kConsoleReport{printAccepted, printRejected, dumpClass, dumpFailure};

CONDITION applyTls(DUL_NetworkHandle* network, const TlsFiles& tls) {
    // Null settings are passed on explicitly, so that a network used with TLS before does not keep
    // its old settings.
    if (!tls.enabled) return DUL_SetTLS(network, nullptr);
    DUL_TLSSettings s{tls.trusted.c_str(), tls.certificate.c_str(), tls.privateKey.c_str(), nullptr,
                      tls.requirePeerCertificate};
    return DUL_SetTLS(network, &s);
}

bool setEndpoint(DUL_AssociationParameters* params, const Endpoint& e) {
    const std::string address = e.host + ":" + std::to_string(e.port);
    // Works on a copy, so that a text that does not fit leaves params as they were.
    DUL_AssociationParameters copy = *params;
    if (!fits(copy.calledAddress, sizeof copy.calledAddress, address) ||
        !fits(copy.callingAddress, sizeof copy.callingAddress, e.callingAddress) ||
        !fits(copy.calledTitle, sizeof copy.calledTitle, e.calledTitle) ||
        !fits(copy.callingTitle, sizeof copy.callingTitle, e.callingTitle))
        return false;
    *params = copy;
    return true;
}

Opened requestAssociation(DUL_NetworkHandle* network, DUL_AssociationParameters* params,
                          const std::vector<const char*>& classes, int role,
                          DUL_AssociationHandle* association, const OpenReport& report) {
    for (const char* sopClass : classes)
        if (SRV_RequestServiceClass(sopClass, role, params) != SRV_NORMAL) {
            // Classes proposed before this one stay in params; no association has been requested
            // yet.
            if (report.classRefused != nullptr) report.classRefused(sopClass);
            return Opened::classRefused;
        }
    CONDITION cond = DUL_RequestAssociation(network, params, association);
    if (cond == DUL_NORMAL) {
        if (report.accepted != nullptr) report.accepted(*params);
        return Opened::accepted;
    }
    if (cond == DUL_ASSOCIATION_REJECTED) {
        if (report.rejected != nullptr) report.rejected(*params);
        return Opened::rejected;
    }
    if (report.failed != nullptr) report.failed(cond);
    return Opened::failed;
}

// A network passed in is shared and stays the caller's. Without one, network_ points at own_,
// which the first open() fills.
Requestor::Requestor(DUL_NetworkHandle* network, int timeout)
    : network_(network != nullptr ? network : &own_), timeout_(timeout) {
    DUL_InitParameters(&params_);
}

Requestor::~Requestor() {
    // The association goes first, then the parameter lists, and last the network it ran on. Only a
    // network of our own is dropped.
    abort();
    DUL_FreeParameterLists(&params_);
    if (own_ != nullptr) DUL_DropNetwork(&own_);
}

Opened Requestor::open(const Endpoint& endpoint, const std::vector<const char*>& classes,
                       const OpenReport& report, int role) {
    // Without this the handle of an association still open would be overwritten and lost.
    abort();
    if (*network_ == nullptr) {
        CONDITION cond =
            DUL_OpenNetwork(DUL_NETWORK_TCP, DUL_AEREQUESTOR, nullptr, timeout_, 0, network_);
        if (cond != DUL_NORMAL) {
            if (report.failed != nullptr) report.failed(cond);
            return Opened::failed;
        }
    }
    // Applied at every open, since each endpoint brings its own TLS files while the network may be
    // reused.
    if (CONDITION cond = applyTls(network_, endpoint.tls); cond != DUL_NORMAL) {
        if (report.failed != nullptr) report.failed(cond);
        return Opened::failed;
    }
    if (!setEndpoint(&params_, endpoint)) {
        // Nothing has failed in the library here, so a condition is pushed to give the report
        // something to show.
        CONDITION cond =
            COND_PushCondition(DUL_ILLEGAL_SERVICE_PARAMETER,
                               "A title or address is too long for the association: %s as %s",
                               endpoint.calledTitle.c_str(), endpoint.callingTitle.c_str());
        if (report.failed != nullptr) report.failed(cond);
        return Opened::failed;
    }
    Opened opened = requestAssociation(network_, &params_, classes, role, &association_, report);
    // A failed or rejected request may leave a handle behind; dropping it keeps the rule that
    // association_ is set only while an association is open.
    if (opened != Opened::accepted) drop();
    return opened;
}

bool Requestor::release() {
    if (association_ == nullptr) return false;
    // Any answer but a confirmed release gives false, yet the handle is dropped all the same.
    bool confirmed = DUL_ReleaseAssociation(&association_) == DUL_RELEASE_CONFIRMED;
    drop();
    return confirmed;
}

void Requestor::abort() {
    if (association_ == nullptr) return;
    DUL_AbortAssociation(&association_);
    drop();
}

void Requestor::drop() {
    if (association_ != nullptr) DUL_DropAssociation(&association_);
}

DUL_PresentationContext* Requestor::context(const char* sopClass) const {
    // The search needs the parameters as the peer answered them, hence null while no association
    // is open.
    return association_ != nullptr ? SRVPRV_PresentationContext(&params_, sopClass) : nullptr;
}

namespace {

// Shared by C-FIND and C-GET, whose requests have the same fields here; type alone tells them
// apart.
MSG_CFindRq queryRequest(MSG_Type type, const char* sopClass, DCM_Object identifier) {
    MSG_CFindRq rq{};
    rq.type = type;
    rq.messageID = SRV_MessageIDOut();
    rq.dataSetType = MSG_DATASET_PRESENT;
    // A UID longer than the field is cut, not refused.
    std::snprintf(rq.classUID, sizeof rq.classUID, "%s", sopClass);
    rq.identifier = identifier;
    return rq;
}

} // namespace

MSG_CFindRq findRequest(const char* sopClass, DCM_Object identifier) {
    return queryRequest(MSG_TYPE_C_FIND_RQ, sopClass, identifier);
}

MSG_CGetRq getRequest(const char* sopClass, DCM_Object identifier) {
    return queryRequest(MSG_TYPE_C_GET_RQ, sopClass, identifier);
}

MSG_CMoveRq moveRequest(const char* sopClass, const char* destination, DCM_Object identifier) {
    MSG_CMoveRq rq{};
    rq.type = MSG_TYPE_C_MOVE_RQ;
    rq.messageID = SRV_MessageIDOut();
    rq.dataSetType = MSG_DATASET_PRESENT;
    std::snprintf(rq.classUID, sizeof rq.classUID, "%s", sopClass);
    std::snprintf(rq.moveDestination, sizeof rq.moveDestination, "%s", destination);
    rq.identifier = identifier;
    return rq;
}

bool echo(Requestor& r, uint16_t* status) {
    MSG_CEchoRq rq{};
    rq.type = MSG_TYPE_C_ECHO_RQ;
    rq.messageID = SRV_MessageIDOut();
    rq.dataSetType = MSG_DATASET_NONE;
    std::snprintf(rq.classUID, sizeof rq.classUID, "%s", kVerification);
    MSG_CEchoRsp rsp{};
    // True means that a response came, not that it reports success: the caller has to look at
    // status. On failure *status is left untouched and the conditions stay on the stack.
    if (SRV_CEchoRequest(r.association(), r.params(), &rq, &rsp) != SRV_NORMAL) return false;
    if (status != nullptr) *status = rsp.status;
    return true;
}

} // namespace ldpeer
