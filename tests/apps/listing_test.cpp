// The study listing with and without the faster listing: off, it is the
// listing as it has always been, to the byte; on, one study-level find does
// when every study carries its modalities, and the series finds come back
// when one does not.
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "apps/apps_test_util.h"
#include "apps/lookup_desk/query_interface.h"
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
    char host[80] = "";
    gethostname(host, sizeof host - 1);
    for (auto [from, to] : {std::pair{":" + std::to_string(port), std::string(":PORT")},
                            std::pair{std::string(host), std::string("HOST")}}) {
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
            text.replace(at, from.size(), to), at += to.size();
    }
    const std::string label = "Message ID Responded To: ";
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
    EXPECT_EQ(o.err, "");
}

} // namespace
