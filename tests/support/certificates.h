// Certificates for TLS tests, made by the openssl program once per process
// in a fresh folder: a CA, another CA, a server certificate for the
// loopback names (127.0.0.1, ::1, localhost), one for another host, an
// expired one, and a client certificate. Keys are P-256, open to their
// owner only.
#pragma once

#include <string>

namespace ldtest {

struct Certificates {
    std::string dir;
    bool made = false;
    std::string error; // what openssl said when it failed
    // The path of one of: ca.pem, other.pem (another CA), server.pem,
    // elsewhere.pem (for elsewhere.example), expired.pem (all three with
    // server.key), client.pem + client.key, and ca.key, other.key.
    std::string operator()(const char* name) const { return dir + "/" + name; }
};

// Made at the first call (empty `made` when openssl is missing or failed).
const Certificates& testCertificates();

} // namespace ldtest
