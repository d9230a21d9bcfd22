// The client's study listing against findscu with Orthanc as the server: one
// patient with 50 studies of 3 series each, loaded once per run with
// storescu. Orthanc answers Modalities in Study at study level, so the fast
// listing needs one C-FIND where findscu, sending the listing's own queries
// (the study level, then one series query per study) on one association,
// needs 51. The listing with the fast listing off runs beside them.
// LD_BENCH_ROUNDS sets the rounds (default 7).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dcm/dcm.h"
#include "harness.h"
#include "orthanc_peer.h"
#include "study_files.h"
#include "support/command.h"
#include "support/process.h"

namespace {

using bench::Argv;
using bench::Command;

constexpr int kStudies = 50, kSeries = 3;
const std::string kBench = LD_BENCH_DIR;
const std::string kPatient = "PLIST01";
const std::string kRoot = "1.2.826.0.1.3680043.10.1021.11";
constexpr const char* kModalities[kSeries] = {"CT", "MR", "US"};

std::string studyUID(int s) {
    return kRoot + "." + std::to_string(s);
}

// One small instance of series `series` of study `study`.
bool writeInstance(const std::string& file, int study, int series) {
    const std::string seriesUID = studyUID(study) + "." + std::to_string(series);
    char date[16];
    std::snprintf(date, sizeof date, "2020%02d%02d", 1 + study % 12, 1 + study % 28);
    // A secondary capture: no pixels needed.
    return bench::writePart10(file, "1.2.840.10008.5.1.4.1.1.7", seriesUID + ".1", kRoot, false,
                              {{DCM_MAKETAG(0x0008, 0x0020), date},
                               {DCM_MAKETAG(0x0008, 0x0050), "ACC" + std::to_string(study)},
                               {DCM_MAKETAG(0x0008, 0x0060), kModalities[series - 1]},
                               {DCM_MAKETAG(0x0010, 0x0010), "LISTING^PATIENT"},
                               {DCM_MAKETAG(0x0010, 0x0020), kPatient},
                               {DCM_MAKETAG(0x0020, 0x000D), studyUID(study)},
                               {DCM_MAKETAG(0x0020, 0x000E), seriesUID},
                               {DCM_MAKETAG(0x0020, 0x0010), std::to_string(study)},
                               {DCM_MAKETAG(0x0020, 0x0011), std::to_string(series)},
                               {DCM_MAKETAG(0x0020, 0x0013), "1"}});
}

int countLines(const std::string& text, const std::string& prefix) {
    std::istringstream in(text);
    int n = 0;
    for (std::string line; std::getline(in, line);)
        n += line.rfind(prefix, 0) == 0;
    return n;
}

int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// Our listing: 50 rows after the dumps (each begins with its accession
// number); the fast one must not have fallen back to the series finds.
auto listingCheck(bool fast) {
    return [fast](int, const std::string& out) {
        const std::string text = ldtest::readFile(out);
        const size_t at = text.find("-- rows --\n");
        const int rows = at == std::string::npos ? 0 : countLines(text.substr(at), "ACC"),
                  series = countOf(text, "Query Level: SERIES");
        const bool ok = rows == kStudies && (fast ? series == 0 : series > 0);
        if (!ok)
            std::fprintf(stderr, "bench: the listing gave %d rows, %d series responses\n", rows,
                         series);
        return ok;
    };
}

// findscu's log: each study's accession number in a study-level response,
// and every series answered.
bool findscuCheck(int, const std::string& out) {
    const std::string text = ldtest::readFile(out);
    const int studies = countOf(text, "(0008,0050) SH [ACC"),
              series = countOf(text, "(0020,000e) UI [" + kRoot);
    const bool ok = studies == kStudies && series == kStudies * kSeries;
    if (!ok) std::fprintf(stderr, "bench: findscu got %d studies, %d series\n", studies, series);
    return ok;
}

void target(const char* what, double measured, double wanted) {
    std::printf("  target: %-58s %6.2fx (wanted %.0fx) %s\n", what, measured, wanted,
                measured >= wanted ? "met" : "NOT met");
}

} // namespace

int main() {
    if (!bench::haveOrthancPeers("study listing against Orthanc", {"findscu"})) return 0;
    const std::string client = LD_APPS_DIR "/lookup_desk/lookup_desk";
    if (::access(client.c_str(), X_OK) != 0) {
        std::printf("== study listing against Orthanc: skipped, %s is not built\n", client.c_str());
        return 0;
    }
    bench::Session session("listing", bench::orthancBase());
    const std::string dir = session.dir(), files = dir + "/files";
    const int rounds = bench::rounds(7);
    ::mkdir(files.c_str(), 0700);
    for (int s = 1; s <= kStudies; s++)
        for (int r = 1; r <= kSeries; r++)
            if (!writeInstance(files + "/s" + std::to_string(s) + "_" + std::to_string(r) + ".dcm",
                               s, r)) {
                std::fprintf(stderr, "bench: cannot write the study files\n");
                return 1;
            }
    Argv queries;
    if (!bench::writeListingQueries(dir, kPatient, kStudies, studyUID, &queries)) {
        std::fprintf(stderr, "bench: cannot write the query files\n");
        return 1;
    }

    const int dicom = bench::startOrthanc(session, "ld-bench-listing");
    if (dicom == 0 || !bench::loadOrthanc(session, dicom, {files})) return 1;
    const std::string port = std::to_string(dicom);

    // Every program here is started with TCP_NODELAY=1 (the process support sets it).
    const Argv listing{client, "find-studies", "--host",  "127.0.0.1",    "--port",
                       port,   "--called",     "ORTHANC", "--patient-id", kPatient};
    const Argv findscu{"findscu", "-P", "-aec", "ORTHANC", "127.0.0.1", port};
    std::vector<Command> commands{
        {"client listing, --fast-listing", bench::with(listing, {"--fast-listing"}),
         dir + "/fast.txt", listingCheck(true)},
        {"client listing, series finds", listing, dir + "/slow.txt", listingCheck(false)},
        {"findscu, 51 queries", bench::with(findscu, queries), dir + "/findscu.txt", findscuCheck},
        {"findscu -q, 51 queries",
         bench::with(Argv{"findscu", "-q", "-P", "-aec", "ORTHANC", "127.0.0.1", port}, queries)}};
    std::vector<std::vector<bench::Run>> runs;
    if (!bench::measure(commands, rounds, &runs)) return 1;
    std::printf("== study listing against findscu, both asking Orthanc: one patient, %d studies "
                "of %d series; %d rounds, medians; ratio = other / this (above 1: this is "
                "faster)\n",
                kStudies, kSeries, rounds);
    bench::printTable(commands, runs, kStudies, "us/study", {2, 3});
    target("fast listing against findscu (51 queries, one association)",
           bench::ratio(runs[2], runs[0]), 3);
    target("fast listing against findscu -q", bench::ratio(runs[3], runs[0]), 3);
    return 0;
}
