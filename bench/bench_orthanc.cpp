// The client's patient search against findscu with Orthanc as the server,
// 10 000 patients (one study each) loaded once per run with storescu from
// files our encoder writes. Here the server's own work weighs in, so the
// ratios say how much of a real search the requestor decides.
// LD_BENCH_ROUNDS sets the rounds (default 5), LD_BENCH_ORTHANC_PATIENTS
// the patients (default 10000).
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"
#include "orthanc_peer.h"
#include "study_files.h"
#include "support/command.h"
#include "support/process.h"

namespace {

using bench::Argv;
using bench::Command;

const std::string kTools = LD_TOOLS_DIR;
const std::string kBench = LD_BENCH_DIR;
constexpr int kLoaders = 8; // storescu processes loading at once, a folder each

// Unset, non-numeric, zero and negative values, and those above 100000, all give 10000. The range
// is a filter and not a clamp, so 250000 also runs with 10000 patients.
int patientCount() {
    const char* env = std::getenv("LD_BENCH_ORTHANC_PATIENTS");
    int n = env ? std::atoi(env) : 0;
    return n > 0 && n <= 100000 ? n : 10000;
}

} // namespace

int main() {
    // A machine without the needed programs ends with status 0, so a skipped benchmark doesn't
    // count as a failed one.
    if (!bench::haveOrthancPeers("client search against Orthanc", {"findscu"})) return 0;
    bench::Session session("orthanc", bench::orthancBase());
    const std::string dir = session.dir();
    const int patients = patientCount(), rounds = bench::rounds(5);
    const std::string files = dir + "/files";
    ::mkdir(files.c_str(), 0700);
    // The mkdir results aren't checked; a folder that can't be made shows up when writeStudy fails
    // below.
    for (int l = 0; l < kLoaders; l++)
        ::mkdir((files + "/" + std::to_string(l)).c_str(), 0700);
    auto t0 = std::chrono::steady_clock::now();
    // The remainder deals patients out in turn: patient 1 goes to folder 1, patient 8 to folder 0.
    // With 10000 patients each folder gets 1250 files, so the loaders have equal work.
    for (int p = 1; p <= patients; p++)
        if (!bench::writeStudy(files + "/" + std::to_string(p % kLoaders) + "/p" +
                                   std::to_string(p) + ".dcm",
                               p, 1, p)) {
            std::fprintf(stderr, "bench: cannot write the study files\n");
            return 1;
        }
    auto t1 = std::chrono::steady_clock::now();

    // The server gets as many DICOM threads as there are loaders. A result of 0 means it didn't
    // start; otherwise it is the port to query.
    const int dicom = bench::startOrthanc(
        session, "ld-bench",
        "\"StoreMD5ForAttachments\": false, \"DicomThreadsCount\": " + std::to_string(kLoaders));
    if (dicom == 0) return 1;
    const std::string port = std::to_string(dicom);
    std::vector<std::string> folders;
    for (int l = 0; l < kLoaders; l++)
        folders.push_back(files + "/" + std::to_string(l));
    if (!bench::loadOrthanc(session, dicom, folders)) return 1;
    auto t2 = std::chrono::steady_clock::now();

    // The wildcard name matches every patient, and keys without a value only ask for that
    // attribute back. At PATIENT level this gives one match per patient, which the check below
    // relies on.
    const Argv keys{"-k", "QueryRetrieveLevel=PATIENT",
                    "-k", "PatientName=*",
                    "-k", "PatientID",
                    "-k", "PatientBirthDate"};
    const Argv ld =
        bench::with({kTools + "/ld_findscu", "-P", "-aec", "ORTHANC", "127.0.0.1", port}, keys);
    ldtest::CommandResult check = ldtest::runCommand(ld);
    // An untimed search must print exactly the expected count, such as "10000 matches", before
    // anything is measured. A partial load would otherwise make the per-match figures wrong.
    if (check.exitCode != 0 || check.out != std::to_string(patients) + " matches\n") {
        std::fprintf(stderr, "bench: Orthanc holds the wrong patients: %s%s\n", check.out.c_str(),
                     check.err.c_str());
        return 1;
    }
    std::vector<Command> commands;
#ifdef LD_HAVE_DESK
    const Argv desk{kBench + "/desk_search", "127.0.0.1", port, "ORTHANC", "--expect",
                    std::to_string(patients)};
    commands.push_back({"client search, dumps to /dev/null", desk});
    commands.push_back({"client search, dumps to a file", desk, dir + "/dumps.txt"});
#endif
    const Argv findscu{"findscu", "-P", "-xi", "-aec", "ORTHANC", "127.0.0.1", port};
    Argv quiet = findscu;
    // The option goes in at index 1, right after the program name and before the host and port.
    quiet.insert(quiet.begin() + 1, "-q");
    commands.push_back({"ld_findscu", ld});
    commands.push_back({"findscu", bench::with(findscu, keys)});
    commands.push_back({"findscu -q", bench::with(quiet, keys)});
    std::vector<std::vector<bench::Run>> runs;
    if (!bench::measure(commands, rounds, &runs)) return 1;
    auto seconds = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
    std::printf("== client search against findscu, both asking Orthanc with %d patients (files "
                "written in %.1f s, loaded in %.1f s); %d rounds, medians; ratio = other / this\n",
                patients, seconds(t0, t1), seconds(t1, t2), rounds);
    // Counting from the end picks the two findscu commands whether or not the desk ones were
    // added: indexes 4 and 3 of five commands, or 2 and 1 of three.
    bench::printTable(commands, runs, patients, "us/match",
                      {commands.size() - 1, commands.size() - 2});
    return 0;
}
