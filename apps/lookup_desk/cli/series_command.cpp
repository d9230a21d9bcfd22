// lookup_desk find-series: the series of one study, with the identifier and
// the response handling of the study listing's series searches, on an
// association of its own.
#include <cstdio>
#include <cstring>

#include "apps/lookup_desk/cli/commands.h"
#include "apps/lookup_desk/cli/console.h"
#include "apps/lookup_desk/cli/json.h"
#include "apps/lookup_desk/cli/session.h"
#include "apps/lookup_desk/query_interface.h"

namespace cli {

namespace {

// Has the shape SRV_SetStopCheck expects; the context pointer is unused because the interrupt
// state is global.
int stopCheck(void*) {
    return interrupted() ? 1 : 0;
}

// "%-16s %s": modality, series instance UID.
std::string seriesRow(const SeriesRecord& s) {
    // "CT" is padded to 16 characters and followed by one space, so the UID starts at the 18th. A
    // modality longer than 16 is not cut by the format but pushes the UID to the right.
    char row[LD_TEXT_SIZE + LD_MODALITY_SIZE + 8];
    snprintf(row, sizeof row, "%-16s %s", s.modality, s.seriesInstanceUID);
    return row;
}

} // namespace

// Runs one C-FIND and collects its answers in series, then reports from that list as JSON or as
// plain rows. Failures after the argument checks do not return early: they leave a text in status,
// so the report, the clean-up and the exit code are shared by all outcomes.
int findSeriesCommand(const Command& self, const std::vector<std::string>& argv) {
    ParsedArgs a;
    Target t;
    int code = 0;
    if (!prepareOperation(self, argv, {{"study-uid", true}, {"patient-id", true}}, &a, &t, &code))
        return code;
    if (!a.has("study-uid")) return usageError(self, "--study-uid is missing");
    PatientRecord patient{};
    StudyRecord study{};
    std::string error;
    // --patient-id is optional; its value is then empty and the identifier is built from an empty
    // patient ID.
    if (!wireText("patient-id", a.value("patient-id"), LD_TEXT_SIZE - 1, patient.patientID,
                  &error) ||
        !wireText("study-uid", a.value("study-uid"), LD_TEXT_SIZE - 1, study.studyInstanceUID,
                  &error))
        return usageError(self, error);
    const bool json = a.has("json");
    catchInterrupt();
    LST_List* series = LST_Create();
    std::string status;
    bool ok = false, opened = false;
    // -1 stands for no final response. Zero would not do, because 0x0000 is the DICOM status for
    // success.
    int final = -1;
    Console console(json, a.has("quiet"));
    if (series == nullptr) {
        status = "no memory for the series list";
    } else {
        Session session(t);
        // The request below repeats this class UID and has to agree with it, since it travels on
        // what was negotiated here. When open fails, status already holds the reason and opened
        // stays false.
        if (session.open("1.2.840.10008.5.1.4.1.2.1.1", &status)) {
            opened = true;
            DCM_Object identifier = nullptr;
            DCM_CreateObject(&identifier, 0);
            buildSeriesIdentifier(&patient, &study, &identifier);
            MSG_CFindRq rq{};
            rq.type = MSG_TYPE_C_FIND_RQ;
            rq.messageID = SRV_MessageIDOut();
            rq.dataSetType = MSG_DATASET_PRESENT;
            snprintf(rq.classUID, sizeof rq.classUID, "1.2.840.10008.5.1.4.1.2.1.1");
            rq.identifier = identifier;
            MSG_CFindRsp rsp{};
            // Installed for this one request and removed right after it, so no later call is
            // stopped by this check.
            SRV_SetStopCheck(stopCheck, nullptr);
            ldpeer::Requestor& r = session.requestor();
            // series is handed to seriesResponse as its context; the list it fills is what is
            // counted and printed below.
            CONDITION cond = SRV_CFindRequest(r.association(), r.params(), &rq, &rsp,
                                              seriesResponse, series, "");
            SRV_SetStopCheck(nullptr, nullptr);
            std::string cause;
            // A cancellation is the user's wish and not a failure, so it dumps no error and leaves
            // cause empty.
            if (cond == SRV_OPERATION_CANCELLED)
                printf("Find operation cancelled\n");
            else if (cond != SRV_NORMAL)
                cause = Session::dumpFailure();
            // rsp starts zeroed, so without a response its type does not match and final stays at
            // -1.
            if (rsp.type == MSG_TYPE_C_FIND_RSP) {
                MSG_DumpMessage(&rsp, stdout);
                final = rsp.status;
            }
            // rq.identifier points to the same object, so it can be closed just once the request
            // has finished.
            DCM_CloseObject(&identifier);
            const int n = series->count;
            const std::string found = std::to_string(n) + " series";
            char hex[16];
            snprintf(hex, sizeof hex, "0x%04X", final < 0 ? 0 : final);
            // The condition comes before the status, because a status says little when the
            // exchange itself broke off. A search ended by the server counts as success with the
            // series found so far; one stopped by the user leaves ok false.
            if (cond == SRV_OPERATION_CANCELLED)
                status = "stopped: " + found + " listed";
            else if (cond != SRV_NORMAL)
                status = "the search failed after " + found + ": " + cause;
            else if (final == MSG_DIMSE_SUCCESS)
                ok = true, status = found;
            else if (final == MSG_DIMSE_CANCEL)
                ok = true, status = found + " (the server ended the search)";
            else
                status = "the search failed with status " + std::string(hex) + " after " + found;
        }
    }
    console.endDumps();
    releaseInterrupt();
    FILE* out = console.results();
    if (json) {
        std::string doc =
            "{\"operation\": \"find-series\",\n \"server\": {\"name\": " +
            (t.name.empty() ? "null" : jsonString(t.name)) + ", \"host\": " + jsonString(t.host) +
            ", \"port\": " + t.port + ", \"called\": " + jsonString(t.called) +
            ", \"calling\": " + jsonString(t.calling) +
            "},\n \"query\": {\"patientID\": " + jsonString(patient.patientID) +
            ", \"studyInstanceUID\": " + jsonString(study.studyInstanceUID) + "},\n \"records\": [";
        int i = 0;
        // The cast requires that a SeriesRecord begins with its list node. The null test covers a
        // list that could not be created, which yields an empty records array.
        for (LST_Node* n = series != nullptr ? series->head : nullptr; n != nullptr; n = n->next) {
            const auto* s = reinterpret_cast<const SeriesRecord*>(n);
            doc += std::string(i++ ? ",\n  " : "\n  ") +
                   "{\"seriesInstanceUID\": " + jsonString(s->seriesInstanceUID) +
                   ", \"modality\": " + jsonString(s->modality) +
                   ", \"row\": " + jsonString(seriesRow(*s)) + "}";
        }
        char hex[8];
        // With final at -1 the digits are cut to fit the buffer, but the text is then unused:
        // finalStatus is written as null.
        snprintf(hex, sizeof hex, "0x%04X", final);
        doc += std::string(i ? "\n ]" : "]") + ",\n \"status\": {\"outcome\": \"" +
               (interrupted() ? "stopped"
                : ok          ? "success"
                              : "failure") +
               "\", \"text\": " + jsonString(status) +
               ", \"associationOpened\": " + (opened ? "true" : "false") +
               ", \"finalStatus\": " + (final >= 0 ? jsonString(hex) : std::string("null")) +
               "},\n \"counts\": {\"records\": " + std::to_string(i) + "}}\n";
        fputs(doc.c_str(), out);
    } else {
        fputs("-- rows --\n", out);
        for (LST_Node* n = series != nullptr ? series->head : nullptr; n != nullptr; n = n->next)
            fprintf(out, "%s\n", seriesRow(*reinterpret_cast<const SeriesRecord*>(n)).c_str());
    }
    fflush(out);
    // --quiet silences the line for a successful search; a failed or stopped one is still
    // reported.
    if (!a.has("quiet") || !ok) fprintf(stderr, "lookup_desk %s: %s\n", self.name, status.c_str());
    // The records are released before the list that links them; the reverse order would lose the
    // way to them.
    clearRecordList(&series);
    LST_Destroy(&series);
    // Tested before ok, so an interrupt after a complete search still gives EXIT_STOPPED, matching
    // the "stopped" outcome in the JSON.
    if (interrupted()) return EXIT_STOPPED;
    return ok ? EXIT_OK : EXIT_FAILED;
}

} // namespace cli
