// desk_search: the client's patient search or study listing as the dialog
// runs it (the same operations, the same dumps on standard output, the rows
// handed out as they arrive where the client does that), without the
// dialog, so that a benchmark can time it as a whole process.
//
//   desk_search HOST PORT CALLED_AE [--studies PATIENT_ID] [--expect N]
//
// --studies lists that patient's studies (each with its series) instead of
// searching every patient; --expect makes a record count other than N fail.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "desk_ops.h"

namespace {

void copy(char* field, const char* text) {
    std::snprintf(field, LD_TEXT_SIZE, "%s", text);
}

} // namespace

int main(int argc, char** argv) {
    const char* studiesOf = nullptr;
    long expect = -1;
    for (int i = 4; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--studies") == 0)
            studiesOf = argv[i + 1];
        else if (std::strcmp(argv[i], "--expect") == 0)
            expect = std::atol(argv[i + 1]);
        else
            argc = 0;
    }
    if (argc < 4 || argc % 2 != 0) {
        std::fputs("usage: desk_search HOST PORT CALLED_AE [--studies PATIENT_ID] [--expect N]\n",
                   stderr);
        return 2;
    }
    ServerSettings server{};
    copy(server.host, argv[1]);
    copy(server.port, argv[2]);
    copy(server.calledAETitle, argv[3]);
    copy(server.callingAETitle, "LOOKUP_DESK");
    LST_List* list = LST_Create();
    PatientRecord patient{}; // a search's keys all empty, as with an empty form
    if (studiesOf != nullptr) copy(patient.patientID, studiesOf);
    const int opened = studiesOf != nullptr ? desk::listing(server, patient, &list)
                                            : desk::search(server, patient, &list);
    long found = LST_Count(&list);
    clearRecordList(&list);
    LST_Destroy(&list);
    std::fflush(stdout);
    if (!opened) return 1;
    if (expect >= 0 && found != expect) {
        std::fprintf(stderr, "desk_search: %ld records, expected %ld\n", found, expect);
        return 1;
    }
    return 0;
}
