/*
 * Builds a set of test keys and certificates by running the openssl program, and shares one result
 * across the process. testCertificates() calls make() on first use; make() writes the
 * configuration files and then runs a chain of commands, each relying on files left by earlier
 * ones. The outcome is kept in the returned struct, so a failure is remembered and not tried
 * again.
 */
#include "support/certificates.h"

#include <sys/stat.h>

#include <fstream>
#include <vector>

#include "support/command.h"
#include "support/process.h"

namespace ldtest {

namespace {

// The shell takes the first word after its script as $0, here the folder, and the rest as "$@", so
// no argument needs quoting. The cd lets all commands use bare file names; if it fails, openssl is
// not run and the exit code is nonzero.
bool openssl(const std::vector<std::string>& args, const std::string& dir, std::string* error) {
    std::vector<std::string> argv{"sh", "-c", "cd \"$0\" && exec openssl \"$@\"", dir};
    argv.insert(argv.end(), args.begin(), args.end());
    CommandResult r = runCommand(argv);
    if (r.exitCode != 0) *error = r.err;
    return r.exitCode == 0;
}

Certificates make() {
    Certificates c;
    if (!haveProgram("openssl")) {
        c.error = "openssl not installed";
        return c;
    }
    c.dir = makeTempDir("tls");
    const std::string& dir = c.dir;
    const std::string ec = "ec", curve = "ec_paramgen_curve:P-256";
    const std::string loopback = "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost";
    // Each temporary stream closes at the end of its statement, so the file is complete before
    // openssl reads it.
    std::ofstream(dir + "/loopback.ext") << loopback << "\n";
    std::ofstream(dir + "/elsewhere.ext") << "subjectAltName=DNS:elsewhere.example\n";
    // openssl ca is the only way to give a certificate dates in the past.
    std::ofstream(dir + "/ca.cnf") << "[ca]\ndefault_ca = test\n[test]\n"
                                      "database = index.txt\nnew_certs_dir = .\n"
                                      "serial = serial\ndefault_md = sha256\n"
                                      "policy = any\ncopy_extensions = copy\n"
                                      "[any]\ncommonName = supplied\n";
    // openssl ca needs its database file to exist; an empty one lists no certificates.
    std::ofstream(dir + "/index.txt");
    std::ofstream(dir + "/serial") << "1000\n";
    std::string* e = &c.error;
    auto self = [&](const std::string& name, const char* subject) {
        return openssl({"req", "-x509", "-newkey", ec, "-pkeyopt", curve, "-nodes", "-keyout",
                        name + ".key", "-out", name + ".pem", "-days", "2", "-subj", subject},
                       dir, e);
    };
    // The names put in the request matter for expired.pem: openssl ca copies them because of
    // copy_extensions, while sign() gives them through a separate extensions file.
    auto request = [&](const std::string& name, const char* subject, const std::string& ext) {
        std::vector<std::string> a{
            "req",         "-new", "-newkey",     ec,      "-pkeyopt", curve, "-nodes", "-keyout",
            name + ".key", "-out", name + ".csr", "-subj", subject};
        if (!ext.empty()) a.insert(a.end(), {"-addext", ext});
        return openssl(a, dir, e);
    };
    auto sign = [&](const char* csr, const char* out, const char* extensions) {
        std::vector<std::string> a{
            "x509",  "-req", "-in",  csr, "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "2",    "-out", out};
        if (extensions != nullptr) a.insert(a.end(), {"-extfile", extensions});
        return openssl(a, dir, e);
    };
    // The CA must come first, as the signing steps need ca.pem and ca.key. server.csr is signed
    // three times, which is why three certificates share server.key. The chain stops at the first
    // failure, so error holds that command's output.
    c.made = self("ca", "/CN=Test CA") && self("other", "/CN=Other CA") &&
             request("server", "/CN=server", loopback) &&
             sign("server.csr", "server.pem", "loopback.ext") &&
             sign("server.csr", "elsewhere.pem", "elsewhere.ext") &&
             request("client", "/CN=client", "") && sign("client.csr", "client.pem", nullptr) &&
             openssl({"ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile", "ca.key",
                      "-in", "server.csr", "-out", "expired.pem", "-notext", "-startdate",
                      "20200101000000Z", "-enddate", "20200102000000Z"},
                     dir, e);
    // Runs after a failed chain too; a key that was not made is passed over, as the result is
    // ignored.
    for (const char* key : {"ca.key", "other.key", "server.key", "client.key"})
        ::chmod(c(key).c_str(), 0600);
    return c;
}

} // namespace

const Certificates& testCertificates() {
    // A local static is initialised once even if several threads make the first call together.
    static const Certificates c = make();
    return c;
}

} // namespace ldtest
