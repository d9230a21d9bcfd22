// The server book's text format and its checks.
#include "apps/lookup_desk/server_book/server_book.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace book {

namespace {

// Turns the text of a book of named servers and receiver settings into a ServerBook and back, with
// the checks on its values. parseServerBook goes line by line, gathers a server in a Section and
// has checkServer judge it once the next header or the end of the text arrives; receiver keys are
// judged as they come and once more together. formatServerBook walks the same two key tables, so a
// key is spelled alike in both directions. Paths are escaped on the way out and unescaped on the
// way in. A check returns an empty string for success, otherwise the message.
bool printable(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// Strips spaces and tabs only. The checks also use it as a test: a value whose trimmed size
// differs from its own has blanks at an end, which the parser would drop on the next load.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

std::string quoted(std::string_view s) {
    // Bad bytes are shown, not written raw to a terminal.
    std::string out = "\"";
    // The cut at 80 bytes bounds a message built from a line of up to 1024. The bytes are taken as
    // unsigned so that c >> 4 stays between 0 and 15: the byte 0xC3 becomes \xc3, where a negative
    // char would index before the table.
    for (unsigned char c : s.substr(0, 80)) {
        if (c >= 0x20 && c <= 0x7e) {
            out += static_cast<char>(c);
        } else {
            static constexpr char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    if (s.size() > 80) out += "...";
    return out + "\"";
}

// An AE title as the association carries it: 1 to 16 characters of the
// default repertoire, no backslash, not only spaces.
std::string checkAE(std::string_view key, std::string_view ae) {
    if (ae.empty()) return std::string(key) + " is empty";
    // The size is tested before the content, so the message names the length even when the
    // characters are wrong as well.
    if (ae.size() > MAX_AE)
        return std::string(key) + " " + quoted(ae) + " is longer than 16 characters";
    if (!printable(ae) || ae.find('\\') != std::string_view::npos)
        return std::string(key) + " " + quoted(ae) + " holds a character an AE title cannot carry";
    // Tabs are already refused above, so only spaces can make the sizes differ. A title of three
    // spaces trims to size 0 and is refused here too.
    if (trim(ae).size() != ae.size())
        return std::string(key) + " " + quoted(ae) + " begins or ends with a space";
    return {};
}

// A new key needs an enumerator here, a row in KEYS, a case in field() and a member in Server;
// isPathKey too when its value is a file name.
enum class Key {
    Host,
    Port,
    Called,
    Calling,
    Model,
    MoveDestination,
    Tls,
    TlsCA,
    TlsCert,
    TlsKey,
    CharacterSet
};

struct KeyName {
    const char* text;
    Key key;
};

// The row order is the order in which formatServerBook writes the keys, and a row's index is its
// place in Section::seen. The count must match the rows: too small does not compile, too large
// leaves a row with a null text that the key lookup would read.
constexpr std::array<KeyName, 11> KEYS{{{"host", Key::Host},
                                        {"port", Key::Port},
                                        {"called", Key::Called},
                                        {"calling", Key::Calling},
                                        {"model", Key::Model},
                                        {"move-destination", Key::MoveDestination},
                                        {"tls", Key::Tls},
                                        {"tls-ca", Key::TlsCA},
                                        {"tls-cert", Key::TlsCert},
                                        {"tls-key", Key::TlsKey},
                                        {"charset", Key::CharacterSet}}};

// File names are written as the receiver's folder is.
bool isPathKey(Key k) {
    return k == Key::TlsCA || k == Key::TlsCert || k == Key::TlsKey;
}

// A template so that one switch serves both directions: the parser passes a Server and gets a
// pointer it can write through, the formatter passes a const Server and gets a pointer to const.
// Each case must name a std::string member, as all the returns have to deduce the same type.
template <typename S> auto* field(S& s, Key k) {
    switch (k) {
    case Key::Host:
        return &s.host;
    case Key::Port:
        return &s.port;
    case Key::Called:
        return &s.called;
    case Key::Calling:
        return &s.calling;
    case Key::Model:
        return &s.model;
    case Key::MoveDestination:
        return &s.moveDestination;
    case Key::Tls:
        return &s.tls;
    case Key::TlsCA:
        return &s.tlsCA;
    case Key::TlsCert:
        return &s.tlsCert;
    case Key::TlsKey:
        return &s.tlsKey;
    case Key::CharacterSet:
        return &s.characterSet;
    }
    // Reached only by a value outside the enumerators; it gives the function a result on every
    // path.
    return &s.host;
}

// The receiver's keys, before the first section.
struct ReceiverKey {
    const char* text;
    // A pointer to member, so the table names a field without an object; the parser and the
    // formatter apply it to their own settings with .*.
    std::string ReceiverSettings::*field;
    bool path = false; // written escaped
};
// The same rules as for KEYS: the order is the order of writing, the index is the place in
// receiverSeen, and the count must match the rows. A row without a third value is not a path.
constexpr std::array<ReceiverKey, 11> RECEIVER_KEYS{{
    {"receiver", &ReceiverSettings::enabled},
    {"receiver-ae", &ReceiverSettings::aeTitle},
    {"receiver-address", &ReceiverSettings::address},
    {"receiver-port", &ReceiverSettings::port},
    {"receiver-folder", &ReceiverSettings::folder, true},
    {"receiver-allow-any", &ReceiverSettings::allowAny},
    {"receiver-tls", &ReceiverSettings::tls},
    {"receiver-tls-cert", &ReceiverSettings::tlsCert, true},
    {"receiver-tls-key", &ReceiverSettings::tlsKey, true},
    {"receiver-tls-ca", &ReceiverSettings::tlsCA, true},
    {"receiver-require-client-cert", &ReceiverSettings::requireClientCert},
}};

// A folder may hold any byte but NUL; the file holds text, so bytes
// beyond ASCII, % and spaces at either end (which a value loses) are
// written as %XX.
std::string escapedPath(std::string_view path) {
    std::string out;
    for (size_t i = 0; i < path.size(); i++) {
        auto c = static_cast<unsigned char>(path[i]);
        // The first and last positions; in a path of one byte both are the same one. " a b"
        // becomes "%20a b": the inner space survives the reader's trim, the leading one would not.
        const bool end = i == 0 || i + 1 == path.size();
        // The percent sign is escaped so that decoding is unambiguous: "50%25" on disk stands for
        // "50%". Control bytes go the same way, so a newline becomes %0A and the value stays on
        // one line.
        if ((c > 0x20 && c < 0x7f && c != '%') || (c == ' ' && !end)) {
            out += char(c);
        } else {
            static constexpr char hex[] = "0123456789ABCDEF";
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Undoes escapedPath, but also takes lower-case digits and leaves every other character as it is,
// so a plain path typed by hand reads as written. On false, out may hold the part decoded so far;
// the parser then drops its whole result.
bool unescapedPath(std::string_view text, std::string* out) {
    auto digit = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                      : -1;
    };
    out->clear();
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '%') {
            *out += text[i];
            continue;
        }
        // Two characters must follow the percent sign. In "%41" the sign is at 0 and 0 + 2 is
        // below 3, so it decodes to "A"; "%4" has size 2 and is refused.
        if (i + 2 >= text.size()) return false;
        int high = digit(text[i + 1]), low = digit(text[i + 2]);
        // %00 is refused because a file name cannot hold a NUL.
        if (high < 0 || low < 0 || (high == 0 && low == 0)) return false;
        *out += char(high * 16 + low);
        // Skips the two digits; the loop's own step passes the percent sign.
        i += 2;
    }
    return true;
}

// One section being read: which keys it has given so far.
struct Section {
    Server server;
    // The header's line, kept because the section is checked only after it has been read to its
    // end.
    size_t line = 0;
    // Indexed as KEYS is. A flag rather than a test for an empty field, so that "calling =" given
    // twice is caught although both values are empty.
    std::array<bool, KEYS.size()> seen{};
};

} // namespace

// The pointer goes into the vector, so it holds only until servers is changed, for instance by put
// or remove. Names are compared byte for byte, case included.
const Server* ServerBook::find(std::string_view name) const {
    for (const Server& s : servers)
        if (s.name == name) return &s;
    return nullptr;
}

// An entry that is replaced keeps its position, so the order in the file stays the same. Nothing
// is checked here; saveServerBook runs checkServer on each entry before writing.
void ServerBook::put(const Server& server) {
    for (Server& s : servers)
        if (s.name == server.name) {
            s = server;
            return;
        }
    servers.push_back(server);
}

bool ServerBook::remove(std::string_view name) {
    auto it = std::find_if(servers.begin(), servers.end(),
                           [&](const Server& s) { return s.name == name; });
    if (it == servers.end()) return false;
    servers.erase(it);
    // Keeps lastUsed from naming a server that has gone.
    if (lastUsed == name) lastUsed.clear();
    return true;
}

std::string checkName(std::string_view name) {
    if (name.empty()) return "the server name is empty";
    if (name.size() > MAX_NAME)
        return "server name " + quoted(name) + " is longer than 64 characters";
    // Brackets delimit the header line, so a name must not contain them. Spaces inside a name are
    // fine.
    if (!printable(name) || name.find_first_of("[]") != std::string_view::npos)
        return "server name " + quoted(name) +
               " holds a character other than letters, digits, "
               "spaces and punctuation without [ ]";
    // The parser trims the text between the brackets, so a name with outer spaces would come back
    // as a different one. front() is allowed here because the empty name has already returned.
    if (trim(name).size() != name.size() || name.front() == '#' || name.front() == ';')
        return "server name " + quoted(name) +
               " begins or ends with a space, or begins with # or ;";
    return {};
}

// A file name is written escaped on a line of its own, so the escaped form
// must fit the line the reader accepts, or a saved book would not load.
std::string checkPath(std::string_view key, const std::string& value) {
    if (value.find('\0') != std::string::npos) return std::string(key) + " holds a NUL character";
    // The 3 counts the " = " between key and value, and the size is that of the escaped form,
    // where one byte may take three characters. For "tls-ca" that leaves 1024 - 6 - 3 = 1015
    // characters, or 338 bytes if each one is escaped.
    if (key.size() + 3 + escapedPath(value).size() > MAX_LINE)
        return std::string(key) + " is too long: its line would pass 1024 characters once written";
    return {};
}

namespace {

// Each key on its own; checkReceiver adds the checks between keys.
std::string checkReceiverKeys(const ReceiverSettings& r) {
    // An empty field passes this check and those below, as it means the default. The parser
    // depends on that: it calls this function after each receiver key, while later ones are still
    // empty.
    if (!r.enabled.empty() && r.enabled != "on" && r.enabled != "off")
        return "receiver " + quoted(r.enabled) + " is neither on nor off";
    if (!r.aeTitle.empty())
        if (std::string e = checkAE("receiver-ae", r.aeTitle); !e.empty()) return e;
    // "*" is accepted before the host rules are tried. Since printable() lets a space through,
    // spaces and backslashes are searched for separately.
    if (!r.address.empty() && r.address != "*" &&
        (r.address.size() > MAX_HOST || !printable(r.address) ||
         r.address.find_first_of(" \\") != std::string::npos))
        return "receiver-address " + quoted(r.address) + " is not a host name or address";
    if (!r.port.empty()) {
        unsigned port = 0;
        auto [end, ec] = std::from_chars(r.port.data(), r.port.data() + r.port.size(), port);
        // from_chars stops at the first character that is no digit, so the end must be compared
        // too: "104x" parses as 104 but leaves "x" behind. It takes no plus sign or leading space.
        // The limit of five characters also refuses padded numbers such as "000104".
        if (ec != std::errc{} || end != r.port.data() + r.port.size() || r.port.size() > 5 ||
            port < 1 || port > 65535)
            return "receiver-port " + quoted(r.port) + " is not a number from 1 to 65535";
    }
    if (!r.folder.empty() && (r.folder.front() != '/' || r.folder.size() > 4096 ||
                              r.folder.find('\0') != std::string::npos))
        return "receiver-folder " + quoted(r.folder) + " is not an absolute path";
    // Once escaped, the line limit is tighter than the 4096 above: "receiver-folder" has 15
    // characters, which leaves 1024 - 15 - 3 = 1006 for the value.
    if (std::string e = checkPath("receiver-folder", r.folder); !e.empty()) return e;
    if (!r.allowAny.empty() && r.allowAny != "yes" && r.allowAny != "no")
        return "receiver-allow-any " + quoted(r.allowAny) + " is neither yes nor no";
    if (!r.tls.empty() && r.tls != "on" && r.tls != "off")
        return "receiver-tls " + quoted(r.tls) + " is neither on nor off";
    // The receiver runs from any folder: a relative name would change meaning.
    for (auto [key, path] :
         {std::pair{"receiver-tls-cert", &r.tlsCert}, std::pair{"receiver-tls-key", &r.tlsKey},
          std::pair{"receiver-tls-ca", &r.tlsCA}}) {
        if (!path->empty() && (path->front() != '/' || path->size() > 4096))
            return std::string(key) + " " + quoted(*path) + " is not an absolute path";
        if (std::string e = checkPath(key, *path); !e.empty()) return e;
    }
    if (!r.requireClientCert.empty() && r.requireClientCert != "yes" && r.requireClientCert != "no")
        return "receiver-require-client-cert " + quoted(r.requireClientCert) +
               " is neither yes nor no";
    return {};
}

} // namespace

std::string checkReceiver(const ReceiverSettings& r) {
    if (std::string e = checkReceiverKeys(r); !e.empty()) return e;
    // Compares the two emptiness tests, so it fails when exactly one is given. It applies with TLS
    // off as well; a complete pair may stay in the settings while TLS is off.
    if (r.tlsCert.empty() != r.tlsKey.empty())
        return "receiver-tls-cert and receiver-tls-key go together (a certificate and its "
               "private key)";
    // Testing the certificate is enough, since the check above has made sure that the key is
    // present or absent with it.
    if (r.tls == "on" && r.tlsCert.empty())
        return "receiver-tls = on needs receiver-tls-cert and receiver-tls-key (the "
               "receiver's certificate and its private key)";
    return {};
}

// Reports the first problem found, in the order below. Name, host, port and called are required;
// the other fields are checked only when they have a value.
std::string checkServer(const Server& s) {
    if (std::string e = checkName(s.name); !e.empty()) return e;
    if (s.host.empty()) return "host is missing";
    if (s.host.size() > MAX_HOST) return "host " + quoted(s.host) + " is longer than 64 characters";
    // printable() admits the space, so it is looked for here together with the backslash.
    if (!printable(s.host) || s.host.find_first_of(" \\") != std::string::npos)
        return "host " + quoted(s.host) + " holds a space or a character a host name cannot carry";
    if (s.port.empty()) return "port is missing";
    unsigned port = 0;
    auto [end, ec] = std::from_chars(s.port.data(), s.port.data() + s.port.size(), port);
    // The same rule as for the receiver's port: digits only, at most five, and in range. "70000"
    // parses without error and falls to the upper bound.
    if (ec != std::errc{} || end != s.port.data() + s.port.size() || s.port.size() > 5 ||
        port < 1 || port > 65535)
        return "port " + quoted(s.port) + " is not a number from 1 to 65535";
    if (s.called.empty()) return "called is missing";
    if (std::string e = checkAE("called", s.called); !e.empty()) return e;
    if (!s.calling.empty())
        if (std::string e = checkAE("calling", s.calling); !e.empty()) return e;
    if (!s.model.empty() && s.model != "auto" && s.model != "patient" && s.model != "study")
        return "model " + quoted(s.model) + " is neither auto, patient nor study";
    if (!s.moveDestination.empty())
        if (std::string e = checkAE("move-destination", s.moveDestination); !e.empty()) return e;
    if (!s.tls.empty() && s.tls != "on" && s.tls != "off")
        return "tls " + quoted(s.tls) + " is neither on nor off";
    // Only the length and NUL are checked, so a relative file name passes here, unlike the
    // receiver's. An empty path passes too.
    for (auto [key, path] : {std::pair{"tls-ca", &s.tlsCA}, std::pair{"tls-cert", &s.tlsCert},
                             std::pair{"tls-key", &s.tlsKey}})
        if (std::string e = checkPath(key, *path); !e.empty()) return e;
    if (s.tlsCert.empty() != s.tlsKey.empty())
        return "tls-cert and tls-key go together (a certificate and its private key)";
    // The name is not looked up in any list; only its length and characters are checked. Spaces
    // are allowed, as "ISO_IR 100" needs one.
    if (s.characterSet.size() > 64) return "charset " + quoted(s.characterSet) + " is too long";
    for (unsigned char c : s.characterSet)
        if (c < 0x20 || c > 0x7e)
            return "charset " + quoted(s.characterSet) + " holds a character no set name has";
    return {};
}

bool parseServerBook(std::string_view text, ServerBook* out, std::string* error) {
    // Writes the message and returns false, so that a caller can leave with a single return.
    auto fail = [&](size_t line, const std::string& what) {
        *error = "line " + std::to_string(line) + ": " + what;
        return false;
    };
    if (text.size() > MAX_FILE_BYTES) return fail(1, "the file is larger than 1 MiB");
    // Everything is built here and moved to out as the last step, which is why a failure halfway
    // leaves the caller's book alone.
    ServerBook result;
    Section section;
    bool inSection = false;
    bool lastUsedSeen = false;
    std::array<bool, RECEIVER_KEYS.size()> receiverSeen{};
    size_t receiverLine = 0; // the last receiver key's
    auto finish = [&]() -> std::string {
        if (!inSection) return {};
        if (std::string e = checkServer(section.server); !e.empty())
            return "server [" + section.server.name + "] (line " + std::to_string(section.line) +
                   "): " + e;
        // Tested before the append, so 1000 servers load and the next one is refused.
        if (result.servers.size() >= MAX_SERVERS) return "more than 1000 servers";
        result.servers.push_back(section.server);
        return {};
    };

    size_t lineNo = 0;
    while (!text.empty()) {
        ++lineNo;
        size_t nl = text.find('\n');
        std::string_view raw = text.substr(0, nl);
        // A last line without a newline is taken whole: nl is npos, substr gives the rest, and the
        // text is emptied so that the loop ends.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (raw.size() > MAX_LINE) return fail(lineNo, "line longer than 1024 characters");
        // Lets files with CRLF line ends load. It must come before the character check, which
        // would refuse the carriage return.
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        if (!std::all_of(raw.begin(), raw.end(),
                         [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); }))
            return fail(lineNo, "a character that is not printable text " + quoted(raw));
        std::string_view line = trim(raw);
        // Tested after trimming, so an indented comment counts as one. A # later in a line belongs
        // to the value: "port = 104 # x" gives the port "104 # x", which is refused. Comments are
        // not kept, so saving the book drops them.
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;

        if (line.front() == '[') {
            // A lone "[" fails here, so the line has at least two characters when 2 is subtracted
            // from its size below.
            if (line.back() != ']') return fail(lineNo, "a section header without its closing ]");
            // The previous section must be in result before the name is looked up, or two sections
            // of the same name in a row would not be noticed.
            if (std::string e = finish(); !e.empty()) return fail(lineNo, e);
            std::string_view name = trim(line.substr(1, line.size() - 2));
            if (std::string e = checkName(name); !e.empty()) return fail(lineNo, e);
            if (result.find(name) != nullptr)
                return fail(lineNo, "server " + quoted(name) + " is named twice");
            // A fresh Section clears the seen flags and the fields, so nothing carries over from
            // the server before.
            section = Section{};
            section.server.name = std::string(name);
            section.line = lineNo;
            inSection = true;
            continue;
        }

        size_t eq = line.find('=');
        // The split is at the first equals sign, so a value may contain more of them.
        if (eq == std::string_view::npos)
            return fail(lineNo, "neither a [server] header nor key = value: " + quoted(line));
        std::string_view key = trim(line.substr(0, eq));
        std::string_view value = trim(line.substr(eq + 1));
        // The servers are not read yet at this point, so whether the name exists is settled after
        // the loop.
        if (key == "last-used") {
            if (inSection) return fail(lineNo, "last-used belongs before the first server");
            if (lastUsedSeen) return fail(lineNo, "last-used is given twice");
            lastUsedSeen = true;
            result.lastUsed = std::string(value);
            continue;
        }
        auto receiverKey = std::find_if(RECEIVER_KEYS.begin(), RECEIVER_KEYS.end(),
                                        [&](const ReceiverKey& k) { return key == k.text; });
        if (receiverKey != RECEIVER_KEYS.end()) {
            if (inSection) return fail(lineNo, quoted(key) + " belongs before the first server");
            std::string& field = result.receiver.*(receiverKey->field);
            size_t index = static_cast<size_t>(receiverKey - RECEIVER_KEYS.begin());
            // Goes by the flag and not by the field, so a repeated key is refused even when its
            // first value was empty.
            if (receiverSeen[index]) return fail(lineNo, quoted(key) + " is given twice");
            receiverSeen[index] = true;
            if (receiverKey->path) {
                if (!unescapedPath(value, &field))
                    return fail(lineNo,
                                std::string(receiverKey->text) + " holds a % that is not %XX");
            } else {
                field = std::string(value);
            }
            // Only the checks of single keys can run here: a certificate's line may come before
            // its key's, and the pair is not complete until the end.
            if (std::string e = checkReceiverKeys(result.receiver); !e.empty())
                return fail(lineNo, e);
            receiverLine = lineNo;
            continue;
        }
        auto known =
            std::find_if(KEYS.begin(), KEYS.end(), [&](const KeyName& k) { return key == k.text; });
        // An unknown key is an error and not skipped, so a misspelt one is reported with its line.
        if (known == KEYS.end()) return fail(lineNo, "unknown key " + quoted(key));
        if (!inSection) return fail(lineNo, quoted(key) + " outside a [server] section");
        size_t index = static_cast<size_t>(known - KEYS.begin());
        if (section.seen[index])
            return fail(lineNo, quoted(key) + " is given twice for [" + section.server.name + "]");
        section.seen[index] = true;
        if (isPathKey(known->key)) {
            // Decodes straight into the section's field. The path's length is checked with the
            // rest of the server in finish().
            if (!unescapedPath(value, field(section.server, known->key)))
                return fail(lineNo, quoted(key) + " holds a % that is not %XX");
        } else {
            *field(section.server, known->key) = std::string(value);
        }
    }
    // The last section has no header after it to close it. Its error carries the number of the
    // last line of the text.
    if (std::string e = finish(); !e.empty()) return fail(lineNo, e);
    // Now the rules between keys apply. They can fail only when some receiver key was given, so
    // receiverLine is then a real line and not 0.
    if (std::string e = checkReceiver(result.receiver); !e.empty()) return fail(receiverLine, e);
    // A last-used name that is gone is forgotten rather than refused: the
    // servers themselves are what matters.
    if (result.find(result.lastUsed) == nullptr) result.lastUsed.clear();
    *out = std::move(result);
    return true;
}

std::string formatServerBook(const ServerBook& b) {
    std::string out = "# lookup_desk server book: one [name] section per server.\n"
                      "# Keys: host, port, called (required); calling, model (auto,\n"
                      "# patient or study), move-destination, tls (on or off), tls-ca,\n"
                      "# tls-cert, tls-key, charset (the Specific Character Set the\n"
                      "# server needs, e.g. ISO_IR 100) (optional).\n"
                      "# Before the first server, the receiver's: receiver (on or off),\n"
                      "# receiver-ae, receiver-address (* for every interface),\n"
                      "# receiver-port, receiver-folder, receiver-allow-any (yes or no),\n"
                      "# receiver-tls (on or off), receiver-tls-cert, receiver-tls-key,\n"
                      "# receiver-tls-ca, receiver-require-client-cert (yes or no).\n";
    // A name that matches no server is left out, as the parser would forget it anyway.
    if (!b.lastUsed.empty() && b.find(b.lastUsed) != nullptr)
        out += "last-used = " + b.lastUsed + "\n";
    // These come before the sections because the parser refuses a receiver key, like last-used,
    // once a header has been read.
    for (const ReceiverKey& k : RECEIVER_KEYS) {
        const std::string& v = b.receiver.*(k.field);
        // An empty field gets no line and reads back as empty, so absent and empty mean the same.
        if (v.empty()) continue;
        out += std::string(k.text) + " = " + (k.path ? escapedPath(v) : v) + "\n";
    }
    for (const Server& s : b.servers) {
        out += "\n[" + s.name + "]\n";
        // Written in table order, whatever order the loaded file had.
        for (const KeyName& k : KEYS) {
            const std::string& v = *field(s, k.key);
            if (!v.empty())
                out += std::string(k.text) + " = " + (isPathKey(k.key) ? escapedPath(v) : v) + "\n";
        }
    }
    return out;
}

} // namespace book
