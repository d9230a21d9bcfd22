// Response callbacks of the finds and the move, and the list clean-up.
//
// A match the descriptor tables cannot read (a key missing, a value longer
// than its field) is read again value by value: what can be listed is
// listed, with over-long values shown whole in its row; a match without
// the key later requests need is skipped and counted. Either way the find
// goes on to its final response, so no match after it is lost.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "apps/lookup_desk/query_interface.h"
#include "apps/lookup_desk/query_responses_private.h"
#include "apps/lookup_desk/query_run_private.h"

namespace {

using namespace ldresp;

const WideTag PATIENT_TAGS[] = {
    {DCM_MAKETAG(0x0010, 0x0010), DCM_PN}, {DCM_MAKETAG(0x0010, 0x0020), DCM_LO},
    {DCM_MAKETAG(0x0010, 0x0030), DCM_DA}, {DCM_MAKETAG(0x0020, 0x1200), DCM_IS},
    {DCM_MAKETAG(0x0020, 0x1202), DCM_IS}, {DCM_MAKETAG(0x0020, 0x1204), DCM_IS},
};
enum { P_NAME, P_ID, P_BIRTH, P_STUDIES, P_SERIES, P_INSTANCES };

// A patient is listed when it has a Patient ID that later requests can carry.
// False only when its record could not be allocated.
bool readPatientAgain(MSG_CFindRsp* response, void* ctx) {
    WideValues v;
    if (!readWide(response, PATIENT_TAGS, &v)) {
        ldrun::unreadableMatch(false, "a match without a data set");
        return true;
    }
    if (!v.has(P_ID)) {
        ldrun::unreadableMatch(false, "no Patient ID");
        return true;
    }
    if (v.length(P_ID) > LD_TEXT_SIZE - 1) {
        ldrun::unreadableMatch(false, "a Patient ID longer than 64 characters");
        return true;
    }
    PatientRecord& p = currentPatient;
    fit(p.patientID, v.text[P_ID]);
    fit(p.name, v.text[P_NAME]);
    fit(p.birthDate, v.text[P_BIRTH]);
    fit(p.numberOfStudies, v.text[P_STUDIES]);
    fit(p.numberOfSeries, v.text[P_SERIES]);
    fit(p.numberOfInstances, v.text[P_INSTANCES]);
    const uint32_t flags[] = {LD_BIRTH_DATE_PRESENT, LD_STUDIES_PRESENT, LD_SERIES_PRESENT,
                              LD_INSTANCES_PRESENT};
    for (int i = P_BIRTH; i <= P_INSTANCES; i++)
        if (v.has(i)) p.presentFlags |= flags[i - P_BIRTH];
    PatientRecord* copy;
    if (!appendCopy(currentPatient, ctx, &copy)) return false;
    char row[3 * (WIDE + 1) + 8];
    snprintf(row, sizeof row, "%s",
             (ldtext::padded(v.text[P_ID], 16) + " " + ldtext::padded(v.text[P_NAME], 30) + " " +
              ldtext::padded(v.text[P_BIRTH], 12))
                 .c_str());
    ldrun::patientAdded(static_cast<LST_List*>(ctx), *copy, row);
    return true;
}

const WideTag STUDY_TAGS[] = {
    {DCM_MAKETAG(0x0008, 0x0020), DCM_DA},
    {DCM_MAKETAG(0x0008, 0x0050), DCM_SH},
    {DCM_MAKETAG(0x0020, 0x0010), DCM_SH},
    {DCM_MAKETAG(0x0020, 0x000D), DCM_UI},
};
enum { S_DATE, S_ACCESSION, S_ID, S_UID };

// A study is listed when it has a Study Instance UID that later requests
// can carry. False only when its record could not be allocated.
bool readStudyAgain(MSG_CFindRsp* response, void* ctx) {
    WideValues v;
    if (!readWide(response, STUDY_TAGS, &v)) {
        ldrun::unreadableMatch(false, "a match without a data set");
        return true;
    }
    if (!v.has(S_UID)) {
        ldrun::unreadableMatch(false, "no Study Instance UID");
        return true;
    }
    if (v.length(S_UID) > LD_TEXT_SIZE - 1) {
        ldrun::unreadableMatch(false, "a Study Instance UID longer than 64 characters");
        return true;
    }
    StudyRecord study{};
    fit(study.studyDate, v.text[S_DATE]);
    fit(study.accessionNumber, v.text[S_ACCESSION]);
    fit(study.studyID, v.text[S_ID]);
    fit(study.studyInstanceUID, v.text[S_UID]);
    currentStudy = study;
    StudyRecord* copy;
    if (!appendCopy(currentStudy, ctx, &copy)) return false;
    char prefix[3 * (WIDE + 1) + 8];
    snprintf(prefix, sizeof prefix, "%s",
             (ldtext::padded(v.text[S_ACCESSION], 16) + " " + ldtext::padded(v.text[S_ID], 16) +
              " " + ldtext::padded(v.text[S_DATE], 10) + "   ")
                 .c_str());
    const std::string wide(prefix);
    ldrun::studyAdded(static_cast<LST_List*>(ctx), *copy, &wide);
    return true;
}

const WideTag SERIES_TAGS[] = {
    {DCM_MAKETAG(0x0020, 0x000E), DCM_UI},
    {DCM_MAKETAG(0x0008, 0x0060), DCM_CS},
};
enum { R_UID, R_MODALITY };

// A series serves only its modality; without one it is skipped. False only
// when its record could not be allocated.
bool readSeriesAgain(MSG_CFindRsp* response, void* ctx) {
    WideValues v;
    if (!readWide(response, SERIES_TAGS, &v)) {
        ldrun::unreadableMatch(true, "a match without a data set");
        return true;
    }
    if (!v.has(R_MODALITY)) {
        ldrun::unreadableMatch(true, "no Modality");
        return true;
    }
    fit(currentSeries.seriesInstanceUID, v.text[R_UID]);
    fit(currentSeries.modality, v.text[R_MODALITY]);
    SeriesRecord* copy;
    return appendCopy(currentSeries, ctx, &copy);
}

} // namespace

CONDITION patientResponse(MSG_CFindRq*, MSG_CFindRsp* response, int count, const char* sopClass,
                          const char* queryLevel, void* ctx) {
    if (carriesMatch(response)) {
        memset(&currentPatient, 0, sizeof currentPatient);
        CONDITION cond = parsePatientResponse(&response->identifier);
        if (cond == DCM_NORMAL) {
            if (!(currentPatient.presentFlags & LD_BIRTH_DATE_PRESENT))
                currentPatient.birthDate[0] = '\0';
            PatientRecord* copy;
            if (!appendCopy(currentPatient, ctx, &copy)) return 0;
            ldrun::patientAdded(static_cast<LST_List*>(ctx), *copy, nullptr);
        } else {
            dropParseFailure(cond);
            memset(&currentPatient, 0, sizeof currentPatient);
            if (!readPatientAgain(response, ctx)) return 0;
        }
    }
    printResponse(response, count, sopClass, queryLevel);
    return goOn(carriesMatch(response));
}

CONDITION studyResponse(MSG_CFindRq*, MSG_CFindRsp* response, int count, const char* sopClass,
                        const char* queryLevel, void* ctx) {
    if (carriesMatch(response)) {
        CONDITION cond = parseStudyResponse(&response->identifier);
        if (cond == DCM_NORMAL) {
            StudyRecord* copy;
            if (!appendCopy(currentStudy, ctx, &copy)) return 0;
            memset(copy->modalities, 0, sizeof copy->modalities);
            ldrun::studyAdded(static_cast<LST_List*>(ctx), *copy, nullptr);
        } else {
            dropParseFailure(cond);
            if (!readStudyAgain(response, ctx)) return 0;
        }
    }
    printResponse(response, count, sopClass, queryLevel);
    return goOn(carriesMatch(response));
}

CONDITION seriesResponse(MSG_CFindRq*, MSG_CFindRsp* response, int count, const char* sopClass,
                         const char* queryLevel, void* ctx) {
    if (carriesMatch(response)) {
        CONDITION cond = parseSeriesResponse(&response->identifier);
        if (cond == DCM_NORMAL) {
            SeriesRecord* copy;
            if (!appendCopy(currentSeries, ctx, &copy)) return 0;
        } else {
            dropParseFailure(cond);
            if (!readSeriesAgain(response, ctx)) return 0;
        }
    }
    printResponse(response, count, sopClass, queryLevel);
    return goOn(carriesMatch(response));
}

CONDITION moveResponse(MSG_CMoveRq*, MSG_CMoveRsp* response, int, const char*, const char*, void*) {
    ldrun::moveProgressed(*response);
    return goOn(response->status == MSG_DIMSE_PENDING);
}

void clearRecordList(LST_List** list) {
    if (list == nullptr || *list == nullptr) return;
    while (void* record = LST_Dequeue(list))
        free(record);
}
