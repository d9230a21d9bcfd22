// The server book: its text round trip, damaged files, and how it is kept on
// disk (atomic, private, never half written).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "apps/lookup_desk/server_book/server_book.h"
#include "support/command.h"
#include "support/process.h"

namespace {

using book::Server;
using book::ServerBook;

// Builds the book that most tests here start from: one server with its fields filled in, one with
// empty optional fields, and a last-used name that points to the second. The text tests pass books
// through formatServerBook and parseServerBook in memory; the file tests do the same through
// saveServerBook and loadServerBook in a temporary folder. Both compare whole books with ==, so a
// lost field shows. Refusals are checked twice: by a fragment of the error text, and by what was
// there before being unchanged.
ServerBook sample() {
    ServerBook b;
    b.servers.push_back(
        {"main pacs", "pacs.example.org", "104", "PACS_QR", "LOOKUP_DESK", "patient", "MY_STORE"});
    b.servers.back().characterSet = "ISO_IR 100";
    b.servers.push_back({"demo", "127.0.0.1", "11112", "DEMO_QR", "", "", ""});
    b.lastUsed = "demo";
    return b;
}

// Binary mode keeps carriage returns and other bytes as they are on disk. A file that cannot be
// opened gives an empty string, not an error.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the file's whole content. The stream is a temporary, so it is flushed and closed by the
// end of the statement and the next reader sees the full text.
void spit(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The mask drops the file type bits, so the result compares directly with values such as 0600. If
// stat fails, the expectation is recorded and 0 is returned.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

TEST(ServerBookText, RoundTripKeepsEveryFieldAndTheLastUsed) {
    ServerBook parsed;
    std::string error;
    ASSERT_TRUE(book::parseServerBook(book::formatServerBook(sample()), &parsed, &error)) << error;
    EXPECT_EQ(parsed, sample());

    // TLS files whose names need escaping.
    ServerBook secure = sample();
    Server s{"secure", "::1", "2762", "PACS_QR", "", "", ""};
    s.tls = "on";
    // Two cases in one path: the space inside it is written as it is, while the percent sign
    // becomes %25, so ca%1.pem is stored as ca%251.pem.
    s.tlsCA = "/etc/my CAs/ca%1.pem";
    s.tlsCert = "/home/me/cert.pem";
    // The trailing space is deliberate. The reader trims blanks around a value, so the name
    // survives the round trip only if the writer escapes that space.
    s.tlsKey = "/home/me/key.pem ";
    secure.servers.push_back(s);
    std::string text = book::formatServerBook(secure);
    EXPECT_NE(text.find("tls-ca = /etc/my CAs/ca%251.pem\n"), std::string::npos) << text;
    ASSERT_TRUE(book::parseServerBook(text, &parsed, &error)) << error;
    EXPECT_EQ(parsed, secure);

    // The receiver's TLS keys, in any order (the key before its certificate).
    ServerBook receiving = sample();
    receiving.receiver = {"on",
                          "LOOKUP_DESK",
                          "*",
                          "11112",
                          "/srv/in",
                          "no",
                          "on",
                          "/home/me/my desk.pem",
                          "/home/me/desk%.key",
                          "/etc/ca.pem",
                          "yes"};
    text = book::formatServerBook(receiving);
    EXPECT_NE(text.find("receiver-tls-key = /home/me/desk%25.key\n"), std::string::npos) << text;
    // The formatted text also explains the receiver keys in a # line, which the parser has to skip
    // when it reads the text back.
    EXPECT_NE(text.find("# receiver-tls (on or off), receiver-tls-cert"), std::string::npos);
    ASSERT_TRUE(book::parseServerBook(text, &parsed, &error)) << error;
    EXPECT_EQ(parsed, receiving);
    // A book without servers is valid. With the key before its certificate, the check that the two
    // go together cannot be made at the first of them; it has to wait until the other could have
    // been read.
    ASSERT_TRUE(book::parseServerBook("receiver-tls = on\nreceiver-tls-key = /k\n"
                                      "receiver-tls-cert = /c\n",
                                      &parsed, &error))
        << error;
    EXPECT_EQ(parsed.receiver.tlsCert, "/c");
}

TEST(ServerBookText, CommentsBlankLinesSpacesAndCarriageReturnsAreIgnored) {
    const std::string text = "; written by hand\r\n"
                             "\r\n"
                             "   # indented comment\n"
                             "[ demo ]\r\n"
                             "\thost=127.0.0.1   \n"
                             "port   =   11112\n"
                             "called = DEMO QR\n"; // a space inside an AE title is allowed
    ServerBook b;
    std::string error;
    ASSERT_TRUE(book::parseServerBook(text, &b, &error)) << error;
    ASSERT_EQ(b.servers.size(), 1u);
    // Comparing the whole server also checks that keys absent from the text stay empty. The blanks
    // around keys, values and the section name are gone, but the one inside DEMO QR is kept.
    EXPECT_EQ(b.servers[0], (Server{"demo", "127.0.0.1", "11112", "DEMO QR", "", "", ""}));
}

// A last-used name without a matching section is no damage: the text still loads and the name
// becomes empty. Deleting a section by hand therefore does not make the book unreadable.
TEST(ServerBookText, ALastUsedServerThatIsGoneIsForgotten) {
    ServerBook b;
    std::string error;
    ASSERT_TRUE(
        book::parseServerBook("last-used = old\n[a]\nhost=h\nport=1\ncalled=A\n", &b, &error));
    EXPECT_EQ(b.lastUsed, "");
}

TEST(ServerBookText, DamageIsRefusedWithTheLineAndTheCause) {
    const std::string ok = "[a]\nhost = h\nport = 104\ncalled = A\n";
    // Two kinds of case need care when edited. The one with a NUL byte passes its length, 14,
    // because the string would otherwise end at that byte: 4 for the header line, 8 for "host =
    // h", then the NUL and the x. The tab cases turn on the written length: the tls-ca line has
    // 412 characters as read, but each of its 400 tabs is written as three, which makes 1212 and
    // passes the limit of 1024.
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {ok + "hots = x\n", "line 5: unknown key \"hots\""},
        {"[a]\nport = 104\ncalled = A\n", "server [a] (line 1): host is missing"},
        {ok + "[a]\n", "line 5: server \"a\" is named twice"},
        {ok + "port = 105\n", "line 5: \"port\" is given twice for [a]"},
        {"[a]\nhost = h\nport = 70000\ncalled = A\n",
         "port \"70000\" is not a number from 1 to 65535"},
        {"[a]\nhost = h\nport = 10x\ncalled = A\n", "port \"10x\" is not a number"},
        {"[a]\nhost = h\nport = 104\ncalled = SEVENTEEN_CHARS_X\n", "longer than 16 characters"},
        {"[a]\nhost = h\nport = 104\ncalled = A\\B\n", "a character an AE title cannot carry"},
        {"[a]\nhost = h\nport = 104\ncalled = A\nmodel = worklist\n",
         "neither auto, patient nor study"},
        {"[a]\nhost = h h\nport = 104\ncalled = A\n", "host \"h h\" holds a space"},
        {ok + "tls = yes\n", "tls \"yes\" is neither on nor off"},
        {ok + "tls-cert = /c.pem\n", "tls-cert and tls-key go together"},
        {ok + "tls-ca = /a%zz\n", "line 5: \"tls-ca\" holds a % that is not %XX"},
        {"host = h\n", "line 1: \"host\" outside a [server] section"},
        {"[a\n", "line 1: a section header without its closing ]"},
        {"[]\n", "line 1: the server name is empty"},
        {"hello\n", "line 1: neither a [server] header nor key = value"},
        {ok + "last-used = a\n", "line 5: last-used belongs before the first server"},
        {std::string("[a]\nhost = h\0x\n", 14), "line 2: a character that is not printable"},
        {"[a]\nhost = \xc3\xa9\n", "line 2: a character that is not printable"},
        {"# " + std::string(1100, 'x') + "\n", "line 1: line longer than 1024 characters"},
        // Fits as read, but each tab is written as %09: it would not load again.
        {"[a]\nhost = h\nport = 104\ncalled = A\ntls-ca = /x" + std::string(400, '\t') + "y\n",
         "tls-ca is too long: its line would pass 1024 characters once written"},
        {"receiver-folder = /" + std::string(400, 'x') + std::string(300, '\t') + "y\n",
         "receiver-folder is too long"},
        {"receiver-tls-cert = /" + std::string(400, 'x') + std::string(300, '\t') + "y\n",
         "receiver-tls-cert is too long"},
        {"receiver-tls = yes\n", "line 1: receiver-tls \"yes\" is neither on nor off"},
        {"receiver-tls = on\nreceiver-port = 104\n",
         "line 2: receiver-tls = on needs receiver-tls-cert and receiver-tls-key"},
        {"receiver-tls-cert = /c.pem\n" + ok,
         "line 1: receiver-tls-cert and receiver-tls-key go together"},
        {"receiver-tls-key = key.pem\n", "receiver-tls-key \"key.pem\" is not an absolute path"},
        {"receiver-tls-ca = /a%zz\n", "line 1: receiver-tls-ca holds a % that is not %XX"},
        {"receiver-require-client-cert = on\n", "\"on\" is neither yes nor no"},
        {ok + "receiver-tls = off\n", "line 5: \"receiver-tls\" belongs before the first server"},
        {std::string(book::MAX_FILE_BYTES + 1, '#'), "larger than 1 MiB"},
    };
    for (const Case& c : cases) {
        // The book starts filled, not empty, so that a parser which cleared it or stored some
        // servers before finding the damage would be caught below.
        ServerBook b = sample();
        std::string error;
        // Only the start of the text is printed, since one case is larger than MAX_FILE_BYTES.
        EXPECT_FALSE(book::parseServerBook(c.text, &b, &error)) << c.text.substr(0, 60);
        EXPECT_NE(error.find(c.error), std::string::npos) << "got: " << error;
        EXPECT_EQ(b, sample()) << "a refused text must leave the book alone";
    }
}

class ServerBookFile : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = ldtest::makeTempDir("server_book");
        // Neither folder below dir exists yet, so the first save has to create both.
        path = dir + "/config/lookup_desk/servers.conf";
    }
    std::string dir;
    std::string path;
};

TEST_F(ServerBookFile, SavedPrivatelyAtomicallyAndReadBack) {
    std::string error;
    ASSERT_TRUE(book::saveServerBook(path, sample(), &error)) << error;
    // These modes are exact: only the owner may read the file or enter either of the folders that
    // the save created.
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(dir + "/config/lookup_desk"), 0700u);
    EXPECT_EQ(modeOf(dir + "/config"), 0700u);
    ServerBook b;
    ASSERT_TRUE(book::loadServerBook(path, &b, &error)) << error;
    EXPECT_EQ(b, sample());

    // A folder someone opened up is made private again; no temporary file
    // stays behind.
    chmod((dir + "/config/lookup_desk").c_str(), 0755);
    b.remove("demo");
    // This save meets an existing file and folder, unlike the first one, so it covers replacing
    // the book and tightening the folder from 0755 to 0700.
    ASSERT_TRUE(book::saveServerBook(path, b, &error)) << error;
    EXPECT_EQ(modeOf(dir + "/config/lookup_desk"), 0700u);
    // The -A option lists hidden names too, so a leftover temporary file would show even if its
    // name began with a dot.
    auto listing = ldtest::runCommand({"ls", "-A", dir + "/config/lookup_desk"});
    EXPECT_EQ(listing.out, "servers.conf\n");
}

TEST_F(ServerBookFile, AMissingFileIsAnEmptyBookAndADamagedOneNamesItself) {
    // Filled on purpose: loading a missing file succeeds, and it must also empty a book that held
    // servers before.
    ServerBook b = sample();
    std::string error;
    ASSERT_TRUE(book::loadServerBook(path, &b, &error)) << error;
    EXPECT_TRUE(b.servers.empty());

    ASSERT_TRUE(book::saveServerBook(path, sample(), &error)) << error;
    // The appended line falls into the last server's section, where its key is unknown. The load
    // error must carry both the path, added for the file, and the parser's own cause.
    spit(path, slurp(path) + "colour = blue\n");
    EXPECT_FALSE(book::loadServerBook(path, &b, &error));
    EXPECT_NE(error.find("the server book " + path + " is damaged: line"), std::string::npos)
        << error;
    EXPECT_NE(error.find("unknown key \"colour\""), std::string::npos) << error;
}

TEST_F(ServerBookFile, AServerThatCannotBeUsedIsNotSaved) {
    std::string error;
    ASSERT_TRUE(book::saveServerBook(path, sample(), &error)) << error;
    const std::string before = slurp(path);
    ServerBook b = sample();
    // Port 0 lies just below the allowed range of 1 to 65535. Saving applies the same check as
    // reading, so a book that could not be loaded again is never put in place of a good one.
    b.servers[0].port = "0";
    EXPECT_FALSE(book::saveServerBook(path, b, &error));
    EXPECT_NE(error.find("port \"0\""), std::string::npos) << error;
    // The old file must keep its bytes, which means the check comes before anything is replaced.
    EXPECT_EQ(slurp(path), before);
}

TEST_F(ServerBookFile, AFolderThatCannotBeWrittenIsReportedAndNothingIsLeft) {
    std::string error;
    // A file where the folder should be.
    spit(dir + "/config", "not a folder");
    EXPECT_FALSE(book::saveServerBook(path, sample(), &error));
    EXPECT_NE(error.find(dir + "/config"), std::string::npos) << error;
    EXPECT_NE(error.find("Not a directory"), std::string::npos) << error;

    // A folder where the file should be: the rename fails, the temporary
    // file goes again.
    unlink((dir + "/config").c_str());
    ASSERT_EQ(mkdir((dir + "/config").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir + "/config/lookup_desk").c_str(), 0700), 0);
    // A folder at the book's own path lets the save get past creating folders and fail late, when
    // the new file is to take its place.
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    EXPECT_FALSE(book::saveServerBook(path, sample(), &error));
    EXPECT_NE(error.find("cannot write the server book " + path), std::string::npos) << error;
    auto listing = ldtest::runCommand({"ls", "-A", dir + "/config/lookup_desk"});
    // The one name left is the folder made above, not a saved book.
    EXPECT_EQ(listing.out, "servers.conf\n");
    ServerBook b;
    // Something that exists but is no file is an error. Only a missing path counts as an empty
    // book.
    EXPECT_FALSE(book::loadServerBook(path, &b, &error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

TEST(ServerBookPath, ConfigHomeWhenAbsoluteElseHomeDotConfig) {
    const char* savedConfig = getenv("XDG_CONFIG_HOME");
    const char* savedHome = getenv("HOME");
    // The values are copied because setenv may invalidate what getenv returned. After this the two
    // pointers serve only to tell whether a variable was set.
    std::string config = savedConfig ? savedConfig : "", home = savedHome ? savedHome : "";
    setenv("HOME", "/home/someone", 1);
    setenv("XDG_CONFIG_HOME", "/etc/xdg-user", 1);
    EXPECT_EQ(book::serverBookPath(), "/etc/xdg-user/lookup_desk/servers.conf");
    setenv("XDG_CONFIG_HOME", "relative/config", 1); // not absolute: ignored
    EXPECT_EQ(book::serverBookPath(), "/home/someone/.config/lookup_desk/servers.conf");
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(book::serverBookPath(), "/home/someone/.config/lookup_desk/servers.conf");
    // An unset variable is unset again instead of being left empty, since later tests in this
    // process share the environment. The checks above are EXPECT, not ASSERT, so a failure still
    // reaches these lines.
    savedConfig ? setenv("XDG_CONFIG_HOME", config.c_str(), 1) : unsetenv("XDG_CONFIG_HOME");
    savedHome ? setenv("HOME", home.c_str(), 1) : unsetenv("HOME");
}

} // namespace
