// The command line's TLS options and the server book's tls keys, against
// our acceptor with TLS in this process.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>

#include "apps/common/acceptor.h"
#include "cli_test_util.h"
#include "support/certificates.h"

namespace {

using clitest::runProgram;

// Starts a TLS acceptor in the test process for each test and runs the program against it as a
// client, with certificates from one shared test set. The acceptor answers through a small
// provider that returns a fixed patient, so a name in the output proves that a query went all the
// way over TLS. run() joins a subcommand, its TLS options and the acceptor's address; the server
// book test stores those same options and then connects by name alone.
const ldtest::Certificates& certs() {
    return ldtest::testCertificates();
}

class CommandLineTls : public ::testing::Test {
  protected:
    void SetUp() override {
        // Without certificates nothing here can run, so the test is skipped, not failed. The skip
        // leaves SetUp at once, before the acceptor is made.
        if (!certs().made) GTEST_SKIP() << "no test certificates: " << certs().error;
        config_ = ldtest::makeTempDir("cli_tls_config");
        setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
        for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            unsetenv(v);
        ldpeer::AcceptorOptions o;
        o.verbose = false;
        // The acceptor's CA, certificate and key. The closing true makes it demand a client
        // certificate, which one of the refusals below depends on.
        o.tls = {true, certs()("ca.pem"), certs()("server.pem"), certs()("server.key"), true};
        acceptor_ = std::make_unique<ldpeer::Acceptor>(provider_, ldpeer::AcceptPolicy{}, o);
        // Listening comes first, because server() asks the acceptor for its port.
        ASSERT_TRUE(acceptor_->listen());
        acceptor_->start();
        // Set before a test body runs the program, so the first query already finds this answer.
        provider_.findAnswer.matches = {
            {{DCM_MAKETAG(0x0010, 0x0010), "Doe^Jane"}, {DCM_MAKETAG(0x0010, 0x0020), "P1"}}};
    }
    std::vector<std::string> server() const {
        return {"--host",   "127.0.0.1", "--port", std::to_string(acceptor_->port()),
                "--called", "ANY-SCP"};
    }
    ldtest::CommandResult run(const std::string& sub, std::vector<std::string> args) const {
        args.insert(args.begin(), sub);
        for (const std::string& a : server())
            args.push_back(a);
        return runProgram(args);
    }
    std::vector<std::string> clientFiles() const {
        return {"--ca",  certs()("ca.pem"),    "--cert", certs()("client.pem"),
                "--key", certs()("client.key")};
    }

    // Ignores the caller, the level and the query: any search gets a copy of the same answer.
    struct Provider : ldpeer::Provider {
        ldpeer::FindAnswer findAnswer;
        ldpeer::FindAnswer find(const ldpeer::Caller&, const char*, const std::string&,
                                DCM_Object*) override {
            return findAnswer;
        }
    } provider_;
    // Declared after provider_, which it was given, so it is destroyed first and does not outlive
    // it.
    std::unique_ptr<ldpeer::Acceptor> acceptor_;
    std::string config_;
};

TEST_F(CommandLineTls, EchoAndFindOverTls) {
    std::vector<std::string> tls = clientFiles();
    tls.insert(tls.begin(), "--tls");
    ldtest::CommandResult r = run("echo", tls);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    r = run("find-patients", clientFiles()); // the files alone ask for TLS
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Doe^Jane"), std::string::npos) << r.out;
}

TEST_F(CommandLineTls, RefusalsSayWhy) {
    std::string open = certs()("open-cli.key");
    // A copy is opened up instead of the shared client.key, which the other tests still need with
    // its own mode.
    ldtest::runCommand({"cp", certs()("client.key"), open});
    ::chmod(open.c_str(), 0644);
    // The cases differ in where they stop: status 1 when the connection or the key file is
    // refused, 2 when the options themselves do not fit together.
    struct Case {
        std::vector<std::string> options;
        int exitCode;
        const char* says; // on standard error
    } cases[] = {
        {{}, 1, ""}, // plain TCP to a TLS port
        {{"--ca", certs()("other.pem")}, 1, "certificate verify failed"},
        {{"--ca", certs()("ca.pem")}, 1, "demands a client certificate"},
        {{"--ca", certs()("ca.pem"), "--cert", certs()("client.pem"), "--key", open},
         1,
         "is open to others (mode 0644)"},
        {{"--tls", "--cert", certs()("client.pem")}, 2, "--cert and --key go together"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        // Both subcommands must refuse in the same way, with the same status and the same words.
        for (const char* sub : {"echo", "find-patients"}) {
            ldtest::CommandResult r = run(sub, c.options);
            EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        }
    }
}

TEST_F(CommandLineTls, TheServerBookKeepsTheTlsFiles) {
    std::vector<std::string> add{"servers", "add", "secure"};
    for (const std::string& a : server())
        add.push_back(a);
    for (const std::string& a : clientFiles())
        add.push_back(a);
    ldtest::CommandResult r = runProgram(add);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Only the name is given. Address, called title and TLS files have to come from the book that
    // the previous process wrote under XDG_CONFIG_HOME.
    r = runProgram({"echo", "--server", "secure"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // An option still overrides the book.
    r = runProgram({"echo", "--server", "secure", "--ca", certs()("other.pem")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("certificate verify failed"), std::string::npos) << r.err;
}

} // namespace
