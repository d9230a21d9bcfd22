// The client's patient search and study listing as the dialog runs them:
// through the front-end runner, rows handed out as they arrive, where the
// tree has it; older trees have only the operations themselves.
#pragma once

#include <cstring>

#include "apps/lookup_desk/query_interface.h"
#if __has_include("apps/lookup_desk/query_run.h")
#include "apps/lookup_desk/query_run.h"
#define LD_HAVE_QUERY_RUN 1
#endif

namespace desk {

#ifdef LD_HAVE_QUERY_RUN
// Takes each row as the dialog's worker does, and keeps nothing.
class Rows : public QueryEvents {
  public:
    void patientAdded(int, const PatientRecord&, const char* row) override { bytes += strlen(row); }
    void studyAdded(int, const StudyRecord&, const char* row) override { bytes += strlen(row); }
    void studyChanged(int, const StudyRecord&, const char* row) override { bytes += strlen(row); }
    size_t bytes = 0;
};
#endif

// 1 when the association was opened, as the operations return.
inline int search(const ServerSettings& server, const PatientRecord& keys, LST_List** list) {
#ifdef LD_HAVE_QUERY_RUN
    Rows rows;
    return runPatientSearch(server, keys, list, &rows).opened;
#else
    return findPatients(&server, &keys, list);
#endif
}

inline int listing(const ServerSettings& server, const PatientRecord& patient, LST_List** list) {
#ifdef LD_HAVE_QUERY_RUN
    Rows rows;
    return runStudyListing(server, patient, list, &rows).opened;
#else
    return findStudies(&server, &patient, list);
#endif
}

} // namespace desk
