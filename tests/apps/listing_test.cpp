// The study listing with and without the faster listing: off, it is the
// listing as it has always been, to the byte; on, one study-level find does
// when every study carries its modalities, and the series finds come back
// when one does not. (Against real servers: peers_test.cpp.)
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "apps/apps_test_util.h"
#include "apps/lookup_desk/query_interface.h"
#include "apps/lookup_desk/query_run.h"
#include "apps/scripted_server.h"
#include "support/process.h"

namespace {

using apptest::capture;
using apptest::keys;
using apptest::List;
using apptest::Output;
using apptest::ScriptedResponse;
using apptest::ScriptedServer;
using apptest::server;

// One pending match (status 0xFF00). It carries no Modalities in Study (0008,0061), so a listing
// that needs modalities has to ask for the series; told() below adds the attribute.
ScriptedResponse study(const char* uid, const char* accession) {
    return {0xFF00,
            {{DCM_MAKETAG(0x0008, 0x0020), "20240101"},
             {DCM_MAKETAG(0x0008, 0x0050), accession},
             {DCM_MAKETAG(0x0020, 0x0010), "1"},
             {DCM_MAKETAG(0x0020, 0x000D), uid}}};
}

ScriptedResponse series(const char* uid, const char* modality) {
    return {0xFF00, {{DCM_MAKETAG(0x0020, 0x000E), uid}, {DCM_MAKETAG(0x0008, 0x0060), modality}}};
}

// What varies from run to run: the server's port, this machine's name and
// where the process's message IDs stand (counted from the first one here).
std::string portable(std::string text, int port) {
    // The zeroed array and the size less one keep the name terminated even when gethostname cuts
    // it.
    char host[80] = "";
    gethostname(host, sizeof host - 1);
    std::string colonPort = ":"; // appended: a sum trips a false -Wrestrict of GCC 12 at -O3
    colonPort += std::to_string(port);
    // The port is replaced together with its colon, so the same digits elsewhere in the text stay
    // as they are.
    for (auto [from, to] : {std::pair{colonPort, std::string(":PORT")},
                            std::pair{std::string(host), std::string("HOST")}}) {
        // The search resumes behind the inserted text; otherwise a replacement that contains the
        // searched name would be found again without end.
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
            text.replace(at, from.size(), to), at += to.size();
    }
    const std::string label = "Message ID Responded To: ";
    // Negative until the first ID is met. Later IDs are counted from that one: 7, 8, 9 become 1,
    // 2, 3, whatever ran earlier in the process.
    int first = -1;
    for (size_t at = text.find(label); at != std::string::npos; at = text.find(label, at)) {
        at += label.size();
        size_t end = text.find('\n', at);
        int id = atoi(text.c_str() + at);
        if (first < 0) first = id;
        text.replace(at, end - at, std::to_string(id - first + 1));
    }
    return text;
}

// A file that cannot be opened reads as an empty string, so a missing reference file shows up as a
// failed comparison.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(StudyListing, OffByDefaultTheListingIsAsItHasAlwaysBeen) {
    ScriptedServer peer({{"STUDY", {study("1.2.3.1", "ACC1"), study("1.2.3.2", "ACC2")}},
                         {"SERIES", {series("1.2.3.1.1", "CT"), series("1.2.3.1.2", "PR")}}});
    ASSERT_TRUE(peer.ready());
    ServerSettings s = server(peer.port(), "ANY");
    PatientRecord patient = keys("P1", "");
    List studies;
    Output o = capture([&] { findStudies(&s, &patient, &studies.handle); });
    EXPECT_TRUE(peer.finish()) << peer.log();
    const std::string out = portable(o.out, peer.port());
    EXPECT_EQ(out, readAll(LD_SOURCE_DIR "/tests/apps/data/study_listing.console"));
    // One study find, then one series find for each of the two studies.
    ASSERT_EQ(peer.finds().size(), 3u);
    EXPECT_EQ(peer.finds()[0].keys.count("0008,0061"), 0u) << "the Part's study keys only";
    EXPECT_EQ(o.err, "");
}

// Null leaves the attribute out, while an empty string sends it without a value. The two are
// separate cases below, and both must bring the series finds back.
ScriptedResponse told(const char* uid, const char* modalities) {
    ScriptedResponse r = study(uid, "ACC");
    if (modalities != nullptr) r.attributes.push_back({DCM_MAKETAG(0x0008, 0x0061), modalities});
    return r;
}

TEST(StudyListing, FasterItTakesModalitiesInStudyOrFallsBackToTheSeries) {
    apptest::WithOptions fast(QueryOptions{QueryModel::Automatic, true, ""});
    // One find means that the study answers were enough; three are the study find plus a series
    // find for each of two studies. The series answer SR, which no study tells, so the slots
    // reveal their source: after a fallback even the first study, which told CT\PR, ends up with
    // SR, SR.
    struct Case {
        const char* what;
        std::vector<ScriptedResponse> studies;
        size_t finds;
        std::vector<std::string> modalities; // of the first study
    } cases[] = {
        {"every study tells", {told("1.2.1", "CT\\PR"), told("1.2.2", "MR")}, 1, {"CT", "PR"}},
        {"one does not", {told("1.2.1", "CT\\PR"), told("1.2.2", nullptr)}, 3, {"SR", "SR"}},
        {"one tells nothing", {told("1.2.1", "CT"), told("1.2.2", "")}, 3, {"SR", "SR"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer peer(
            {{"STUDY", c.studies}, {"SERIES", {series("1.1", "SR"), series("1.2", "SR")}}});
        ASSERT_TRUE(peer.ready());
        PatientRecord patient = keys("P1", "");
        List studies;
        capture([&] {
            runStudyListing(server(peer.port(), "ANY"), patient, &studies.handle, nullptr);
        });
        EXPECT_TRUE(peer.finish()) << peer.log();
        auto finds = peer.finds();
        ASSERT_EQ(finds.size(), c.finds) << peer.log();
        // The attribute is requested in the fallback cases too, since the answers decide whether
        // it was enough.
        EXPECT_EQ(finds[0].keys.count("0008,0061"), 1u) << "asked at study level";
        auto found = studies.records<StudyRecord>();
        ASSERT_EQ(found.size(), 2u);
        std::vector<std::string> slots;
        // Gathers the used slots of the first study; CT\PR must have been split at the backslash,
        // DICOM's value separator, into two of them.
        for (const auto& slot : found[0]->modalities)
            if (slot[0] != '\0') slots.push_back(slot);
        EXPECT_EQ(slots, c.modalities);
    }
}

} // namespace
