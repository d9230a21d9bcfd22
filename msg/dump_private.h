// Pieces shared by the message dump's printers. The printers gather their
// lines in a DCM_DumpText and hand them to the stream before anything else
// is written (the object dump, condition dumps on standard error), so the
// order of the output is that of one write per line.
#pragma once

#include <cstdio>
#include <cstring>
#include <string_view>

#include "dcm/dumptext.h"
#include "msg/messages.h"

namespace msgdump {

using Out = DCM_DumpText;

// label, then "%d\n".
inline void decLine(Out& o, std::string_view label, long long value) {
    o.text(label);
    o.dec(value);
    o.put('\n');
}

// label, then "%u\n".
inline void unsignedLine(Out& o, std::string_view label, unsigned value) {
    o.text(label);
    o.udec(value);
    o.put('\n');
}

// label, then "%04x" and end, "\n" unless the next line continues it.
inline void hexLine(Out& o, std::string_view label, uint32_t value, std::string_view end = "\n") {
    o.text(label);
    o.hex(value, 4, true);
    o.text(end);
}

// label, then a record's text field as "%s\n": never read past the field,
// even when the caller filled it without a terminator.
template <size_t N> void textLine(Out& o, std::string_view label, const char (&field)[N]) {
    o.text(label);
    o.field(field, N);
    o.put('\n');
}

// "Status Information:- " and the status code's description.
void statusInfo(uint16_t status, MSG_Type type, Out& o);
// "Conditional fields :-" and the flagged N-service response fields.
void conditionalFields(const void* message, Out& o);
// The title, then the message ID responded to and the data set type, with
// the labels most responses line up on.
void responseHead(std::string_view title, uint16_t messageIDRespondedTo, uint16_t dataSetType,
                  Out& o);
// The data set or identifier of a message, on standard output.
void dumpObject(DCM_Object object, Out& o);

void dumpCService(const void* message, Out& o);
void dumpNService(const void* message, Out& o);

} // namespace msgdump
