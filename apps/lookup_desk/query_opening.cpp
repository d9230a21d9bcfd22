/*
 * Prepares and opens the associations that the operations run on, and closes them again.
 * commonOpening readies the network, picks the order of the query models, fills the chosen model's
 * parameter record from the server settings and requests the association, going on to the next
 * model when the server refuses the first. The network handle, the association handle and one
 * parameter record per model are shared state, so one association is open at a time and an
 * accepted one must go through commonClosing before the next opening. Failures are noted in the
 * current run, if there is one, and on the console.
 */
#include "apps/lookup_desk/query_opening.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "apps/lookup_desk/query_run_private.h"

namespace ldops {

// Starts from an all-zero record, so no presentation contexts are proposed yet. The titles and
// addresses are placeholders that takeServer replaces before an opening; the application context,
// PDU size, class UID and version stay as set here.
DUL_AssociationParameters startingParameters() {
    DUL_AssociationParameters p{};
    strcpy(p.applicationContext, "1.2.840.10008.3.1.1.1");
    strcpy(p.callingTitle, "Calling AP Title");
    strcpy(p.calledTitle, "DICOM_STORAGE");
    p.maxPDU = 16384;
    strcpy(p.callingAddress, "calling presentation addr");
    strcpy(p.calledAddress, "called presentation addr");
    strcpy(p.requestorClassUID, "1.2.999.7.2.3.1995.2.11.3");
    strcpy(p.requestorVersion, "HOVVKT12MAY2000");
    return p;
}

} // namespace ldops

namespace {

using ldops::startingParameters;

// Study Root keeps a record of its own, so that its proposed contexts do not mix with those
// collected for Patient Root in associationParameters.
DUL_AssociationParameters studyRootParameters = startingParameters();

// How the opening is told: the console texts of the common opening, and
// what the run needs for its status line.
void printAccepted(const DUL_AssociationParameters& params) {
    ldpeer::kConsoleReport.accepted(params);
}

void noteRejected(const DUL_AssociationParameters& params) {
    ldpeer::kConsoleReport.rejected(params);
    if (ldrun::Run* run = ldrun::current()) {
        run->failedStep = ldrun::OpenStep::Association;
        run->openCondition = DUL_ASSOCIATION_REJECTED;
        run->rejected = true;
        run->rejectResult = params.rejectResult;
        run->rejectSource = params.rejectSource;
        run->rejectReason = params.rejectReason;
        // Has to be taken before the pop at the end of this function, which would leave nothing to
        // copy.
        run->openConditions = ldrun::runConditions();
    }
    // Told in our own words: left on the stack, the upper layer's text
    // would come back in the next operation's dump.
    COND_PopCondition(0);
}

void noteClassRefused(const char*) {
    ldrun::Run* run = ldrun::current();
    if (run != nullptr) {
        run->failedStep = ldrun::OpenStep::ServiceClass;
        std::vector<ldrun::ConditionEntry> top = ldrun::runConditions();
        // With nothing on the stack the run still gets a condition that names the kind of failure.
        run->openCondition = top.empty() ? SRV_UNSUPPORTED_SERVICE : top.front().cond;
    }
    ldrun::dumpConditions(run != nullptr ? &run->openConditions : nullptr);
}

// An unknown host, a closed port or a silent server would otherwise look
// like a search that found nothing.
void noteFailed(CONDITION cond) {
    ldrun::Run* run = ldrun::current();
    if (run != nullptr) {
        run->failedStep = ldrun::OpenStep::Association;
        run->openCondition = cond;
    }
    ldrun::dumpConditions(run != nullptr ? &run->openConditions : nullptr);
}

// The entries are matched by position. printAccepted and noteRejected have the same signature, so
// swapping them would compile and report rejections as acceptances.
const ldpeer::OpenReport OPENING_REPORT{printAccepted, noteRejected, noteClassRefused, noteFailed};

} // namespace

// Null until networkReady first opens the network; the handle is then kept and reused by later
// operations.
DUL_NetworkHandle networkHandle = nullptr;
DUL_AssociationParameters associationParameters = startingParameters();

namespace ldops {

// Filled by openAssociation and used by the exchanges and by commonClosing, so a second opening
// before the closing would overwrite a live handle.
DUL_AssociationHandle associationHandle = nullptr;

// Returns the same object on each call. commonOpening relies on that when it compares addresses to
// tell whether the model in use is Patient Root.
const Model& patientRoot() {
    static const Model m{"Patient Root", ldpeer::kPatientRootFind, ldpeer::kPatientRootMove,
                         &associationParameters};
    return m;
}

const Model& studyRoot() {
    static const Model m{"Study Root", ldpeer::kStudyRootFind, ldpeer::kStudyRootMove,
                         &studyRootParameters};
    return m;
}

void refuse(const std::string& text) {
    ldrun::Run* run = ldrun::current();
    // The line is printed when there is no run or no event receiver, and otherwise when the
    // receiver asks for it; the run gets the text in either case.
    if (run == nullptr || run->events == nullptr || run->events->refusalOnConsole())
        fprintf(stderr, "%s\n", text.c_str());
    if (run != nullptr) {
        run->failedStep = ldrun::OpenStep::TextRefused;
        run->refusal = text;
    }
}

bool copyWhole(char* field, size_t size, const char* text, const char* what) {
    size_t n = strlen(text);
    // A text of exactly size characters is refused too, since its NUL would not fit. The field
    // keeps its old content on refusal.
    if (n >= size) {
        char refusal[256];
        snprintf(refusal, sizeof refusal, "%s longer than %zu characters: %s", what, size - 1,
                 text);
        refuse(refusal);
        return false;
    }
    memcpy(field, text, n + 1);
    return true;
}

// The form's texts go into the parameter record as they are, or not at all.
bool takeServer(const ServerSettings* server, DUL_AssociationParameters* p) {
    // Two texts of up to 64 characters, the colon and the NUL need 130 of these 131 bytes, so the
    // address is not cut here and copyWhole judges its full length.
    char address[2 * LD_TEXT_SIZE + 1];
    snprintf(address, sizeof address, "%.*s:%.*s", static_cast<int>(LD_TEXT_SIZE - 1), server->host,
             static_cast<int>(LD_TEXT_SIZE - 1), server->port);
    // Stops at the first text that does not fit. Fields copied before it keep their new values, so
    // after false the record must not be used for an opening.
    if (!copyWhole(p->calledAddress, sizeof p->calledAddress, address, "Image server address") ||
        !copyWhole(p->calledTitle, sizeof p->calledTitle, server->calledAETitle,
                   "Called AE title") ||
        !copyWhole(p->callingTitle, sizeof p->callingTitle, server->callingAETitle,
                   "Calling AE title"))
        return false;
    char localHost[80] = "";
    // One byte is held back: the array starts zeroed, so a name cut without a terminator still
    // ends in one.
    gethostname(localHost, sizeof localHost - 1);
    // Only shown in dumps, so a long local name may be cut.
    size_t n = std::min(strlen(localHost), DUL_LEN_ADDRESS);
    memcpy(p->callingAddress, localHost, n);
    p->callingAddress[n] = '\0';
    return true;
}

bool networkReady() {
    if (networkHandle == nullptr) {
        CONDITION cond =
            DUL_OpenNetwork(DUL_NETWORK_TCP, DUL_AEREQUESTOR, nullptr, 180, 2, &networkHandle);
        if (cond != DUL_NORMAL) {
            if (ldrun::Run* run = ldrun::current()) {
                run->failedStep = ldrun::OpenStep::Network;
                run->openCondition = cond;
            }
            // tried again by the next operation
            ldrun::Run* run = ldrun::current();
            ldrun::dumpConditions(run != nullptr ? &run->openConditions : nullptr);
            return false;
        }
    }
    // Applied on each call, not just when the network is opened, so an operation that finds the
    // network already open gets its limits as well.
    ldrun::applyWaitLimits(&networkHandle);
    return true;
}

ldpeer::Opened openAssociation(DUL_AssociationParameters* params, const char* sopClass) {
    return ldpeer::requestAssociation(&networkHandle, params, {sopClass}, DUL_ROLE_SCU,
                                      &associationHandle, OPENING_REPORT);
}

// Returns the model whose association is now open, which the caller must use for its requests and
// then close, or null with nothing left open. With the automatic choice a patient search tries
// Patient Root and then Study Root; a forced model is the sole entry and has no fallback.
const Model* commonOpening(const ServerSettings* server, Service service, bool preferStudyRoot) {
    if (!networkReady()) return nullptr;
    // Read once, so a change of options during the opening does not affect the order already
    // chosen.
    const QueryModel choice = queryOptions().model;
    std::vector<const Model*> order;
    if (choice == QueryModel::PatientRoot)
        order = {&patientRoot()};
    else if (choice == QueryModel::StudyRoot)
        order = {&studyRoot()};
    else if (preferStudyRoot)
        order = {&studyRoot(), &patientRoot()};
    else
        order = {&patientRoot(), &studyRoot()};
    for (size_t i = 0; i < order.size(); i++) {
        const Model& m = *order[i];
        const bool last = i + 1 == order.size();
        if (!takeServer(server, m.params)) return nullptr;
        if (i > 0)
            printf("Query/Retrieve model: %s (the server refused %s)\n", m.name, order[0]->name);
        else if (&m != &patientRoot())
            printf("Query/Retrieve model: %s\n", m.name);
        const char* sopClass = service == Service::Find ? m.findClass : m.moveClass;
        ldrun::modelTried(m.name, sopClass, m.params, choice != QueryModel::Automatic);
        const ldpeer::Opened opened = openAssociation(m.params, sopClass);
        if (opened == ldpeer::Opened::accepted) {
            // Acceptance of the association does not mean the class was accepted, so the context
            // is looked up while another model remains. The last model is returned without that
            // check.
            if (last || SRVPRV_PresentationContext(m.params, sopClass) != nullptr) return &m;
            // Accepted without the class: this model is refused.
            ldrun::modelRefused(ldrun::contextRefusalText(*m.params, sopClass));
            // The refused association has to be released and dropped before the next round, which
            // reuses the same handle.
            DUL_ReleaseAssociation(&associationHandle);
            DUL_DropAssociation(&associationHandle);
            continue;
        }
        // A rejection is the one failure that moves on to the other model; a failed connection,
        // for instance, ends the opening here.
        if (opened != ldpeer::Opened::rejected || last) return nullptr;
        ldrun::modelRefused("");
    }
    return nullptr;
}

// The release comes before the drop because it still needs the handle. The result is 1 even if the
// release fails, since it tells that the association had been opened.
int commonClosing() {
    ldrun::released(DUL_ReleaseAssociation(&associationHandle));
    DUL_DropAssociation(&associationHandle);
    return 1;
}

} // namespace ldops
