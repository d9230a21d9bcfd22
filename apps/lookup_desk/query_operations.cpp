// The three operations: each opens one association, runs its exchanges and
// releases the association again.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "apps/common/requestor.h"
#include "apps/lookup_desk/query_interface.h"
#include "apps/lookup_desk/query_run_private.h"

namespace {

constexpr const char* FIND_CLASS = "1.2.840.10008.5.1.4.1.2.1.1";
constexpr const char* MOVE_CLASS = "1.2.840.10008.5.1.4.1.2.1.2";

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

DUL_AssociationHandle associationHandle = nullptr;

// Copies text into a field of size bytes when it fits whole; what does not
// fit is refused with a line naming it.
bool copyWhole(char* field, size_t size, const char* text, const char* what) {
    size_t n = strlen(text);
    if (n >= size) {
        fprintf(stderr, "%s longer than %zu characters: %s\n", what, size - 1, text);
        if (ldrun::Run* run = ldrun::current()) {
            run->failedStep = ldrun::OpenStep::TextRefused;
            char refusal[256];
            snprintf(refusal, sizeof refusal, "%s longer than %zu characters: %s", what, size - 1,
                     text);
            run->refusal = refusal;
        }
        return false;
    }
    memcpy(field, text, n + 1);
    return true;
}

// The form's texts go into the parameter record as they are, or not at all.
bool takeServer(const ServerSettings* server, DUL_AssociationParameters* p) {
    char address[2 * LD_TEXT_SIZE + 1];
    snprintf(address, sizeof address, "%.*s:%.*s", static_cast<int>(LD_TEXT_SIZE - 1), server->host,
             static_cast<int>(LD_TEXT_SIZE - 1), server->port);
    return copyWhole(p->calledAddress, sizeof p->calledAddress, address, "Image server address") &&
           copyWhole(p->calledTitle, sizeof p->calledTitle, server->calledAETitle,
                     "Called AE title") &&
           copyWhole(p->callingTitle, sizeof p->callingTitle, server->callingAETitle,
                     "Calling AE title");
}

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

const ldpeer::OpenReport OPENING_REPORT{printAccepted, noteRejected, noteClassRefused, noteFailed};

// 1 when the association was accepted.
int openAssociation(DUL_NetworkHandle* network, DUL_AssociationHandle* association,
                    DUL_AssociationParameters* params, const char* sopClass) {
    return ldpeer::requestAssociation(network, params, {sopClass}, DUL_ROLE_SCU, association,
                                      OPENING_REPORT) == ldpeer::Opened::accepted
               ? 1
               : 0;
}

// Network (once per run), addresses from the form, then the association.
int commonOpening(const ServerSettings* server, const char* sopClass) {
    ldrun::Run* run = ldrun::current();
    if (networkHandle == nullptr) {
        CONDITION cond =
            DUL_OpenNetwork(DUL_NETWORK_TCP, DUL_AEREQUESTOR, nullptr, 180, 2, &networkHandle);
        if (cond != DUL_NORMAL) {
            if (run != nullptr) {
                run->failedStep = ldrun::OpenStep::Network;
                run->openCondition = cond;
            }
            // tried again by the next operation
            ldrun::dumpConditions(run != nullptr ? &run->openConditions : nullptr);
            return 0;
        }
    }
    ldrun::applyWaitLimits(&networkHandle);
    char localHost[80] = "";
    gethostname(localHost, sizeof localHost - 1);
    DUL_AssociationParameters& p = associationParameters;
    if (!takeServer(server, &p)) return 0;
    // Only shown in dumps, so a long local name may be cut.
    size_t n = std::min(strlen(localHost), DUL_LEN_ADDRESS);
    memcpy(p.callingAddress, localHost, n);
    p.callingAddress[n] = '\0';
    return openAssociation(&networkHandle, &associationHandle, &associationParameters, sopClass);
}

int commonClosing() {
    ldrun::released(DUL_ReleaseAssociation(&associationHandle));
    DUL_DropAssociation(&associationHandle);
    return 1;
}

// One C-FIND with the given identifier and callback.
int runFind(DCM_Object* identifier, SRV_CFindCallback callback, LST_List** results,
            const char* name) {
    ldrun::exchangeStarting(name);
    MSG_CFindRq request{};
    request.type = MSG_TYPE_C_FIND_RQ;
    request.messageID = SRV_MessageIDOut();
    request.dataSetType = MSG_DATASET_PRESENT;
    request.priority = 0;
    strcpy(request.classUID, FIND_CLASS);
    request.identifier = *identifier;
    MSG_CFindRsp response{}; // its type stays 0 until a response arrives
    CONDITION cond = SRV_CFindRequest(&associationHandle, &associationParameters, &request,
                                      &response, callback, *results, "");
    ldrun::findEnded(cond, response.type == MSG_TYPE_C_FIND_RSP ? &response : nullptr);
    if (cond == SRV_OPERATION_CANCELLED)
        printf("Find operation cancelled\n");
    else if (cond != SRV_NORMAL)
        ldrun::dumpConditions(nullptr);
    if (response.type == MSG_TYPE_C_FIND_RSP) MSG_DumpMessage(&response, stdout);
    DCM_CloseObject(identifier);
    return 1;
}

int patientFind(const PatientRecord* keys, LST_List** patients) {
    DCM_Object identifier = nullptr;
    DCM_CreateObject(&identifier, 0);
    buildPatientIdentifier(keys, &identifier);
    return runFind(&identifier, patientResponse, patients, "patient search");
}

int studyFind(const PatientRecord* patient, LST_List** studies) {
    DCM_Object identifier = nullptr;
    DCM_CreateObject(&identifier, 0);
    buildStudyIdentifier(patient, &identifier);
    return runFind(&identifier, studyResponse, studies, "study search");
}

int seriesFind(const PatientRecord* patient, const StudyRecord* study, LST_List** series,
               int index) {
    DCM_Object identifier = nullptr;
    DCM_CreateObject(&identifier, 0);
    buildSeriesIdentifier(patient, study, &identifier);
    char name[48];
    snprintf(name, sizeof name, "series search of study %d", index + 1);
    return runFind(&identifier, seriesResponse, series, name);
}

// Modalities of the first ten series, repeats included; a modality longer
// than a slot is cut to it.
void copyModalities(StudyRecord* study, LST_List* series) {
    int slot = 0;
    for (LST_Node* n = series->head; n != nullptr && slot < LD_MODALITY_SLOTS; n = n->next) {
        const auto* s = static_cast<const SeriesRecord*>(static_cast<void*>(n));
        snprintf(study->modalities[slot++], LD_SLOT_SIZE, "%.*s",
                 static_cast<int>(LD_SLOT_SIZE - 1), s->modality);
    }
}

int studyMove(const char* destination, const PatientRecord* patient, const StudyRecord* study) {
    DCM_Object identifier = nullptr;
    DCM_CreateObject(&identifier, 0);
    buildMoveIdentifier(patient, study, &identifier);
    MSG_CMoveRq request{};
    request.type = MSG_TYPE_C_MOVE_RQ;
    request.messageID = SRV_MessageIDOut();
    request.dataSetType = MSG_DATASET_PRESENT;
    request.priority = 0;
    strcpy(request.classUID, MOVE_CLASS);
    strcpy(request.moveDestination, destination); // checked to fit by moveStudy
    request.identifier = identifier;
    MSG_CMoveRsp response{};
    ldrun::exchangeStarting("move");
    CONDITION cond = SRV_CMoveRequest(&associationHandle, &associationParameters, &request,
                                      &response, moveResponse, nullptr, "");
    ldrun::moveEnded(cond, response.type == MSG_TYPE_C_MOVE_RSP ? &response : nullptr);
    if (cond != SRV_NORMAL) ldrun::dumpConditions(nullptr);
    if (response.type == MSG_TYPE_C_MOVE_RSP) MSG_DumpMessage(&response, stdout);
    DCM_CloseObject(&identifier);
    return 1;
}

} // namespace

DUL_NetworkHandle networkHandle = nullptr;
DUL_AssociationParameters associationParameters = startingParameters();

int findPatients(const ServerSettings* server, const PatientRecord* keys, LST_List** patients) {
    if (!commonOpening(server, FIND_CLASS)) return 0;
    patientFind(keys, patients);
    return commonClosing();
}

int findStudies(const ServerSettings* server, const PatientRecord* patient, LST_List** studies) {
    if (!commonOpening(server, FIND_CLASS)) return 0;
    studyFind(patient, studies);
    LST_List* series = LST_Create();
    if (series == nullptr) {
        commonClosing(); // the association must not stay open
        return 0;
    }
    int index = 0;
    for (LST_Node* n = *studies ? (*studies)->head : nullptr; n != nullptr; n = n->next, ++index) {
        // A stop leaves the remaining studies without their modalities.
        if (ldrun::stopRequested()) break;
        auto* study = static_cast<StudyRecord*>(static_cast<void*>(n));
        seriesFind(patient, study, &series, index);
        copyModalities(study, series);
        clearRecordList(&series);
        ldrun::studyChanged(index, *study);
    }
    LST_Destroy(&series);
    return commonClosing();
}

int moveStudy(const ServerSettings* server, const char* destination, const PatientRecord* patient,
              const StudyRecord* study) {
    char title[DUL_LEN_TITLE + 1];
    if (!copyWhole(title, sizeof title, destination, "Move destination AE title")) return 0;
    if (!commonOpening(server, MOVE_CLASS)) return 0;
    studyMove(title, patient, study);
    return commonClosing();
}
