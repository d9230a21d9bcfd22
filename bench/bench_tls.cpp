// What TLS costs a 10 000-match patient search: ld_findscu over TLS against
// over plain TCP, and DCMTK's findscu (-q) over TLS and plain TCP, all four
// asking one server in this process (our acceptor on two ports, TLS and
// TCP, with the same provider), so the requestors and the transport are
// what is timed. Commands run in turn after a warm-up round; figures are
// medians, and each ratio is the median of the per-round ratios other /
// this (above 1: this is faster). LD_BENCH_ROUNDS sets the rounds
// (default 7), LD_BENCH_TLS_MATCHES the match count.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "apps/common/acceptor.h"
#include "harness.h"
#include "support/certificates.h"
#include "support/process.h"

namespace {

using bench::Argv;

const std::string kTools = LD_TOOLS_DIR;

// The same matches for every query, made once.
class ManyMatches : public ldpeer::Provider {
  public:
    explicit ManyMatches(long n) {
        for (long i = 0; i < n; ++i) {
            const std::string number = std::to_string(i);
            answer_.matches.push_back({{DCM_MAKETAG(0x0010, 0x0010), "Patient^Number" + number},
                                       {DCM_MAKETAG(0x0010, 0x0020), "P" + number},
                                       {DCM_MAKETAG(0x0010, 0x0030), "19700101"}});
        }
    }
    ldpeer::FindAnswer find(const ldpeer::Caller&, const char*, const std::string&,
                            DCM_Object*) override {
        return answer_;
    }

  private:
    ldpeer::FindAnswer answer_;
};

ldpeer::AcceptorOptions quiet(const ldpeer::TlsFiles& tls) {
    ldpeer::AcceptorOptions o;
    o.verbose = false;
    o.tls = tls;
    return o;
}

} // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);
    const ldtest::Certificates& c = ldtest::testCertificates();
    if (!c.made) {
        std::fprintf(stderr, "bench_tls: no certificates: %s\n", c.error.c_str());
        return 1;
    }
    const char* wanted = std::getenv("LD_BENCH_TLS_MATCHES");
    const long n = wanted != nullptr && std::atol(wanted) > 0 ? std::atol(wanted) : 10000;
    ManyMatches provider(n);
    ldpeer::AcceptPolicy policy;
    ldpeer::Acceptor plain(provider, policy, quiet({}));
    ldpeer::Acceptor secure(provider, policy,
                            quiet({true, c("ca.pem"), c("server.pem"), c("server.key"), false}));
    if (!plain.listen() || !secure.listen()) {
        COND_DumpConditions();
        return 1;
    }
    plain.start();
    secure.start();
    const std::string tcpPort = std::to_string(plain.port());
    const std::string tlsPort = std::to_string(secure.port());
    const Argv keys{"-k", "QueryRetrieveLevel=PATIENT",
                    "-k", "PatientName=*",
                    "-k", "PatientID",
                    "-k", "PatientBirthDate"};
    const std::string expected = std::to_string(n) + " matches\n";
    auto counted = [expected](int, const std::string& out) {
        std::string text = ldtest::readFile(out);
        if (text == expected) return true;
        std::fprintf(stderr, "bench_tls: ld_findscu said %s", text.c_str());
        return false;
    };
    bench::Session session("tls");
    const Argv ours{kTools + "/ld_findscu", "-P", "-aec", "ANY-SCP"};
    std::vector<bench::Command> commands = {
        {"ld_findscu, TCP", bench::with(bench::with(ours, {"127.0.0.1", tcpPort}), keys),
         session.dir() + "/tcp.txt", counted},
        {"ld_findscu, TLS",
         bench::with(bench::with(ours, {"--tls", "--ca", c("ca.pem"), "127.0.0.1", tlsPort}), keys),
         session.dir() + "/tls.txt", counted},
    };
    const bool dcmtk = ldtest::haveProgram("findscu");
    if (dcmtk) {
        const Argv theirs{"findscu", "-q", "-P", "-aec", "ANY-SCP"};
        commands.push_back(
            {"findscu -q, TCP", bench::with(bench::with(theirs, {"127.0.0.1", tcpPort}), keys)});
        commands.push_back(
            {"findscu -q, TLS",
             bench::with(bench::with(theirs, {"+tls", c("client.key"), c("client.pem"), "+cf",
                                              c("ca.pem"), "127.0.0.1", tlsPort}),
                         keys)});
    }
    std::vector<std::vector<bench::Run>> runs;
    if (!bench::measure(commands, bench::rounds(7), &runs)) return 1;
    std::printf("-- patient search over TLS and TCP, %ld matches, one server\n", n);
    std::vector<size_t> bases{0, 1};
    if (dcmtk) bases.push_back(3);
    bench::printTable(commands, runs, n, "us/match", bases);
    std::printf("  TLS overhead of ld_findscu: %.2fx the TCP time\n",
                bench::ratio(runs[1], runs[0]));
    if (dcmtk)
        std::printf("  TLS overhead of findscu:    %.2fx the TCP time\n",
                    bench::ratio(runs[3], runs[2]));
    return 0;
}
