// Response callbacks of the finds and the move, and the list clean-up.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "apps/lookup_desk/query_interface.h"

namespace {

// The only statuses that carry a match.
bool carriesMatch(const MSG_CFindRsp* response) {
    return response->status == 0xFF00 || response->status == 0xFF01;
}

void printResponse(const MSG_CFindRsp* response, int count, const char* sopClass,
                   const char* queryLevel) {
    printf("Query Response: %5d\n", count);
    printf("SOP Class:   %s\n", sopClass);
    printf("Query Level: %s\n", queryLevel);
    MSG_DumpMessage(response, stdout);
}

// A malloc'ed copy of the working record, appended to the list.
template <class Record> bool appendCopy(const Record& working, void* ctx, Record** copy) {
    auto* record = static_cast<Record*>(malloc(sizeof(Record)));
    if (record == nullptr) return false;
    *record = working;
    *copy = record;
    auto* list = static_cast<LST_List*>(ctx);
    if (LST_Enqueue(&list, record) != LST_NORMAL) {
        free(record);
        return false;
    }
    return true;
}

} // namespace

CONDITION patientResponse(MSG_CFindRq*, MSG_CFindRsp* response, int count, const char* sopClass,
                          const char* queryLevel, void* ctx) {
    if (carriesMatch(response)) {
        memset(&currentPatient, 0, sizeof currentPatient);
        if (parsePatientResponse(&response->identifier) != DCM_NORMAL) return 0;
        if (!(currentPatient.presentFlags & LD_BIRTH_DATE_PRESENT))
            currentPatient.birthDate[0] = '\0';
        PatientRecord* copy;
        if (!appendCopy(currentPatient, ctx, &copy)) return 0;
    }
    printResponse(response, count, sopClass, queryLevel);
    return SRV_NORMAL;
}

CONDITION studyResponse(MSG_CFindRq*, MSG_CFindRsp* response, int count, const char* sopClass,
                        const char* queryLevel, void* ctx) {
    if (carriesMatch(response)) {
        if (parseStudyResponse(&response->identifier) != DCM_NORMAL) return 0;
        StudyRecord* copy;
        if (!appendCopy(currentStudy, ctx, &copy)) return 0;
        memset(copy->modalities, 0, sizeof copy->modalities);
    }
    printResponse(response, count, sopClass, queryLevel);
    return SRV_NORMAL;
}

CONDITION seriesResponse(MSG_CFindRq*, MSG_CFindRsp* response, int count, const char* sopClass,
                         const char* queryLevel, void* ctx) {
    if (carriesMatch(response)) {
        if (parseSeriesResponse(&response->identifier) != DCM_NORMAL) return 0;
        SeriesRecord* copy;
        if (!appendCopy(currentSeries, ctx, &copy)) return 0;
    }
    printResponse(response, count, sopClass, queryLevel);
    return SRV_NORMAL;
}

CONDITION moveResponse(MSG_CMoveRq*, MSG_CMoveRsp*, int, const char*, const char*, void*) {
    return SRV_NORMAL;
}

void clearRecordList(LST_List** list) {
    if (list == nullptr || *list == nullptr) return;
    while (void* record = LST_Dequeue(list))
        free(record);
}
