// The receiver's settings as the server book keeps them, the defaults, and
// the calling AE titles that the configured servers call us with.
#pragma once

#include <string>
#include <vector>

#include "apps/lookup_desk/receiver/receiver.h"
#include "apps/lookup_desk/server_book/server_book.h"

namespace receiver {

// $XDG_DATA_HOME/lookup_desk/received (~/.local/share when the variable is
// unset or not absolute); empty without a home.
std::string defaultFolder();

struct Config {
    bool enabled = false; // listen while the dialog runs
    Settings settings;
};

// Empty fields of the book are the defaults.
Config configFrom(const book::ReceiverSettings& saved);
// Every field written out, so what is saved is what was chosen.
book::ReceiverSettings toBook(const Config& config);

// The AE titles of the book's servers (a server calls us with its own),
// then those of more, each once.
std::vector<std::string> serverTitles(const book::ServerBook& book,
                                      const std::vector<std::string>& more);

} // namespace receiver
