// Soak: 1 000 patient searches and 100 study listings in one client process
// against the demo server, with this process's resident memory and open
// descriptors printed at the start, after the first search and listing (the
// network is open then) and at the end. Neither should grow after the first
// round. The operations run as the dialog runs them; the client's dumps go
// to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "harness.h"
#include "support/process.h"

#ifdef LD_HAVE_DESK
#include "desk_ops.h"

namespace {

constexpr int kSearches = 1000, kListings = 100, kDemoPatients = 6;
const char* const kDemoIDs[kDemoPatients] = {"DEMO001", "DEMO002", "DEMO003",
                                             "DEMO004", "DEMO005", "DEMO006"};

struct Counts {
    long searches = 0, listings = 0, failed = 0, patients = 0, studies = 0;
};

void search(const ServerSettings& server, Counts* c) {
    LST_List* list = LST_Create();
    PatientRecord keys{};
    if (!desk::search(server, keys, &list) || LST_Count(&list) != kDemoPatients) c->failed++;
    c->patients += LST_Count(&list);
    c->searches++;
    clearRecordList(&list);
    LST_Destroy(&list);
}

void listing(const ServerSettings& server, int n, Counts* c) {
    LST_List* list = LST_Create();
    PatientRecord patient{};
    std::snprintf(patient.patientID, sizeof patient.patientID, "%s", kDemoIDs[n % kDemoPatients]);
    if (!desk::listing(server, patient, &list)) c->failed++;
    c->studies += LST_Count(&list);
    c->listings++;
    clearRecordList(&list);
    LST_Destroy(&list);
}

// The client prints to standard output; the report goes to a copy of it.
FILE* report = stdout;

void state(const char* when, const Counts& c) {
    std::fprintf(report,
                 "  %-28s resident %6ld kB  descriptors %3d  (%ld searches, %ld listings)\n", when,
                 bench::residentKb(), bench::openDescriptors(), c.searches, c.listings);
    std::fflush(report);
}

} // namespace

int main() {
    bench::Session session("soak");
    const int port = ldtest::freePort();
    const std::string p = std::to_string(port);
    if (!session.startPeer({LD_APPS_DIR "/demo_server/demo_server", "--port", p}, port,
                           session.dir() + "/demo.log"))
        return 1;
    ServerSettings server{};
    std::snprintf(server.host, sizeof server.host, "127.0.0.1");
    std::snprintf(server.port, sizeof server.port, "%s", p.c_str());
    std::snprintf(server.calledAETitle, sizeof server.calledAETitle, "DEMO_QR");
    std::snprintf(server.callingAETitle, sizeof server.callingAETitle, "LOOKUP_DESK");

    std::fflush(stdout);
    report = ::fdopen(::dup(1), "w");
    int null = ::open("/dev/null", O_WRONLY);
    if (report == nullptr || null < 0 || ::dup2(null, 1) < 0) return 1;
    ::close(null);
    std::fprintf(report,
                 "== soak: %d patient searches and %d study listings in one client process "
                 "against demo_server\n",
                 kSearches, kListings);
    Counts c;
    state("start", c);
    auto start = std::chrono::steady_clock::now();
    search(server, &c);
    listing(server, 0, &c);
    std::fflush(stdout);
    state("after the first of each", c);
    const long warmKb = bench::residentKb();
    const int warmDescriptors = bench::openDescriptors();
    for (int i = 1; i < kSearches; i++) {
        search(server, &c);
        if (i % (kSearches / kListings) == 0) listing(server, i, &c);
    }
    std::fflush(stdout);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state("end", c);
    std::fprintf(report, "  %ld patients and %ld studies listed in %.1f s; %ld operations failed\n",
                 c.patients, c.studies, seconds, c.failed);
    std::fprintf(report, "  growth after the first of each: %+ld kB resident, %+d descriptors\n",
                 bench::residentKb() - warmKb, bench::openDescriptors() - warmDescriptors);
    std::fflush(report);
    return c.failed == 0 ? 0 : 1;
}

#else
int main() {
    std::printf("== soak: skipped, the client is not built (no Qt)\n");
    return 0;
}
#endif
