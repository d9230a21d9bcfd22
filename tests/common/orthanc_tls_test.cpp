// Our requestor against Orthanc with DICOM TLS: echo and find with our
// client certificate, and Orthanc's refusal without one.
#include <gtest/gtest.h>

#include <fstream>

#include "peer_test_util.h"
#include "support/certificates.h"
#include "support/command.h"
#include "support/conditions.h"
#include "support/orthanc.h"
#include "support/process.h"

namespace {

const ldtest::Certificates& certs() {
    return ldtest::testCertificates();
}

// One text per line, for the messages of failed checks.
std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& t : texts)
        out += t + "\n";
    return out;
}

TEST(OrthancTls, EchoAndFindWithOurCertificateAndRefusedWithoutOne) {
    if (!certs().made) GTEST_SKIP() << "no test certificates: " << certs().error;
    // dump2dcm and storescu make and deliver the instance that the find looks for, so the test
    // needs them as much as Orthanc itself.
    for (const char* program : {"Orthanc", "storescu", "dump2dcm"})
        if (!ldtest::haveProgram(program)) GTEST_SKIP() << program << " not installed";
    const std::string dir = ldtest::makeTempDir("orthanc-tls");
    // A fragment of JSON members without the outer braces. Each piece ends inside an open quote,
    // which the next append fills with a path and closes, so the order of the appends matters.
    std::string settings = "\"DicomAlwaysAllowFind\": true, \"DicomAlwaysAllowStore\": true, "
                           "\"DicomTlsEnabled\": true, \"DicomTlsCertificate\": \"";
    settings.append(certs()("server.pem")).append("\", \"DicomTlsPrivateKey\": \"");
    settings.append(certs()("server.key")).append("\", \"DicomTlsTrustedCertificates\": \"");
    // Requiring a certificate from the remote side is what makes the last part of the test fail to
    // connect; the CA given here is the one it is checked against.
    settings.append(certs()("ca.pem")).append("\", \"DicomTlsRemoteCertificateRequired\": true");
    ldtest::Orthanc orthanc;
    const bool started = orthanc.start(dir, "LDTLS", settings);
    ASSERT_TRUE(started) << ldtest::readFile(orthanc.log);
    struct Stop {
        ldtest::Orthanc& orthanc;
        // ASSERT returns from the test at once, so stopping Orthanc is left to a destructor that
        // runs on those exits too. It holds a reference, so it must be declared after orthanc.
        ~Stop() { orthanc.stop(); }
    } stop{orthanc};
    const int port = orthanc.port;

    std::ofstream(dir + "/sc.dump") << "(0008,0016) UI =SecondaryCaptureImageStorage\n"
                                       "(0008,0018) UI [1.2.826.0.1.3680043.10.1021.9.78.1]\n"
                                       "(0010,0010) PN [Doe^Jane]\n"
                                       "(0010,0020) LO [P1]\n"
                                       "(0020,000d) UI [1.2.826.0.1.3680043.10.1021.9.78.2]\n"
                                       "(0020,000e) UI [1.2.826.0.1.3680043.10.1021.9.78.3]\n";
    ldtest::CommandResult r = ldtest::runCommand({"dump2dcm", dir + "/sc.dump", dir + "/sc.dcm"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Orthanc asks storescu for a certificate as well. Its +tls option takes the private key first
    // and the certificate second, while +cf adds the CA that Orthanc's own certificate is checked
    // against.
    r = ldtest::runCommand({"storescu", "-aec", "ORTHANC", "+tls", certs()("client.key"),
                            certs()("client.pem"), "+cf", certs()("ca.pem"), "127.0.0.1",
                            std::to_string(port), dir + "/sc.dcm"},
                           {"TCP_NODELAY=1"});
    ASSERT_EQ(r.exitCode, 0) << r.err << ldtest::readFile(dir + "/orthanc.log");

    ldpeer::Endpoint e;
    e.port = port;
    e.calledTitle = "ORTHANC";
    e.tls = {true, certs()("ca.pem"), certs()("client.pem"), certs()("client.key"), false};
    ldpeer::Requestor requestor;
    ASSERT_EQ(requestor.open(e, {ldpeer::kVerification, ldpeer::kPatientRootFind}),
              ldpeer::Opened::accepted)
        << joined(ldtest::stackTexts()) << ldtest::readFile(dir + "/orthanc.log");
    // Not a success value, so the zero expected below must come from the response.
    uint16_t status = 0xFFFF;
    EXPECT_TRUE(ldpeer::echo(requestor, &status));
    EXPECT_EQ(status, 0x0000);
    // The key is in lower case and the stored name is Doe^Jane, so the one match also depends on
    // Orthanc ignoring case in names.
    peertest::Found f = peertest::find(requestor, {{ldpeer::kQueryLevel, "PATIENT"},
                                                   {peertest::kPatientID, ""},
                                                   {peertest::kPatientName, "doe*"}});
    EXPECT_EQ(f.cond, SRV_NORMAL);
    ASSERT_EQ(f.matches.size(), 1u);
    bool sawID = false;
    // Looks the ID up by its tag, so other attributes in the answer, or another order, do no harm.
    for (const auto& [tag, value] : f.matches[0])
        if (tag == peertest::kPatientID) sawID = value == "P1";
    EXPECT_TRUE(sawID);
    EXPECT_TRUE(requestor.release());

    // Orthanc demands a client certificate.
    e.tls.certificate.clear();
    // The CA stays set: we can still verify Orthanc, and only our own proof of identity is gone.
    e.tls.privateKey.clear();
    EXPECT_EQ(requestor.open(e, {ldpeer::kVerification}), ldpeer::Opened::failed);
    // Read before the stack is cleared below. The wanted text may stand in any entry, with other
    // words around it, hence the search through all of them.
    std::vector<std::string> texts = ldtest::stackTexts();
    bool said = false;
    for (const std::string& t : texts)
        said = said || t.find("the peer demands a client certificate") != std::string::npos;
    EXPECT_TRUE(said) << joined(texts);
    COND_PopCondition(1);
}

} // namespace
