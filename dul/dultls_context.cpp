// A network's TLS settings: the versions, the certificates we trust, our own
// certificate and its private key, each file checked before it is used.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "dul/dulprivate.h"
#include "dul/dultls_private.h"

namespace {

bool given(const char* text) {
    return text != nullptr && *text != '\0';
}

CONDITION refuse(const std::string& why) {
    ERR_clear_error();
    return COND_PushCondition(DUL_TLS_SETUP_FAILED, DUL_Message(DUL_TLS_SETUP_FAILED), why.c_str());
}

// OpenSSL's reason for the last failure, or the system's for a file.
std::string lastReason() {
    unsigned long e = ERR_peek_last_error();
    if (e == 0) return std::strerror(errno);
    const char* r = ERR_reason_error_string(e);
    return r != nullptr ? r : "unknown reason";
}

struct PassphraseUse {
    const char* passphrase;
    bool asked = false; // the key is encrypted
};

// Hands the passphrase to the decoder; without one an encrypted key fails
// here instead of OpenSSL asking on a terminal the program may not have.
int passphraseFor(char* buffer, int size, int, void* use) {
    auto* u = static_cast<PassphraseUse*>(use);
    u->asked = true;
    if (u->passphrase == nullptr) return -1;
    size_t length = std::strlen(u->passphrase);
    if (length > size_t(size)) return -1;
    std::memcpy(buffer, u->passphrase, length);
    return int(length);
}

struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The key is read from the very file whose permissions were checked.
CONDITION loadPrivateKey(SSL_CTX* ctx, const char* path, const char* passphrase,
                         const char* certificate) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return refuse(std::string("cannot read the private key ") + path + ": " +
                      std::strerror(errno));
    std::unique_ptr<FILE, FileClose> file(::fdopen(fd, "r"));
    if (!file) {
        ::close(fd);
        return refuse(std::string("cannot read the private key ") + path);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return refuse(std::string("the private key ") + path + " is not a file");
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        return refuse(std::string("the private key ") + path + " is open to others (mode " + mode +
                      "); allow its owner only: chmod 600 " + path);
    }
    PassphraseUse use{passphrase};
    std::unique_ptr<EVP_PKEY, KeyFree> key(
        PEM_read_PrivateKey(file.get(), nullptr, passphraseFor, &use));
    if (!key) {
        if (use.asked && passphrase == nullptr)
            return refuse(std::string("the private key ") + path +
                          " is encrypted and no passphrase was given");
        if (use.asked) return refuse(std::string("wrong passphrase for the private key ") + path);
        return refuse(std::string("no private key in ") + path + " (a PEM key is expected)");
    }
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
        if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH)
            return refuse(std::string("the private key ") + path +
                          " does not belong to the certificate " + certificate);
        return refuse(std::string("cannot use the private key ") + path + ": " + lastReason());
    }
    return DUL_NORMAL;
}

// A folder's files in name order; those that hold no certificate (a key, a
// note) are passed over, but the folder must hold one at least.
CONDITION loadTrustedFolder(SSL_CTX* ctx, const char* folder) {
    DIR* dir = ::opendir(folder);
    if (dir == nullptr)
        return refuse(std::string("cannot read the folder ") + folder + ": " +
                      std::strerror(errno));
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    int loaded = 0;
    for (const std::string& name : names) {
        std::string path = std::string(folder) + "/" + name;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (X509_STORE_load_file(store, path.c_str()) == 1) ++loaded;
        ERR_clear_error();
    }
    if (loaded == 0) return refuse(std::string("no certificates in the folder ") + folder);
    return DUL_NORMAL;
}

CONDITION loadTrusted(SSL_CTX* ctx, const char* trusted) {
    if (!given(trusted)) {
        if (SSL_CTX_set_default_verify_paths(ctx) != 1)
            return refuse("cannot read the system's trusted certificates: " + lastReason());
        return DUL_NORMAL;
    }
    struct stat st {};
    if (::stat(trusted, &st) != 0)
        return refuse(std::string("cannot read the trusted certificates ") + trusted + ": " +
                      std::strerror(errno));
    if (S_ISDIR(st.st_mode)) return loadTrustedFolder(ctx, trusted);
    if (SSL_CTX_load_verify_file(ctx, trusted) != 1)
        return refuse(std::string("no certificates in ") + trusted + " (" + lastReason() + ")");
    return DUL_NORMAL;
}

CONDITION loadOwn(SSL_CTX* ctx, const DUL_TLSSettings& s, bool acceptor) {
    if (!given(s.certificate) && !given(s.privateKey)) {
        if (acceptor) return refuse("an acceptor needs its own certificate and private key");
        return DUL_NORMAL;
    }
    if (!given(s.certificate))
        return refuse(std::string("the private key ") + s.privateKey + " needs its certificate");
    if (!given(s.privateKey))
        return refuse(std::string("the certificate ") + s.certificate + " needs its private key");
    if (SSL_CTX_use_certificate_chain_file(ctx, s.certificate) != 1)
        return refuse(std::string("cannot read the certificate ") + s.certificate + ": " +
                      lastReason());
    CONDITION cond = loadPrivateKey(ctx, s.privateKey, s.passphrase, s.certificate);
    if (cond != DUL_NORMAL) return cond;
    if (SSL_CTX_check_private_key(ctx) != 1)
        return refuse(std::string("the private key ") + s.privateKey +
                      " does not belong to the certificate " + s.certificate);
    return DUL_NORMAL;
}

// Called when the server asks for a client certificate and we have none:
// we go on without one, remembering why the server may end it.
int noClientCertificate(SSL* ssl, X509**, EVP_PKEY**) {
    if (auto* s = static_cast<DULPRV_TLSSession*>(SSL_get_app_data(ssl)))
        s->certificateAsked = true;
    return 0;
}

} // namespace

void DULPRV_freeTLSContext(DULPRV_TLSContext* context) {
    if (context == nullptr) return;
    SSL_CTX_free(context->ctx);
    delete context;
}

DULPRV_TLSContext* DULPRV_makeTLSContext(const DUL_TLSSettings& settings, bool acceptor) {
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    if (ctx == nullptr) {
        refuse("cannot start TLS: " + lastReason());
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    // A peer that closes without saying goodbye ends the stream as a plain
    // close does: DICOM frames its own messages, so nothing is taken for whole.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                                 SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Records are taken from the socket in large reads, not two calls each.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_client_cert_cb(ctx, noClientCertificate);
    CONDITION cond = loadTrusted(ctx, settings.trusted);
    if (cond == DUL_NORMAL) cond = loadOwn(ctx, settings, acceptor);
    if (cond != DUL_NORMAL) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    auto* context = new (std::nothrow) DULPRV_TLSContext{ctx, settings.requirePeerCertificate};
    if (context == nullptr) {
        SSL_CTX_free(ctx);
        refuse("out of memory");
    }
    return context;
}

CONDITION DUL_SetTLS(DUL_NetworkHandle* network, const DUL_TLSSettings* settings) {
    if (network == nullptr || *network == nullptr)
        return COND_PushCondition(DUL_NULL_KEY, DUL_Message(DUL_NULL_KEY), "DUL_SetTLS");
    DUL_NetworkRecord* net = *network;
    if (std::strncmp(net->keyType, KEY_NETWORK, sizeof net->keyType) != 0)
        return COND_PushCondition(DUL_ILLEGAL_KEY, DUL_Message(DUL_ILLEGAL_KEY), "DUL_SetTLS");
    DULPRV_freeTLSContext(net->tls);
    net->tls = nullptr;
    net->tlsRefused = false;
    if (settings == nullptr) return DUL_NORMAL;
    net->tls = DULPRV_makeTLSContext(*settings, net->applicationFunction & DUL_AE_ACCEPTOR_BIT);
    if (net->tls == nullptr) {
        net->tlsRefused = true;
        return DUL_TLS_SETUP_FAILED;
    }
    return DUL_NORMAL;
}
