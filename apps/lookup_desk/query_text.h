// The character sets of the client's texts: what the user typed (UTF-8)
// goes out in a set the query names in (0008,0005); what comes back is
// decoded by the response's own (0008,0005). Shared by the operations'
// files; not for callers.
#pragma once

#include <string>
#include <vector>

#include "dcm/dcm.h"

namespace ldtext {

// Which (0008,0005) texts need: the fixed one of the options, else the
// smallest that carries them. False with the reason when they cannot go
// out in it (never sent with "?" in their place).
bool chooseSet(const std::vector<std::string>& texts, std::string* value, std::string* why);

// Re-encodes the text elements of an identifier built from UTF-8 records
// and adds (0008,0005) when the set is not the default. False, with the
// reason, when a value cannot be carried: the identifier must not be sent.
bool encodeIdentifier(DCM_Object* identifier, std::string* why);

// A copy of a response identifier with its text elements in UTF-8, when
// they need decoding (a (0008,0005), or a byte beyond ASCII); null when
// the identifier reads as it is. *replaced counts the U+FFFD put in.
DCM_Object decodedCopy(DCM_Object* identifier, int* replaced);

// The text followed by spaces up to width characters (not bytes: a
// fixed-pitch row keeps its columns whatever the set); longer text whole.
std::string padded(const char* text, int width);

// Cuts UTF-8 text to at most size - 1 bytes without splitting a character.
void fitUtf8(char* field, size_t size, const char* text);

} // namespace ldtext
