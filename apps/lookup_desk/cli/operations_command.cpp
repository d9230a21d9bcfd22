// The subcommands that talk to a server: the dialog's operations run on the
// main thread, their dumps as the dialog prints them, then the rows or one
// JSON document, and an exit status.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>

#include "apps/lookup_desk/cli/commands.h"
#include "apps/lookup_desk/cli/console.h"
#include "apps/lookup_desk/cli/json.h"
#include "apps/lookup_desk/query_run.h"

namespace cli {

namespace {

// field must be an array of LD_TEXT_SIZE characters, as the parameter type no longer carries a
// size. snprintf ends the text with a null and would cut what does not fit.
void copyField(char* field, const std::string& text) {
    // Checked to fit before: host, port and titles are at most 64 characters.
    snprintf(field, LD_TEXT_SIZE, "%s", text.c_str());
}

// Records and rows as they arrive, by list index.
class Collector : public QueryEvents {
  public:
    explicit Collector(Console* console) : console_(console) {}

    // report relies on an operation filling at most one of patients, studies and matches. rows
    // runs parallel to it, so rows[i] is the printed form of record i.
    std::vector<PatientRecord> patients;
    std::vector<StudyRecord> studies;
    std::vector<StudyMatch> matches;
    std::vector<std::string> rows;

    void patientAdded(int index, const PatientRecord& p, const char* row) override {
        put(patients, index, p);
        put(rows, index, std::string(row));
    }
    // The record and its row are replaced at the same index, so a change does not add a second
    // row.
    void patientChanged(int index, const PatientRecord& p, const char* row) override {
        patientAdded(index, p, row);
    }
    void studyMatchAdded(int index, const StudyMatch& m, const char* row) override {
        put(matches, index, m);
        put(rows, index, std::string(row));
    }
    void studyAdded(int index, const StudyRecord& s, const char* row) override {
        put(studies, index, s);
        put(rows, index, std::string(row));
    }
    void studyChanged(int index, const StudyRecord& s, const char* row) override {
        studyAdded(index, s, row);
    }
    // Any status but pending marks the final response, which makes Console::progress end the
    // in-place line.
    void moveProgressed(const MoveProgress& p) override {
        console_->progress(p.remaining, p.completed, p.failed, p.warning,
                           p.status != MSG_DIMSE_PENDING);
    }
    bool stopRequested() override { return interrupted(); }
    bool refusalOnConsole() override { return false; } // the status line says it

  private:
    // Stores value at index and grows the vector when needed. Arriving at index 2 in an empty
    // vector makes it 3 long, with 0 and 1 value-initialised until their own events come; a
    // repeated index overwrites.
    template <typename T> static void put(std::vector<T>& v, int index, const T& value) {
        if (index < 0) return;
        if (static_cast<size_t>(index) >= v.size()) v.resize(static_cast<size_t>(index) + 1);
        v[static_cast<size_t>(index)] = value;
    }
    Console* console_;
};

std::string js(const char* text) {
    return jsonString(text);
}

// row is the list line as the operation formatted it, kept beside the separate fields. An optional
// attribute whose flag is not in presentFlags becomes null, which tells an absent value from an
// empty one.
std::string patientJson(const PatientRecord& p, const std::string& row) {
    auto optional = [&](uint32_t flag, const char* text) {
        return (p.presentFlags & flag) != 0 ? js(text) : std::string("null");
    };
    return "{\"patientID\": " + js(p.patientID) + ", \"name\": " + js(p.name) +
           ", \"birthDate\": " + optional(LD_BIRTH_DATE_PRESENT, p.birthDate) +
           ", \"numberOfStudies\": " + optional(LD_STUDIES_PRESENT, p.numberOfStudies) +
           ", \"numberOfSeries\": " + optional(LD_SERIES_PRESENT, p.numberOfSeries) +
           ", \"numberOfInstances\": " + optional(LD_INSTANCES_PRESENT, p.numberOfInstances) +
           ", \"row\": " + jsonString(row) + "}";
}

std::string studyJson(const StudyRecord& s, const std::string& row) {
    std::string modalities = "[";
    // The slots are read up to the first empty one, or all LD_MODALITY_SLOTS when none is empty,
    // so the bound must be tested before the slot.
    for (int i = 0; i < LD_MODALITY_SLOTS && s.modalities[i][0] != '\0'; ++i)
        modalities += (i ? ", " : "") + js(s.modalities[i]);
    return "{\"accessionNumber\": " + js(s.accessionNumber) + ", \"studyID\": " + js(s.studyID) +
           ", \"studyDate\": " + js(s.studyDate) +
           ", \"studyInstanceUID\": " + js(s.studyInstanceUID) + ", \"modalities\": " + modalities +
           "], \"row\": " + jsonString(row) + "}";
}

std::string matchJson(const StudyMatch& m, const std::string& row) {
    auto optional = [&](uint32_t flag, const char* text) {
        return (m.presentFlags & flag) != 0 ? js(text) : std::string("null");
    };
    // Three cases: null when the flag is not set, [] when the attribute is there but empty,
    // otherwise one string per value.
    std::string modalities = "null";
    if (m.presentFlags & LD_MODALITIES_PRESENT) {
        modalities = "[";
        std::string all = m.modalitiesInStudy;
        size_t at = 0, n = 0;
        // DICOM separates values with a backslash. For CT\MR the first pass takes 0 to 2, the
        // second starts at 3, finds no further backslash and takes up to 5; at is then 6, beyond
        // the size, and the loop ends. The <= keeps an empty last value, as in CT\, and the
        // empty() test keeps an empty text from giving one empty string.
        while (!all.empty() && at <= all.size()) {
            size_t end = std::min(all.find('\\', at), all.size());
            modalities += (n++ ? ", " : "") + jsonString(all.substr(at, end - at));
            at = end + 1;
        }
        modalities += "]";
    }
    return "{\"patientID\": " + js(m.patientID) + ", \"patientName\": " + js(m.patientName) +
           ", \"studyDate\": " + js(m.study.studyDate) +
           ", \"accessionNumber\": " + js(m.study.accessionNumber) +
           ", \"studyID\": " + js(m.study.studyID) +
           ", \"studyInstanceUID\": " + js(m.study.studyInstanceUID) +
           ", \"studyDescription\": " + optional(LD_DESCRIPTION_PRESENT, m.studyDescription) +
           ", \"modalitiesInStudy\": " + modalities +
           ", \"numberOfInstances\": " + optional(LD_STUDY_INSTANCES_PRESENT, m.numberOfInstances) +
           ", \"row\": " + jsonString(row) + "}";
}

const char* outcomeName(OutcomeClass c) {
    switch (c) {
    case OutcomeClass::Success:
        return "success";
    case OutcomeClass::Failure:
        return "failure";
    case OutcomeClass::Stopped:
        return "stopped";
    }
    // For a value outside the three enumerators. With no default label above, a compiler can warn
    // when an enumerator is added but not handled.
    return "failure";
}

// What report needs from a subcommand. The first three members are references to objects the
// handler holds, so a Run must not outlive the handler that made it.
struct Run {
    const Command& self;
    const ParsedArgs& args;
    const Target& target;
    std::string queryJson; // the keys, as an object
};

// Runs op and reports: rows or JSON on standard output, the status line on
// standard error, the exit status.
int report(const Run& r,
           const std::function<OperationOutcome(const ServerSettings&, Collector&)>& op) {
    // Runs in fixed stages: settings, then the operation with its dumps redirected if asked, then
    // descriptor 1 given back, and only then the results and the status line.
    const bool json = r.args.has("json");
    const bool quiet = r.args.has("quiet");
    ServerSettings server{};
    copyField(server.host, r.target.host);
    copyField(server.port, r.target.port);
    copyField(server.calledAETitle, r.target.called);
    copyField(server.callingAETitle, r.target.calling);
    // 0 leaves the defaults in force. A given --timeout sets all four limits to the same number of
    // seconds.
    if (r.target.timeoutSeconds > 0) {
        const int s = r.target.timeoutSeconds;
        setWaitLimits(WaitLimits{s, s, s, s});
    }
    // These settings are not part of ServerSettings, so they must be in place before op runs.
    setQueryOptions(queryOptionsOf(r.target));
    setTransportSecurity(r.target.tls);

    catchInterrupt();
    Console console(json, quiet);
    Collector events(&console);
    OperationOutcome outcome = op(server, events);
    // The order matters: the open progress line is ended first, then the dumps are flushed and
    // descriptor 1 is given back, so that the rows written below follow the dumps instead of
    // landing among them.
    console.finishProgress();
    console.endDumps();
    releaseInterrupt();
    // interrupted() still answers after releaseInterrupt, which restores the default action but
    // does not clear the flag. A Ctrl-C that came too late to stop the operation therefore counts
    // as stopped too.
    const bool stopped = outcome.outcomeClass == OutcomeClass::Stopped || interrupted();

    FILE* out = console.results();
    if (json) {
        // port is written without quotes, so it must be a decimal number by now. An empty name,
        // meaning no server book entry, becomes null.
        std::string doc = "{\"operation\": " + js(r.self.name) + ",\n \"server\": {\"name\": " +
                          (r.target.name.empty() ? "null" : jsonString(r.target.name)) +
                          ", \"host\": " + jsonString(r.target.host) +
                          ", \"port\": " + r.target.port +
                          ", \"called\": " + jsonString(r.target.called) +
                          ", \"calling\": " + jsonString(r.target.calling) +
                          "},\n \"query\": " + r.queryJson + ",\n \"records\": [";
        // Since one kind of record at most is filled, the largest size is its size. With none, the
        // document gets "records": [].
        size_t n = std::max({events.patients.size(), events.studies.size(), events.matches.size()});
        for (size_t i = 0; i < n; ++i) {
            const std::string& row = i < events.rows.size() ? events.rows[i] : std::string();
            doc += (i ? ",\n  " : "\n  ") +
                   (!events.patients.empty()  ? patientJson(events.patients[i], row)
                    : !events.matches.empty() ? matchJson(events.matches[i], row)
                                              : studyJson(events.studies[i], row));
        }
        char hex[8];
        snprintf(hex, sizeof hex, "0x%04X", outcome.finalStatus);
        doc += std::string(n ? "\n ]" : "]") + ",\n \"status\": {\"outcome\": " +
               js(stopped ? "stopped" : outcomeName(outcome.outcomeClass)) +
               ", \"warning\": " + (outcome.warning ? "true" : "false") +
               ", \"text\": " + jsonString(outcome.statusLine) +
               ", \"associationOpened\": " + (outcome.opened ? "true" : "false") +
               ", \"model\": " + (outcome.model.empty() ? "null" : jsonString(outcome.model)) +
               ", \"finalStatus\": " + (outcome.hasFinalStatus ? js(hex) : std::string("null")) +
               (outcome.echoMilliseconds >= 0
                    ? ", \"milliseconds\": " + std::to_string(outcome.echoMilliseconds)
                    : std::string()) +
               "},\n \"counts\": {\"records\": " + std::to_string(outcome.listed) +
               ", \"unreadable\": " + std::to_string(outcome.unreadable) +
               ", \"unreadableSeries\": " + std::to_string(outcome.unreadableSeries);
        if (r.self.name == std::string("move-study"))
            doc += ", \"remaining\": " + std::to_string(outcome.move.remaining) +
                   ", \"completed\": " + std::to_string(outcome.move.completed) +
                   ", \"failed\": " + std::to_string(outcome.move.failed) +
                   ", \"warning\": " + std::to_string(outcome.move.warning);
        doc += "}}\n";
        fputs(doc.c_str(), out);
    } else if (r.self.name != std::string("move-study") && r.self.name != std::string("echo")) {
        // The heading separates the rows from the dumps above them on the same stream. move-study
        // and echo have no rows to show: their result is the status line.
        fputs("-- rows --\n", out);
        for (const std::string& row : events.rows)
            fprintf(out, "%s\n", row.c_str());
    }
    fflush(out);
    // --quiet silences this line only when the outcome class is Success; other outcomes are still
    // told on standard error.
    if (!quiet || outcome.outcomeClass != OutcomeClass::Success)
        fprintf(stderr, "lookup_desk %s: %s\n", r.self.name, outcome.statusLine.c_str());
    // Tested before the outcome, so a script sees EXIT_STOPPED even when the operation finished
    // with success.
    if (stopped) return EXIT_STOPPED;
    return outcome.outcomeClass == OutcomeClass::Success ? EXIT_OK : EXIT_FAILED;
}

} // namespace

int echoCommand(const Command& self, const std::vector<std::string>& argv) {
    ParsedArgs a;
    Target t;
    int code = 0;
    if (!prepareOperation(self, argv, {}, &a, &t, &code)) return code;
    Run r{self, a, t, "{}"};
    return report(r, [&](const ServerSettings& s, Collector& e) { return runEcho(s, &e); });
}

int findPatientsCommand(const Command& self, const std::vector<std::string>& argv) {
    ParsedArgs a;
    Target t;
    int code = 0;
    if (!prepareOperation(self, argv, {{"patient-id", true}, {"name", true}, {"birth-date", true}},
                          &a, &t, &code))
        return code;
    PatientRecord keys{};
    std::string error;
    // The name goes out with "*" appended, so it may be one shorter.
    if (!wireText("patient-id", a.value("patient-id"), LD_TEXT_SIZE - 1, keys.patientID, &error) ||
        !wireText("name", a.value("name"), LD_TEXT_SIZE - 2, keys.typedName, &error) ||
        !wireText("birth-date", a.value("birth-date"), LD_TEXT_SIZE - 1, keys.birthDate, &error))
        return usageError(self, error);
    // Built from the converted keys rather than the typed words, so the document shows the keys as
    // handed to the search; bytes that are not UTF-8 are turned into escapes by jsonString.
    Run r{self, a, t,
          "{\"patientID\": " + js(keys.patientID) + ", \"name\": " + js(keys.typedName) +
              ", \"birthDate\": " + js(keys.birthDate) + "}"};
    // The list belongs to this function: the search gets its address, and it is cleared and
    // destroyed after report whatever the result. report does not read it, since it writes from
    // the Collector's copies.
    LST_List* patients = nullptr;
    int rc = report(r, [&](const ServerSettings& s, Collector& e) {
        return runPatientSearch(s, keys, &patients, &e);
    });
    clearRecordList(&patients);
    LST_Destroy(&patients);
    return rc;
}

// --date: a preset's range, or the date or range as typed (checked).
bool studyDate(const std::string& typed, char (&out)[LD_TEXT_SIZE], std::string* error) {
    static const struct {
        const char* name;
        DatePreset preset;
    } presets[] = {{"today", DatePreset::Today},
                   {"yesterday", DatePreset::Yesterday},
                   {"last-7-days", DatePreset::Last7Days},
                   {"last-30-days", DatePreset::Last30Days}};
    for (const auto& p : presets)
        if (typed == p.name) {
            // The range is worked out from the current time. When both ends are the same day one
            // date goes out, otherwise FROM-TO.
            DateRange r = datePreset(p.preset, time(nullptr));
            snprintf(out, sizeof out, "%s",
                     (r.from == r.to ? r.from : r.from + "-" + r.to).c_str());
            return true;
        }
    std::string key, why;
    if (!dateKey(typed.c_str(), &key, &why)) {
        *error = "--date " + why;
        return false;
    }
    snprintf(out, sizeof out, "%s", key.c_str());
    return true;
}

int findStudiesCommand(const Command& self, const std::vector<std::string>& argv) {
    ParsedArgs a;
    Target t;
    int code = 0;
    if (!prepareOperation(self, argv,
                          {{"patient-id", true},
                           {"name", true},
                           {"date", true},
                           {"modality", true},
                           {"accession", true},
                           {"description", true},
                           {"referring", true}},
                          &a, &t, &code))
        return code;
    // Presence decides, not content: even --name= with nothing after it selects the search across
    // patients. patient-id is not in the list, because alone it asks for one patient's studies and
    // beside another key it is just one more key of the search.
    bool search = false;
    for (const char* key : {"name", "date", "modality", "accession", "description", "referring"})
        search = search || a.has(key);
    std::string error;
    if (!search) {
        if (!a.has("patient-id"))
            return usageError(self, "--patient-id is missing (or a study key: --date, ...)");
        PatientRecord patient{};
        if (!wireText("patient-id", a.value("patient-id"), LD_TEXT_SIZE - 1, patient.patientID,
                      &error))
            return usageError(self, error);
        Run r{self, a, t, "{\"patientID\": " + js(patient.patientID) + "}"};
        LST_List* studies = nullptr;
        int rc = report(r, [&](const ServerSettings& s, Collector& e) {
            return runStudyListing(s, patient, &studies, &e);
        });
        clearRecordList(&studies);
        LST_Destroy(&studies);
        return rc;
    }
    // The checks are joined with ||, so the first key that fails stops the chain and its text is
    // the one reported. name is allowed one character less than the others to leave room for the
    // "*", and the date is converted only when --date was given, otherwise it stays empty.
    StudyKeys keys{};
    if (!wireText("patient-id", a.value("patient-id"), LD_TEXT_SIZE - 1, keys.patientID, &error) ||
        !wireText("name", a.value("name"), LD_TEXT_SIZE - 2, keys.typedName, &error) ||
        !wireText("modality", a.value("modality"), LD_TEXT_SIZE - 1, keys.modality, &error) ||
        !wireText("accession", a.value("accession"), LD_TEXT_SIZE - 1, keys.accessionNumber,
                  &error) ||
        !wireText("description", a.value("description"), LD_TEXT_SIZE - 1, keys.studyDescription,
                  &error) ||
        !wireText("referring", a.value("referring"), LD_TEXT_SIZE - 1, keys.referringPhysician,
                  &error) ||
        (a.has("date") && !studyDate(a.value("date"), keys.studyDate, &error)))
        return usageError(self, error);
    Run r{self, a, t,
          "{\"patientID\": " + js(keys.patientID) + ", \"name\": " + js(keys.typedName) +
              ", \"studyDate\": " + js(keys.studyDate) + ", \"modality\": " + js(keys.modality) +
              ", \"accessionNumber\": " + js(keys.accessionNumber) +
              ", \"studyDescription\": " + js(keys.studyDescription) +
              ", \"referringPhysician\": " + js(keys.referringPhysician) + "}"};
    LST_List* matches = nullptr;
    int rc = report(r, [&](const ServerSettings& s, Collector& e) {
        return runStudySearch(s, keys, &matches, &e);
    });
    clearRecordList(&matches);
    LST_Destroy(&matches);
    return rc;
}

int moveStudyCommand(const Command& self, const std::vector<std::string>& argv) {
    ParsedArgs a;
    Target t;
    int code = 0;
    if (!prepareOperation(self, argv, {{"patient-id", true}, {"study-uid", true}, {"dest", true}},
                          &a, &t, &code))
        return code;
    for (const char* required : {"patient-id", "study-uid"})
        if (!a.has(required)) return usageError(self, std::string("--") + required + " is missing");
    // The server book's destination is used only when --dest was not given at all: --dest= stores
    // one empty value, which value returns, and the test below refuses it.
    const std::string dest = a.value("dest", t.moveDestination);
    if (dest.empty())
        return usageError(self, "--dest is missing (and the server has no move destination)");
    // Runs on the server book's value as well as on a typed one.
    if (std::string e = checkAETitle("--dest", dest); !e.empty()) return usageError(self, e);
    PatientRecord patient{};
    StudyRecord study{};
    std::string error;
    if (!wireText("patient-id", a.value("patient-id"), LD_TEXT_SIZE - 1, patient.patientID,
                  &error) ||
        !wireText("study-uid", a.value("study-uid"), LD_TEXT_SIZE - 1, study.studyInstanceUID,
                  &error))
        return usageError(self, error);
    Run r{self, a, t,
          "{\"patientID\": " + js(patient.patientID) + ", \"studyInstanceUID\": " +
              js(study.studyInstanceUID) + ", \"destination\": " + jsonString(dest) + "}"};
    return report(r, [&](const ServerSettings& s, Collector& e) {
        return runStudyMove(s, dest.c_str(), patient, study, &e);
    });
}

} // namespace cli
