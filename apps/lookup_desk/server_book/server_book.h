// The server book: named image servers kept in the user's configuration
// folder, shared by the dialog and the command line. Nothing here talks to a
// server or to Qt.
//
// File: $XDG_CONFIG_HOME/lookup_desk/servers.conf (~/.config when the
// variable is unset or not absolute), plain text, one section per server:
//
//   # lookup_desk server book
//   last-used = pacs
//
//   [pacs]
//   host = pacs.example.org
//   port = 104
//   called = PACS_QR
//   calling = LOOKUP_DESK
//   model = patient
//   move-destination = MY_STORE
//
// Blank lines and lines starting with # or ; are ignored; spaces around keys
// and values are. host, port and called are required, the rest optional.
// last-used, before the first section, names the server the dialog chose
// last. The built-in receiver's settings, when the user saved them, come
// before the first section too:
//
//   receiver = on
//   receiver-ae = LOOKUP_DESK
//   receiver-address = 127.0.0.1     (* for every interface)
//   receiver-port = 11112
//   receiver-folder = /home/me/DICOM (bytes beyond ASCII and % as %XX)
//   receiver-allow-any = no
//   receiver-tls = on                (DICOM over TLS only; off by default)
//   receiver-tls-cert = /home/me/desk.pem   (its certificate and private
//   receiver-tls-key = /home/me/desk.key     key, together; escaped as the folder)
//   receiver-tls-ca = /home/me/ca.pem       (senders' CAs; none: the system's)
//   receiver-require-client-cert = yes     (senders must show a certificate)
//
// The file is written whole, atomically (temporary file and rename), mode
// 0600 in a folder of mode 0700. It holds file names only: no key, no
// passphrase.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace book {

inline constexpr size_t MAX_FILE_BYTES = 1 << 20;
inline constexpr size_t MAX_LINE = 1024;
inline constexpr size_t MAX_SERVERS = 1000;
inline constexpr size_t MAX_NAME = 64;
inline constexpr size_t MAX_HOST = 64;
inline constexpr size_t MAX_AE = 16;

struct Server {
    std::string name;
    std::string host;
    std::string port;
    std::string called;
    std::string calling; // empty: the program's default
    // "patient" or "study" (that model only), "auto" or empty (Patient Root,
    // Study Root when the server refuses it).
    std::string model;
    std::string moveDestination; // empty: none
    // DICOM over TLS: "on", or "off"/empty; the CA certificates to trust
    // (empty: the system's), our certificate and its key (both or neither).
    std::string tls = {}, tlsCA = {}, tlsCert = {}, tlsKey = {};
    // Specific Character Set the server needs for every query ("ISO_IR 100",
    // ...); empty: the smallest set that carries the keys.
    std::string characterSet = {};
    bool operator==(const Server&) const = default;
};

// The receiver's settings as saved; an empty field is the default.
struct ReceiverSettings {
    std::string enabled; // "on" or "off"
    std::string aeTitle;
    std::string address; // "*": every interface
    std::string port;
    std::string folder;
    std::string allowAny; // "yes" or "no"
    // DICOM over TLS: "on" or "off"; the receiver's certificate and its key
    // (both or neither, required when on), the CAs that vouch for senders,
    // and whether senders must show a certificate ("yes" or "no").
    std::string tls = {}, tlsCert = {}, tlsKey = {}, tlsCA = {}, requireClientCert = {};
    bool operator==(const ReceiverSettings&) const = default;
};

struct ServerBook {
    std::vector<Server> servers;
    std::string lastUsed; // a server's name, or empty
    ReceiverSettings receiver;
    bool operator==(const ServerBook&) const = default;

    const Server* find(std::string_view name) const;
    // Replaces the server of the same name, or appends it.
    void put(const Server& server);
    // False when there was none of that name.
    bool remove(std::string_view name);
};

// What is wrong with a server's fields ("port 70000 is not between 1 and
// 65535"), or an empty text when they are sound. Used for every server read
// or saved, so a book on disk never holds a server that cannot be used.
std::string checkServer(const Server& server);
std::string checkName(std::string_view name);
std::string checkReceiver(const ReceiverSettings& receiver);

// Parses the file's text. On failure the book is left as it was and error
// says where: "line 7: unknown key "hots"".
bool parseServerBook(std::string_view text, ServerBook* out, std::string* error);
std::string formatServerBook(const ServerBook& book);

// The file's path from the environment; empty when there is no home.
std::string serverBookPath();

// A missing file is an empty book. Errors name the file.
bool loadServerBook(const std::string& path, ServerBook* out, std::string* error);
bool saveServerBook(const std::string& path, const ServerBook& book, std::string* error);

} // namespace book
