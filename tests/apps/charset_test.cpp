// Character sets: each response decoded by its own Specific Character Set
// (bytes written by the iconv program, not by our code), what does not
// decode shown and counted, and keys beyond ASCII sent in a set the query
// names, or refused when the server's fixed set cannot carry them.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/apps_test_util.h"
#include "apps/lookup_desk/query_run.h"
#include "apps/qr_peer.h"
#include "apps/scripted_server.h"
#include "support/process.h"

namespace {

using apptest::capture;
using apptest::keys;
using apptest::List;
using apptest::ScriptedResponse;
using apptest::ScriptedServer;
using apptest::server;
using apptest::ServerScript;
using apptest::WithOptions;

// Runs patient searches against a peer and compares names and keys on both sides of the character
// set conversion. Most of the tests script the peer: they put raw bytes into its responses or read
// back the keys it received, while the search runs inside a console capture. Decoded names arrive
// through an event receiver, and the outcome carries the status line and the warning flag. The
// peer's finish() is called before its recorded queries are read. The last test stores instances
// in a real Orthanc and is skipped when that cannot start.
constexpr DCM_Tag CHARSET = DCM_MAKETAG(0x0008, 0x0005);
constexpr DCM_Tag NAME = DCM_MAKETAG(0x0010, 0x0010);
constexpr DCM_Tag ID = DCM_MAKETAG(0x0010, 0x0020);

// UTF-8 text in another encoding, by the iconv program.
std::string iconvTo(const std::string& encoding, const std::string& utf8) {
    // The text passes through files, so the bytes come back exactly as iconv wrote them, escape
    // sequences included.
    const std::string dir = ldtest::makeTempDir("charset");
    const std::string in = dir + "/in", out = dir + "/out";
    FILE* f = fopen(in.c_str(), "wb");
    if (f == nullptr) return {};
    fwrite(utf8.data(), 1, utf8.size(), f);
    fclose(f);
    const std::string command = "iconv -f UTF-8 -t " + encoding + " " + in + " > " + out;
    // A character the target encoding lacks makes iconv fail too, so an empty result stands for
    // any failure and callers can test for it.
    if (system(command.c_str()) != 0) return {};
    return ldtest::readFile(out);
}

// Keeps a copy of each patient's decoded name and console row in order of arrival; names[i] and
// rows[i] belong to the same patient.
struct Named : QueryEvents {
    std::vector<std::string> names, rows;
    void patientAdded(int, const PatientRecord& p, const char* row) override {
        names.emplace_back(p.name);
        rows.emplace_back(row);
    }
};

// Sends all the cases as responses to a single query, so a decoder that carried one response's set
// over to the next would garble a name.
TEST(CharacterSets, EachResponseIsDecodedByItsOwnSet) {
    struct Case {
        const char* value; // (0008,0005)
        const char* encoding;
        const char* text;        // UTF-8
        const char* prefix = ""; // a G1 designation before each component beyond ASCII
    };
    // The order and number matter below: index 4 is looked up in the console output and the status
    // line expects 17 patients. A value that starts with a backslash has an empty first entry,
    // which leaves the default repertoire in force until an escape sequence switches to the set
    // named second.
    const Case cases[] = {
        {"ISO_IR 100", "ISO-8859-1", "M\u00fcller^J\u00f6rg"},
        {"ISO_IR 101", "ISO-8859-2", "Dvo\u0159\u00e1k^Anton\u00edn"},
        {"ISO_IR 109", "ISO-8859-3", "\u0124\u0125^\u011c\u011d"},
        {"ISO_IR 110", "ISO-8859-4", "\u0100bols^\u0112riks"},
        {"ISO_IR 144", "ISO-8859-5",
         "\u041f\u0435\u0442\u0440\u043e\u0432^\u0418\u0432\u0430\u043d"},
        {"ISO_IR 127", "ISO-8859-6",
         "\u0642\u0628\u0627\u0646\u064a^\u0644\u0646\u0632\u0627\u0631"},
        {"ISO_IR 126", "ISO-8859-7", "\u0394\u03b9\u03bf\u03bd\u03c5\u03c3\u03b9\u03bf\u03c2"},
        {"ISO_IR 138", "ISO-8859-8", "\u05e9\u05e8\u05d5\u05df^\u05d3\u05d1\u05d5\u05e8\u05d4"},
        {"ISO_IR 148", "ISO-8859-9", "\u00c7etin^\u015e\u00fckr\u00fc"},
        {"ISO_IR 166", "TIS-620", "\u0e2a\u0e21\u0e0a\u0e32\u0e22"},
        {"ISO_IR 192", "UTF-8", "\u738b^\u5c0f\u660e=\u5a01\u5c14"},
        {"GB18030", "GB18030", "\u738b^\u5c0f\u4e1c"},
        {"GBK", "GBK", "\u5f20^\u4e09"},
        {"ISO_IR 13", "SHIFT_JIS", "\uff94\uff8f\uff80\uff9e^\uff80\uff9b\uff73"},
        {"\\ISO 2022 IR 87", "ISO-2022-JP", "Yamada^Tarou=\u5c71\u7530^\u592a\u90ce"},
        {"\\ISO 2022 IR 159", "ISO-2022-JP-2", "\u4e02^\u4e04"},
        {"\\ISO 2022 IR 149", "EUC-KR", "Hong^Gildong=\u6d2a^\u5409\u6d1e", "\x1b$)C"},
    };
    std::vector<ScriptedResponse> responses;
    for (const Case& c : cases) {
        // With a G1 designation, each component beyond ASCII gets its own.
        std::string bytes;
        if (c.prefix[0] == '\0') {
            bytes = iconvTo(c.encoding, c.text);
        } else {
            std::string part;
            // Cuts the text at ^ and = and also runs for the terminator, so that the last
            // component is converted as well. In the Korean case "Hong" and "Gildong" pass
            // unchanged, while each of the two Hangul or Hanja components after the = gets the
            // four designation bytes and then its EUC-KR bytes.
            for (const char* t = c.text;; ++t) {
                if (*t == '^' || *t == '=' || *t == '\0') {
                    const bool plain = std::all_of(part.begin(), part.end(),
                                                   [](char ch) { return (ch & 0x80) == 0; });
                    bytes += plain ? part : c.prefix + iconvTo(c.encoding, part);
                    part.clear();
                    // Leaves before the terminator would be added to the name as a character.
                    if (*t == '\0') break;
                    bytes += *t;
                } else {
                    part += *t;
                }
            }
        }
        // Catches a failed conversion here, where the encoding can be named, and not later as a
        // wrong name.
        ASSERT_FALSE(bytes.empty()) << c.encoding;
        responses.push_back(
            {0xFF00, {{CHARSET, c.value}, {NAME, bytes}, {ID, std::string("P_") + c.encoding}}});
    }
    ScriptedServer peer({{"PATIENT", responses}});
    ASSERT_TRUE(peer.ready());
    List patients;
    Named seen;
    OperationOutcome o;
    apptest::Output out = capture([&] {
        o = runPatientSearch(server(peer.port(), "ANY"), keys("", ""), &patients.handle, &seen);
    });
    EXPECT_TRUE(peer.finish()) << peer.log();
    // Must stop the test on a mismatch, because the loop below indexes names by case.
    ASSERT_EQ(seen.names.size(), std::size(cases)) << o.statusLine << out.err;
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(seen.names[i], cases[i].text) << cases[i].value;
    EXPECT_EQ(o.statusLine, "17 patients");
    EXPECT_FALSE(o.warning);
    // The console shows the bytes as they came.
    EXPECT_NE(out.out.find(iconvTo("ISO-8859-5", cases[4].text)), std::string::npos);
}

// Rows pad by characters, so that columns stay in line whatever the set.
TEST(CharacterSets, RowsPadByCharactersAndUndecodableBytesAreCounted) {
    ScriptedServer peer({{"PATIENT",
                          {{0xFF00, {{CHARSET, "ISO_IR 192"}, {NAME, "\xd0\x96uk"}, {ID, "P1"}}},
                           // Not UTF-8, and an unknown term.
                           {0xFF00, {{CHARSET, "ISO_IR 192"}, {NAME, "Bad\xff\xfe"}, {ID, "P2"}}},
                           {0xFF00, {{NAME, "Caf\xe9"}, {ID, "P3"}}}}}});
    ASSERT_TRUE(peer.ready());
    List patients;
    Named seen;
    OperationOutcome o;
    capture([&] {
        o = runPatientSearch(server(peer.port(), "ANY"), keys("", ""), &patients.handle, &seen);
    });
    EXPECT_TRUE(peer.finish()) << peer.log();
    ASSERT_EQ(seen.rows.size(), 3u) << o.statusLine;
    // The name has 3 characters in 4 bytes, and 27 blanks fill it to 30 columns; padding by bytes
    // would give 26. The 12 blanks at the end are the column of a value the response did not send.
    EXPECT_EQ(seen.rows[0],
              "P1               \xd0\x96uk" + std::string(27, ' ') + " " + std::string(12, ' '));
    // Neither FF nor FE can occur in UTF-8, so each becomes its own U+FFFD, written EF BF BD.
    EXPECT_EQ(seen.names[1], "Bad\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(seen.names[2], "Caf\xef\xbf\xbd") << "no set named: the default repertoire";
    // Two characters from the second response and one from the third make the 3, which happens to
    // equal the number of patients.
    EXPECT_EQ(o.statusLine,
              "3 patients; 3 characters could not be decoded (shown as \xef\xbf\xbd)");
    EXPECT_TRUE(o.warning);
}

// With no fixed set in the options, the set follows from the typed text: none for ASCII, ISO_IR
// 100 where Latin-1 suffices, and ISO_IR 192 for Cyrillic. The trailing * is added by the search
// and not typed.
TEST(CharacterSets, KeysBeyondAsciiGoOutInASetTheQueryNames) {
    struct Case {
        const char* typed;
        const char* set;
        // The expected bytes of the key: the Latin-1 one has 7, with a single FC for the umlaut,
        // where UTF-8 would have 8.
        std::string wire;
    } cases[] = {
        {"Doe", nullptr, "Doe*"},
        {"M\u00fcller", "ISO_IR 100", iconvTo("ISO-8859-1", "M\u00fcller*")},
        {"\u041f\u0435\u0442\u0440\u043e\u0432", "ISO_IR 192",
         "\u041f\u0435\u0442\u0440\u043e\u0432*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        // A fresh peer for each case, scripted for one query with no matches, so finds()[0] is
        // this case's query.
        ScriptedServer peer(ServerScript{{{"PATIENT", {}}}});
        ASSERT_TRUE(peer.ready());
        List patients;
        capture([&] {
            runPatientSearch(server(peer.port(), "ANY"), keys("", c.typed), &patients.handle,
                             nullptr);
        });
        EXPECT_TRUE(peer.finish()) << peer.log();
        ASSERT_EQ(peer.finds().size(), 1u);
        auto keysSent = peer.finds()[0].keys;
        EXPECT_EQ(keysSent["0010,0010"], c.wire);
        // Tested with count(), because [] would add the missing key and return an empty text,
        // hiding whether the element was sent.
        if (c.set == nullptr)
            EXPECT_EQ(keysSent.count("0008,0005"), 0u) << "ASCII goes out as it always has";
        else
            EXPECT_EQ(keysSent["0008,0005"], c.set);
    }
}

TEST(CharacterSets, WhatTheServersFixedSetCannotCarryIsRefusedNeverSent) {
    // Starts from the current options so that just the character set differs; the guard puts them
    // back when the test ends.
    QueryOptions o = queryOptions();
    o.characterSet = "ISO_IR 100";
    WithOptions fixed(o);
    // The test starts no server on this port. The refusal text in the status line, together with
    // opened being 0, shows that the key was rejected before an association was tried.
    const ServerSettings nowhere = server(ldtest::freePort(), "ANY");
    List patients;
    OperationOutcome outcome;
    capture([&] {
        outcome = runPatientSearch(nowhere, keys("", "\u041f\u0435\u0442\u0440\u043e\u0432"),
                                   &patients.handle, nullptr);
    });
    EXPECT_EQ(outcome.outcomeClass, OutcomeClass::Failure);
    EXPECT_EQ(outcome.opened, 0);
    EXPECT_NE(outcome.statusLine.find("cannot be sent in the server's character set ISO_IR 100"),
              std::string::npos)
        << outcome.statusLine;

    // What it can carry goes out in it, named.
    ScriptedServer peer(ServerScript{{{"PATIENT", {}}}});
    // The fixed set is still in force here, so even plain "Doe" goes out with ISO_IR 100 named,
    // unlike the ASCII case without a fixed set.
    ASSERT_TRUE(peer.ready());
    capture([&] {
        runPatientSearch(server(peer.port(), "ANY"), keys("", "Doe"), &patients.handle, nullptr);
    });
    EXPECT_TRUE(peer.finish()) << peer.log();
    ASSERT_EQ(peer.finds().size(), 1u);
    EXPECT_EQ(peer.finds()[0].keys["0008,0005"], "ISO_IR 100");
}

} // namespace

namespace {

// Orthanc holding UTF-8 names answers in the set it names: the names come
// back readable, and a Cyrillic key finds its patient.
TEST(CharacterSets, OrthancsNamesComeBackReadable) {
    // CS3 is stored in Latin-1 and the other two in UTF-8, so what the file holds and what the
    // user should see are kept apart in bytes and text.
    std::vector<apptest::Instance> instances;
    struct Stored {
        const char* id;
        const char* set;
        std::string bytes; // as the file holds the name
        const char* text;  // UTF-8
    } stored[] = {
        {"CS1", "ISO_IR 192", "M\u00fcller^J\u00f6rg", "M\u00fcller^J\u00f6rg"},
        {"CS2", "ISO_IR 192", "\u041f\u0435\u0442\u0440\u043e\u0432^\u0418\u0432\u0430\u043d",
         "\u041f\u0435\u0442\u0440\u043e\u0432^\u0418\u0432\u0430\u043d"},
        {"CS3", "ISO_IR 100", iconvTo("ISO-8859-1", "\u00c7elik^Ana"), "\u00c7elik^Ana"},
    };
    int n = 0;
    for (const Stored& s : stored) {
        apptest::Instance i;
        i.patientID = s.id;
        i.patientName = s.bytes;
        i.birthDate = "19700101";
        // The counter keeps the instances apart: the first gets a study UID ending in .9.1, a
        // series UID ending in .9.1.1 and accession CSA1.
        ++n;
        i.studyUID = "1.2.826.0.1.3680043.9.7.9." + std::to_string(n);
        i.seriesUID = i.studyUID + ".1";
        i.accession = "CSA" + std::to_string(n);
        i.studyID = "1";
        i.studyDate = "20240101";
        i.modality = "OT";
        i.characterSet = s.set;
        instances.push_back(i);
    }
    apptest::OrthancPeer orthanc;
    orthanc.defaultEncoding = "Utf8"; // else it answers in Latin-1, leaving out what does not fit
    // An Orthanc that cannot be started skips the test with the reason and does not fail it.
    if (!orthanc.start(instances)) GTEST_SKIP() << orthanc.why();
    List patients;
    Named seen;
    OperationOutcome o;
    capture([&] {
        o = runPatientSearch(server(orthanc.port, "ORTHANC"), keys("CS*", ""), &patients.handle,
                             &seen);
    });
    ASSERT_EQ(o.outcomeClass, OutcomeClass::Success) << o.statusLine;
    // The order of the answers is left open, and a multiset still notices a name that came twice.
    std::multiset<std::string> names(seen.names.begin(), seen.names.end());
    for (const Stored& s : stored)
        EXPECT_EQ(names.count(s.text), 1u) << s.id << ": " << o.statusLine;
    EXPECT_EQ(o.statusLine, "3 patients");

    // Drops the three names of the first search, which would otherwise count towards the second.
    seen = Named{};
    capture([&] {
        o = runPatientSearch(server(orthanc.port, "ORTHANC"),
                             keys("", "\u041f\u0435\u0442\u0440\u043e\u0432"), &patients.handle,
                             &seen);
    });
    // The key was typed in Cyrillic and only CS2 has that family name, so one match shows that the
    // key reached the server in a form it could compare.
    ASSERT_EQ(seen.names.size(), 1u) << o.statusLine;
    EXPECT_EQ(seen.names[0], stored[1].text);
}

} // namespace
