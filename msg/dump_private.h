// Pieces shared by the message dump's printers.
#pragma once

#include <cstdio>
#include <cstring>

#include "msg/messages.h"

namespace msgdump {

// A record's text field as "%.*s" arguments: never read past the field,
// even when the caller filled it without a terminator.
#define MSG_TEXT(field) int(strnlen((field), sizeof(field))), (field)

inline unsigned hex(uint16_t value) {
    return value;
}

// "Status Information:- " and the status code's description.
void statusInfo(uint16_t status, MSG_Type type, FILE* stream);
// "Conditional fields :-" and the flagged N-service response fields.
void conditionalFields(const void* message, FILE* stream);
// The title, then the message ID responded to and the data set type, with
// the labels most responses line up on.
void responseHead(const char* title, uint16_t messageIDRespondedTo, uint16_t dataSetType,
                  FILE* stream);
// The data set or identifier of a message, on standard output.
void dumpObject(DCM_Object object, FILE* stream);

void dumpCService(const void* message, FILE* stream);
void dumpNService(const void* message, FILE* stream);

} // namespace msgdump
