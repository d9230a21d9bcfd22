// What the operations' files share: one find on the open association, and
// the searches beyond the Part's own (Study Root's grouped patients, the
// study search, the faster listing).
#pragma once

#include <string>
#include <vector>

#include "apps/lookup_desk/query_opening.h"

namespace ldops {

// One C-FIND of the model's FIND class with the identifier (closed after)
// and the callback; prints and notes the outcome.
int runFind(const Model& model, DCM_Object* identifier, SRV_CFindCallback callback, void* ctx,
            const char* name);

// The keys with the birth date as a matching key; false (refused, nothing
// sent) when the typed date is no date.
bool birthDateKey(const PatientRecord* keys, PatientRecord* out);

// A patient search under Study Root: a study-level find with the patient
// keys, its matches grouped by Patient ID into patient records.
int groupedPatientFind(const Model& model, const PatientRecord* keys, LST_List** patients);

// The faster listing: Modalities in Study asked at study level, and kept
// per study appended to the list (empty when a response had none).
void askModalitiesInStudy(DCM_Object* identifier);
struct FastStudies {
    LST_List* studies;
    std::vector<std::string>* modalities;
};
CONDITION fastStudyResponse(MSG_CFindRq* request, MSG_CFindRsp* response, int count,
                            const char* sopClass, const char* queryLevel, void* ctx);

} // namespace ldops
