/*
 * Turns the text fields of the server book into receiver settings and back. configFrom() fills
 * empty fields with the defaults, while toBook() writes each one out, with "*" for the empty
 * address that means every interface. serverTitles() gathers the calling AE titles that the
 * receiver is to admit.
 */
#include "apps/lookup_desk/receiver/receiver_config.h"

#include <algorithm>
#include <cstdlib>

namespace receiver {

std::string defaultFolder() {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data != nullptr && data[0] == '/') return std::string(data) + "/lookup_desk/received";
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return {};
    return std::string(home) + "/.local/share/lookup_desk/received";
}

Config configFrom(const book::ReceiverSettings& saved) {
    Config c;
    // Only the exact word turns a switch on; anything else, empty included, is off.
    c.enabled = saved.enabled == "on";
    Settings& s = c.settings;
    if (!saved.aeTitle.empty()) s.aeTitle = saved.aeTitle;
    if (saved.address == "*")
        s.address.clear();
    else if (!saved.address.empty())
        s.address = saved.address;
    if (!saved.port.empty()) s.port = std::atoi(saved.port.c_str()); // checked by the book
    // Can still be empty without a home, and Receiver::start() then refuses.
    s.folder = saved.folder.empty() ? defaultFolder() : saved.folder;
    s.allowAny = saved.allowAny == "yes";
    // The files are kept while TLS is off, ready for when it is turned on.
    s.tls = {saved.tls == "on", saved.tlsCA, saved.tlsCert, saved.tlsKey,
             saved.requireClientCert == "yes"};
    return c;
}

book::ReceiverSettings toBook(const Config& c) {
    const Settings& s = c.settings;
    book::ReceiverSettings b;
    b.enabled = c.enabled ? "on" : "off";
    b.aeTitle = s.aeTitle;
    // An empty address here would be read back by configFrom() as the default, this machine only,
    // not as every interface.
    b.address = s.address.empty() ? "*" : s.address;
    b.port = std::to_string(s.port);
    b.folder = s.folder;
    b.allowAny = s.allowAny ? "yes" : "no";
    b.tls = s.tls.enabled ? "on" : "off";
    b.tlsCert = s.tls.certificate;
    b.tlsKey = s.tls.privateKey;
    b.tlsCA = s.tls.trusted;
    b.requireClientCert = s.tls.requirePeerCertificate ? "yes" : "no";
    return b;
}

std::vector<std::string> serverTitles(const book::ServerBook& book,
                                      const std::vector<std::string>& more) {
    std::vector<std::string> titles;
    auto add = [&](const std::string& t) {
        // Titles keep the order of their first appearance: A, B, A gives A, B.
        if (!t.empty() && std::find(titles.begin(), titles.end(), t) == titles.end())
            titles.push_back(t);
    };
    for (const book::Server& s : book.servers)
        add(s.called);
    for (const std::string& t : more)
        add(t);
    return titles;
}

} // namespace receiver
