// The searches beyond the Part's own: a patient search under Study Root
// (studies grouped by patient), the study search across patients, and the
// faster study listing's study responses.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "apps/lookup_desk/query_operations_private.h"
#include "apps/lookup_desk/query_responses_private.h"
#include "apps/lookup_desk/query_run_private.h"
#include "apps/lookup_desk/query_text.h"

using namespace ldresp;

namespace {

// Named once because askModalitiesInStudy puts it in the request and fastStudyResponse and the
// study search's table read it back; all of them have to use the same tag.
constexpr DCM_Tag MODALITIES_IN_STUDY = DCM_MAKETAG(0x0008, 0x0061);

// State of one patient search, handed to each response through ctx. A patient's list index, its
// value in indexOf and its position in rows are one and the same number, so all three grow
// together and nothing may be removed or reordered while the find runs.
struct Grouped {
    LST_List* patients;
    std::map<std::string, int> indexOf; // Patient ID -> list index
    std::vector<std::string> rows;      // by index: the row without its count
};

const WideTag GROUPED_TAGS[] = {
    {DCM_MAKETAG(0x0010, 0x0010), DCM_PN},
    {DCM_MAKETAG(0x0010, 0x0020), DCM_LO},
    {DCM_MAKETAG(0x0010, 0x0030), DCM_DA},
};
// Positions in GROUPED_TAGS, used to index the values read; the two must be kept in the same
// order.
enum { G_NAME, G_ID, G_BIRTH };

// Walks the links from the head, so the cost grows with the index; null when the list is shorter.
// The cast relies on the link node standing at the very start of the record.
PatientRecord* patientAt(LST_List* list, int index) {
    LST_Node* n = list->head;
    for (int i = 0; n != nullptr && i < index; i++)
        n = n->next;
    return static_cast<PatientRecord*>(static_cast<void*>(n));
}

std::string withCount(const std::string& row, int studies) {
    return row + " " + countOf(studies, "study", "studies");
}

// One study of a patient: a new patient record, or one more study counted
// on the patient's record. False only when a record could not be allocated.
bool groupStudy(MSG_CFindRsp* response, Grouped* g) {
    WideValues v;
    if (!readWide(response, GROUPED_TAGS, &v)) {
        ldrun::unreadableMatch(false, "a match without a data set");
        return true;
    }
    if (!v.has(G_ID)) {
        ldrun::unreadableMatch(false, "no Patient ID");
        return true;
    }
    // An ID too long for the record is skipped, not cut. The map is searched with the whole value
    // but filled from the record's field, so a cut ID would never be found again and each of its
    // studies would become a new patient.
    if (v.length(G_ID) > LD_TEXT_SIZE - 1) {
        ldrun::unreadableMatch(false, "a Patient ID longer than 64 characters");
        return true;
    }
    auto known = g->indexOf.find(v.text[G_ID]);
    if (known != g->indexOf.end()) {
        PatientRecord* p = patientAt(g->patients, known->second);
        // The record's own text is the only counter: "1" from the first study becomes "2" here,
        // and the row then ends in "2 studies".
        const int studies = atoi(p->numberOfStudies) + 1;
        snprintf(p->numberOfStudies, sizeof p->numberOfStudies, "%d", studies);
        // The row keeps the values of the patient's first study.
        const std::string row = withCount(g->rows[static_cast<size_t>(known->second)], studies);
        ldrun::patientChanged(known->second, *p, row.c_str());
        return true;
    }
    PatientRecord p{};
    fit(p.patientID, v.text[G_ID]);
    fit(p.name, v.text[G_NAME]);
    fit(p.birthDate, v.text[G_BIRTH]);
    snprintf(p.numberOfStudies, sizeof p.numberOfStudies, "1");
    // The study count is made here, so its flag is set whatever the server returned; the birth
    // date's flag depends on the response.
    p.presentFlags = LD_STUDIES_PRESENT | (v.has(G_BIRTH) ? LD_BIRTH_DATE_PRESENT : 0);
    PatientRecord* copy;
    if (!appendCopy(p, g->patients, &copy)) return false;
    // Taken after the append, when count already includes the new record: the first patient gets
    // index 0, the second 1.
    g->indexOf[copy->patientID] = static_cast<int>(g->patients->count) - 1;
    char row[3 * (WIDE + 1) + 8];
    snprintf(row, sizeof row, "%s",
             (ldtext::padded(v.text[G_ID], 16) + " " + ldtext::padded(v.text[G_NAME], 30) + " " +
              ldtext::padded(v.text[G_BIRTH], 12))
                 .c_str());
    // Kept without the count so that a later study can put a new count behind it. It must follow
    // the append in the same order, or patientChanged would show another patient's values.
    g->rows.push_back(row);
    ldrun::patientAdded(g->patients, *copy, withCount(row, 1).c_str());
    return true;
}

// Each match is grouped before it is printed. A response without a match is only printed, and a 0
// returned for a failed allocation ends the find.
CONDITION groupedPatientResponse(MSG_CFindRq*, MSG_CFindRsp* response, int count,
                                 const char* sopClass, const char* queryLevel, void* ctx) {
    if (carriesMatch(response) && !groupStudy(response, static_cast<Grouped*>(ctx))) return 0;
    printResponse(response, count, sopClass, queryLevel);
    return goOn(carriesMatch(response));
}

const WideTag MATCH_TAGS[] = {
    {DCM_MAKETAG(0x0010, 0x0020), DCM_LO}, {DCM_MAKETAG(0x0010, 0x0010), DCM_PN},
    {DCM_MAKETAG(0x0008, 0x0020), DCM_DA}, {DCM_MAKETAG(0x0008, 0x0050), DCM_SH},
    {DCM_MAKETAG(0x0020, 0x0010), DCM_SH}, {DCM_MAKETAG(0x0020, 0x000D), DCM_UI},
    {DCM_MAKETAG(0x0008, 0x1030), DCM_LO}, {MODALITIES_IN_STUDY, DCM_CS},
    {DCM_MAKETAG(0x0020, 0x1208), DCM_IS},
};
// Positions in MATCH_TAGS; a tag added or moved there needs the same change here.
enum {
    M_ID,
    M_NAME,
    M_DATE,
    M_ACCESSION,
    M_STUDY_ID,
    M_UID,
    M_DESCRIPTION,
    M_MODALITIES,
    M_INSTANCES
};

// A study is listed when it has a Study Instance UID that a move can carry.
// False only when its record could not be allocated.
bool readMatch(MSG_CFindRsp* response, LST_List* matches) {
    WideValues v;
    if (!readWide(response, MATCH_TAGS, &v)) {
        ldrun::unreadableMatch(false, "a match without a data set");
        return true;
    }
    if (!v.has(M_UID)) {
        ldrun::unreadableMatch(false, "no Study Instance UID");
        return true;
    }
    // Identifiers are refused when too long, since a cut one would name another study or patient;
    // the descriptive texts below may be cut. If both are too long, the UID is the reason given.
    // Unlike the grouped search, a match without a Patient ID is not turned away here.
    if (v.length(M_UID) > LD_TEXT_SIZE - 1 || v.length(M_ID) > LD_TEXT_SIZE - 1) {
        ldrun::unreadableMatch(false, v.length(M_UID) > LD_TEXT_SIZE - 1
                                          ? "a Study Instance UID longer than 64 characters"
                                          : "a Patient ID longer than 64 characters");
        return true;
    }
    StudyMatch m{};
    fit(m.study.studyDate, v.text[M_DATE]);
    fit(m.study.accessionNumber, v.text[M_ACCESSION]);
    fit(m.study.studyID, v.text[M_STUDY_ID]);
    fit(m.study.studyInstanceUID, v.text[M_UID]);
    fit(m.patientID, v.text[M_ID]);
    fit(m.patientName, v.text[M_NAME]);
    fit(m.studyDescription, v.text[M_DESCRIPTION]);
    fit(m.modalitiesInStudy, v.text[M_MODALITIES]);
    fit(m.numberOfInstances, v.text[M_INSTANCES]);
    m.presentFlags = (v.has(M_DESCRIPTION) ? LD_DESCRIPTION_PRESENT : 0) |
                     (v.has(M_MODALITIES) ? LD_MODALITIES_PRESENT : 0) |
                     (v.has(M_INSTANCES) ? LD_STUDY_INSTANCES_PRESENT : 0);
    StudyMatch* copy;
    if (!appendCopy(m, matches, &copy)) return false;
    // The row from the values whole: a field may have cut one.
    StudyMatch whole = *copy;
    char row[LD_MATCH_ROW_SIZE];
    formatStudyMatchRow(&whole, row);
    // True when a name, description or accession number lost its end in the record. A description
    // of 70 bytes, for instance, is stored cut, and the row is then built again from the
    // response's values.
    const bool cut = v.length(M_NAME) > LD_TEXT_SIZE - 1 ||
                     v.length(M_DESCRIPTION) > LD_TEXT_SIZE - 1 ||
                     v.length(M_ACCESSION) > LD_TEXT_SIZE - 1;
    std::string wide = row;
    if (cut) {
        char buf[9 * (WIDE + 1) + 16];
        char instances[WIDE + 8];
        snprintf(instances, sizeof instances, "%5s", v.text[M_INSTANCES]);
        snprintf(buf, sizeof buf, "%s",
                 (ldtext::padded(v.text[M_ID], 16) + " " + ldtext::padded(v.text[M_NAME], 30) +
                  " " + ldtext::padded(v.text[M_DATE], 10) + " " +
                  ldtext::padded(v.text[M_ACCESSION], 16) + " " +
                  ldtext::padded(copy->modalitiesInStudy, 11) + " " + instances + "  " +
                  v.text[M_DESCRIPTION])
                     .c_str());
        wide = buf;
        // The backslash separates the values of a multi-valued element, so CT\SR is shown as "CT
        // SR".
        for (char& c : wide)
            if (c == '\\') c = ' ';
    }
    ldrun::studyMatchAdded(matches, *copy, wide.c_str());
    return true;
}

// Same order as groupedPatientResponse, but ctx is the list itself: each match stands alone and
// needs no grouping state.
CONDITION studyMatchResponse(MSG_CFindRq*, MSG_CFindRsp* response, int count, const char* sopClass,
                             const char* queryLevel, void* ctx) {
    if (carriesMatch(response) && !readMatch(response, static_cast<LST_List*>(ctx))) return 0;
    printResponse(response, count, sopClass, queryLevel);
    return goOn(carriesMatch(response));
}

} // namespace

namespace ldops {

// Searches at study level and lets groupStudy turn the studies into patients, so a patient with
// three studies arrives as three matches and ends as one record counting 3.
int groupedPatientFind(const Model& model, const PatientRecord* keys, LST_List** patients) {
    DCM_Object identifier = nullptr;
    DCM_CreateObject(&identifier, 0);
    // The patient search's keys at study level, and the study's own key.
    buildPatientIdentifier(keys, &identifier);
    char level[] = "STUDY";
    char uid[] = "";
    DCM_ElementSpec study[] = {
        {DCM_MAKETAG(0x0008, 0x0052), DCM_CS, "", 1, sizeof level, level},
        {DCM_MAKETAG(0x0020, 0x000D), DCM_UI, "", 1, sizeof uid, uid},
    };
    DCM_ModifyElement(&identifier, study, 2, nullptr, 0, nullptr);
    // Map and rows start empty, so *patients must be an existing, empty list; records already in
    // it would shift the list indexes away from the positions in rows.
    Grouped g{*patients, {}, {}};
    return runFind(model, &identifier, groupedPatientResponse, &g, "patient search");
}

void askModalitiesInStudy(DCM_Object* identifier) {
    char empty[] = "";
    DCM_ElementSpec e{MODALITIES_IN_STUDY, DCM_CS, "", 1, sizeof empty, empty};
    DCM_ModifyElement(identifier, &e, 1, nullptr, 0, nullptr);
}

// Leaves the reading of the study to studyResponse and adds only its modalities.
CONDITION fastStudyResponse(MSG_CFindRq* request, MSG_CFindRsp* response, int count,
                            const char* sopClass, const char* queryLevel, void* ctx) {
    auto* fast = static_cast<FastStudies*>(ctx);
    const auto before = fast->studies->count;
    CONDITION cond = studyResponse(request, response, count, sopClass, queryLevel, fast->studies);
    // A grown list is the sign that studyResponse accepted the match. One entry is pushed for each
    // study appended, whatever readWide returns, so the modalities stay in step with the studies;
    // a skipped match adds to neither.
    if (fast->studies->count > before) {
        static const WideTag tags[] = {{MODALITIES_IN_STUDY, DCM_CS}};
        WideValues v;
        readWide(response, tags, &v);
        fast->modalities->push_back(v.text[0]);
    }
    return cond;
}

} // namespace ldops

// Checks the keys before opening anything, so a refused key costs no association. Returns 0 when a
// key is refused or the opening fails, otherwise the result of the closing.
int searchStudies(const ServerSettings* server, const StudyKeys* typed, LST_List** matches) {
    // A copy, because the date is rewritten below and the caller's keys must stay as typed.
    StudyKeys keys = *typed;
    std::string key, why;
    // Terminated first, because dateKey reads the field as a string.
    keys.studyDate[LD_TEXT_SIZE - 1] = '\0';
    if (!dateKey(keys.studyDate, &key, &why)) {
        ldops::refuse("Study date " + why);
        return 0;
    }
    snprintf(keys.studyDate, sizeof keys.studyDate, "%s", key.c_str());
    std::string set;
    // Only the verdict counts here: it finds a key that cannot be encoded while refusing is still
    // possible without a connection.
    if (!ldtext::chooseSet({keys.patientID, keys.typedName, keys.modality, keys.accessionNumber,
                            keys.studyDescription, keys.referringPhysician},
                           &set, &why)) {
        ldops::refuse(why);
        return 0;
    }
    // Across patients is what Study Root is for.
    const ldops::Model* model = ldops::commonOpening(server, ldops::Service::Find, true);
    if (model == nullptr) return 0;
    DCM_Object identifier = nullptr;
    DCM_CreateObject(&identifier, 0);
    buildStudySearchIdentifier(&keys, &identifier);
    // The find's own result is not looked at: once the association is open, the closing has to
    // follow whether the search went well or not.
    ldops::runFind(*model, &identifier, studyMatchResponse, *matches, "study search");
    return ldops::commonClosing();
}
