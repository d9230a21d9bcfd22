// The server book parser on any bytes: it refuses or accepts without reading
// out of bounds, and what it accepts formats to a text that parses back to
// the same book, which formats to the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apps/lookup_desk/server_book/server_book.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    book::ServerBook b;
    std::string error;
    if (!book::parseServerBook(text, &b, &error)) {
        if (error.empty()) abort();
        return 0;
    }
    for (const book::Server& s : b.servers)
        if (!book::checkServer(s).empty()) abort(); // an accepted server is usable
    const std::string formatted = book::formatServerBook(b);
    book::ServerBook again;
    if (!book::parseServerBook(formatted, &again, &error)) abort();
    if (!(again == b)) abort();
    if (book::formatServerBook(again) != formatted) abort();
    return 0;
}
