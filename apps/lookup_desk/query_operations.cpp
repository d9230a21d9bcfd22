// The three operations: each opens one association, runs its exchanges and
// releases the association again.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "apps/lookup_desk/query_interface.h"
#include "apps/lookup_desk/query_opening.h"
#include "apps/lookup_desk/query_operations_private.h"
#include "apps/lookup_desk/query_responses_private.h"
#include "apps/lookup_desk/query_run_private.h"
#include "apps/lookup_desk/query_text.h"

using ldops::associationHandle;

namespace ldops {

namespace {

// Carries the caller's callback and context through the single void* that SRV_CFindRequest passes
// on. It lives on runFind's stack, so it must not be kept past the request.
struct Decoding {
    SRV_CFindCallback callback;
    void* ctx;
};

// The callback reads the texts in UTF-8, decoded by the response's own
// character set; the console still shows them as they came.
CONDITION decodingResponse(MSG_CFindRq* request, MSG_CFindRsp* response, int count,
                           const char* sopClass, const char* queryLevel, void* ctx) {
    auto* d = static_cast<Decoding*>(ctx);
    int replaced = 0;
    DCM_Object decoded = ldtext::decodedCopy(&response->identifier, &replaced);
    // With no decoded copy the callback still runs, on the identifier as it came, so a match is
    // not lost for want of decoding. receivedIdentifier stays null in that case.
    if (decoded == nullptr)
        return d->callback(request, response, count, sopClass, queryLevel, d->ctx);
    ldrun::charactersReplaced(replaced);
    DCM_Object received = response->identifier;
    // The callback looks only at the response, so the decoded copy is put in its place for the
    // length of the call. The identifier as received stays reachable through receivedIdentifier.
    response->identifier = decoded;
    ldresp::receivedIdentifier = &received;
    CONDITION cond = d->callback(request, response, count, sopClass, queryLevel, d->ctx);
    // receivedIdentifier points at a local of this call, so it must be null again before the
    // return. The response gets its own object back before the copy is closed; otherwise it would
    // be left holding a closed object.
    ldresp::receivedIdentifier = nullptr;
    response->identifier = received;
    DCM_CloseObject(&decoded);
    return cond;
}

} // namespace

// Owns the identifier from the call on: it is closed on the refusal path and at the end, so
// callers must not close it. The return is 1 even when the search failed or was refused; how it
// went is told through refuse and ldrun::findEnded, not through the result.
int runFind(const Model& model, DCM_Object* identifier, SRV_CFindCallback callback, void* ctx,
            const char* name) {
    std::string why;
    // Encoding comes before exchangeStarting and before the handle is copied into the request. It
    // gets the identifier's address, so a copy of the handle taken earlier might not be the
    // encoded object.
    if (!ldtext::encodeIdentifier(identifier, &why)) {
        refuse(why); // nothing goes out
        DCM_CloseObject(identifier);
        return 1;
    }
    ldrun::exchangeStarting(name);
    MSG_CFindRq request{};
    request.type = MSG_TYPE_C_FIND_RQ;
    request.messageID = SRV_MessageIDOut();
    request.dataSetType = MSG_DATASET_PRESENT;
    request.priority = 0;
    snprintf(request.classUID, sizeof request.classUID, "%s", model.findClass);
    request.identifier = *identifier;
    MSG_CFindRsp response{}; // its type stays 0 until a response arrives
    Decoding decoding{callback, ctx};
    CONDITION cond = SRV_CFindRequest(&associationHandle, model.params, &request, &response,
                                      decodingResponse, &decoding, "");
    // A type still 0 means that no response arrived, so a null is passed on instead of a zeroed
    // response whose status would read as a real one.
    ldrun::findEnded(cond, response.type == MSG_TYPE_C_FIND_RSP ? &response : nullptr);
    // A cancelled search is the expected end after a cancel, so it gets a plain line and no dump
    // of the conditions.
    if (cond == SRV_OPERATION_CANCELLED)
        printf("Find operation cancelled\n");
    else if (cond != SRV_NORMAL)
        ldrun::dumpConditions(nullptr);
    if (response.type == MSG_TYPE_C_FIND_RSP) MSG_DumpMessage(&response, stdout);
    DCM_CloseObject(identifier);
    return 1;
}

// Works on a copy, so the caller's typed record keeps its date as typed. When the date is refused,
// out already holds that copy and must not be used as keys.
bool birthDateKey(const PatientRecord* keys, PatientRecord* out) {
    *out = *keys;
    // The terminator is set first because dateKey reads the field as a string, and a field filled
    // to its last byte would have no end.
    out->birthDate[LD_TEXT_SIZE - 1] = '\0';
    std::string key, why;
    if (!dateKey(out->birthDate, &key, &why)) {
        refuse("Birth date " + why);
        return false;
    }
    snprintf(out->birthDate, sizeof out->birthDate, "%s", key.c_str());
    return true;
}

} // namespace ldops

namespace {

using ldops::Model;

int patientFind(const Model& model, const PatientRecord* keys, LST_List** patients) {
    DCM_Object identifier = nullptr;
    DCM_CreateObject(&identifier, 0);
    buildPatientIdentifier(keys, &identifier);
    return ldops::runFind(model, &identifier, patientResponse, *patients, "patient search");
}

// Both ways ask for the studies of one patient. The fast way adds Modalities in Study to the
// identifier before it is encoded, and its callback fills the list and the modalities side by side
// through ctx, which has to outlive runFind.
int studyFind(const Model& model, const PatientRecord* patient, LST_List** studies, bool fast,
              std::vector<std::string>* modalities) {
    DCM_Object identifier = nullptr;
    DCM_CreateObject(&identifier, 0);
    buildStudyIdentifier(patient, &identifier);
    if (!fast) return ldops::runFind(model, &identifier, studyResponse, *studies, "study search");
    ldops::askModalitiesInStudy(&identifier);
    ldops::FastStudies ctx{*studies, modalities};
    return ldops::runFind(model, &identifier, ldops::fastStudyResponse, &ctx, "study search");
}

int seriesFind(const Model& model, const PatientRecord* patient, const StudyRecord* study,
               LST_List** series, int index) {
    DCM_Object identifier = nullptr;
    DCM_CreateObject(&identifier, 0);
    buildSeriesIdentifier(patient, study, &identifier);
    char name[48];
    // The index counts from 0 and the name from 1, so index 0 gives "series search of study 1".
    // The longest int still fits the 48 bytes.
    snprintf(name, sizeof name, "series search of study %d", index + 1);
    return ldops::runFind(model, &identifier, seriesResponse, *series, name);
}

// Modalities of the first ten series, repeats included; a modality longer
// than a slot is cut to it.
void copyModalities(StudyRecord* study, LST_List* series) {
    int slot = 0;
    for (LST_Node* n = series->head; n != nullptr && slot < LD_MODALITY_SLOTS; n = n->next) {
        // The list hands out nodes, and the cast takes a node's address as its record's address.
        // This holds only while the node is the first thing in the record.
        const auto* s = static_cast<const SeriesRecord*>(static_cast<void*>(n));
        snprintf(study->modalities[slot++], LD_SLOT_SIZE, "%.*s",
                 static_cast<int>(LD_SLOT_SIZE - 1), s->modality);
    }
}

// Modalities in Study ("CT\PR") into the slots, as many as there are slots.
void copyModalitiesInStudy(StudyRecord* study, const std::string& value) {
    memset(study->modalities, 0, sizeof study->modalities);
    int slot = 0;
    size_t at = 0;
    // "CT\PR" gives CT from 0 to 2, then PR from 3 to 5, and at becomes 6, past the size of 5,
    // which ends the loop. The last part has no backslash after it, so the search result is capped
    // to the size. Blank parts take no slot.
    while (slot < LD_MODALITY_SLOTS && at <= value.size()) {
        size_t end = std::min(value.find('\\', at), value.size());
        std::string one = value.substr(at, end - at);
        while (!one.empty() && one.back() == ' ')
            one.pop_back();
        while (!one.empty() && one.front() == ' ')
            one.erase(0, 1);
        if (!one.empty())
            snprintf(study->modalities[slot++], LD_SLOT_SIZE, "%.*s",
                     static_cast<int>(LD_SLOT_SIZE - 1), one.c_str());
        at = end + 1;
    }
}

// Follows runFind's pattern for a C-MOVE: it closes its identifier on both paths and returns 1
// whatever happened, with the outcome noted by ldrun::moveEnded.
int studyMove(const Model& model, const char* destination, const PatientRecord* patient,
              const StudyRecord* study) {
    DCM_Object identifier = nullptr;
    DCM_CreateObject(&identifier, 0);
    buildMoveIdentifier(patient, study, &identifier);
    std::string why;
    if (!ldtext::encodeIdentifier(&identifier, &why)) {
        ldops::refuse(why); // nothing goes out
        DCM_CloseObject(&identifier);
        return 1;
    }
    MSG_CMoveRq request{};
    request.type = MSG_TYPE_C_MOVE_RQ;
    request.messageID = SRV_MessageIDOut();
    request.dataSetType = MSG_DATASET_PRESENT;
    request.priority = 0;
    snprintf(request.classUID, sizeof request.classUID, "%s", model.moveClass);
    strcpy(request.moveDestination, destination); // checked to fit by moveStudy
    request.identifier = identifier;
    MSG_CMoveRsp response{};
    ldrun::exchangeStarting("move");
    CONDITION cond = SRV_CMoveRequest(&associationHandle, model.params, &request, &response,
                                      moveResponse, nullptr, "");
    ldrun::moveEnded(cond, response.type == MSG_TYPE_C_MOVE_RSP ? &response : nullptr);
    if (cond != SRV_NORMAL) ldrun::dumpConditions(nullptr);
    if (response.type == MSG_TYPE_C_MOVE_RSP) MSG_DumpMessage(&response, stdout);
    DCM_CloseObject(&identifier);
    return 1;
}

} // namespace

int findPatients(const ServerSettings* server, const PatientRecord* typed, LST_List** patients) {
    // A date typed as 1941-11-15 would match nothing: it goes out as
    // 19411115, and what is no date at all is refused before anything is sent.
    PatientRecord keys;
    if (!ldops::birthDateKey(typed, &keys)) return 0;
    // What the server cannot be sent is refused before any connection.
    std::string set, why;
    if (!ldtext::chooseSet({keys.patientID, keys.typedName}, &set, &why)) {
        ldops::refuse(why);
        return 0;
    }
    const Model* model = ldops::commonOpening(server, ldops::Service::Find, false);
    if (model == nullptr) return 0;
    // Study Root has no patient level: its studies, grouped by patient.
    if (model == &ldops::studyRoot())
        ldops::groupedPatientFind(*model, &keys, patients);
    else
        patientFind(*model, &keys, patients);
    return ldops::commonClosing();
}

// Runs one study search, then one series search per study on the same association to learn the
// modalities. The fast listing can spare the second part.
int findStudies(const ServerSettings* server, const PatientRecord* patient, LST_List** studies) {
    const Model* model = ldops::commonOpening(server, ldops::Service::Find, false);
    if (model == nullptr) return 0;
    const bool fast = queryOptions().fastListing;
    std::vector<std::string> modalities;
    studyFind(*model, patient, studies, fast, &modalities);
    // Every study told its modalities: no series search is needed.
    const bool told = fast && !modalities.empty() &&
                      static_cast<size_t>((*studies)->count) == modalities.size() &&
                      std::none_of(modalities.begin(), modalities.end(),
                                   [](const std::string& m) { return m.empty(); });
    if (told) {
        int index = 0;
        for (LST_Node* n = (*studies)->head; n != nullptr; n = n->next, ++index) {
            auto* study = static_cast<StudyRecord*>(static_cast<void*>(n));
            copyModalitiesInStudy(study, modalities[static_cast<size_t>(index)]);
            ldrun::studyChanged(index, *study);
        }
        return ldops::commonClosing();
    }
    LST_List* series = LST_Create();
    if (series == nullptr) {
        ldops::commonClosing(); // the association must not stay open
        return 0;
    }
    int index = 0;
    // The search may have ended in failure, as studyFind's result is not looked at; the loop then
    // goes over whatever studies did arrive.
    for (LST_Node* n = *studies ? (*studies)->head : nullptr; n != nullptr; n = n->next, ++index) {
        // A stop leaves the remaining studies without their modalities.
        if (ldrun::stopRequested()) break;
        auto* study = static_cast<StudyRecord*>(static_cast<void*>(n));
        seriesFind(*model, patient, study, &series, index);
        // One series list serves the studies in turn. The modalities must be copied before the
        // list is cleared, and it must be cleared before the next search, or the next study would
        // start with this one's modalities.
        copyModalities(study, series);
        clearRecordList(&series);
        ldrun::studyChanged(index, *study);
    }
    LST_Destroy(&series);
    return ldops::commonClosing();
}

// The title is checked for length before any connection. studyMove copies it with strcpy and
// relies on this check, so a new caller of studyMove has to make it too.
int moveStudy(const ServerSettings* server, const char* destination, const PatientRecord* patient,
              const StudyRecord* study) {
    char title[DUL_LEN_TITLE + 1];
    if (!ldops::copyWhole(title, sizeof title, destination, "Move destination AE title")) return 0;
    const Model* model = ldops::commonOpening(server, ldops::Service::Move, false);
    if (model == nullptr) return 0;
    studyMove(*model, title, patient, study);
    return ldops::commonClosing();
}
