// Just enough JSON writing for the command line's documents.
#pragma once

#include <string>
#include <string_view>

namespace cli {

// A JSON string literal. Text that is valid UTF-8 is kept; otherwise bytes
// from 0x80 up are taken as Latin-1 (ISO_IR 100, the usual character set
// of older servers), so the document is always valid UTF-8.
std::string jsonString(std::string_view text);
// Well-formed UTF-8 (no overlong forms, no surrogates).
bool validUtf8(std::string_view s);

} // namespace cli
