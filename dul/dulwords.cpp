// Plain words for the values a peer puts in an A-ASSOCIATE-RJ or A-ABORT,
// so that a caller can tell its user why, not only a number.
#include "dul/dulprotocol.h"

// Looks up fixed English text for the one-byte codes of a rejection or an abort. The strings are
// literals, so callers never free them, and the functions share no state and work in any order. A
// result or source is read alone, but a reason needs its source too. A code outside the tables
// gives null, so callers must test before printing and can fall back to the number.
const char* DUL_RejectResultText(uint8_t result) {
    switch (result) {
    case DUL_REJECT_PERMANENT:
        return "permanent";
    case DUL_REJECT_TRANSIENT:
        return "transient";
    default:
        return nullptr;
    }
}

const char* DUL_RejectSourceText(uint8_t source) {
    switch (source) {
    case DUL_REJECT_SOURCE_USER:
        return "service user";
    case DUL_REJECT_SOURCE_ACSE:
        return "service provider (ACSE)";
    case DUL_REJECT_SOURCE_PRESENTATION:
        return "service provider (presentation)";
    default:
        return nullptr;
    }
}

// The source picks the table first because reason numbers repeat: in DICOM, 2 means an unsupported
// application context from the user but an unsupported protocol version from ACSE.
const char* DUL_RejectReasonText(uint8_t source, uint8_t reason) {
    if (source == DUL_REJECT_SOURCE_USER) {
        switch (reason) {
        case DUL_REJECT_USER_NO_REASON:
            return "no reason given";
        case DUL_REJECT_APPLICATION_CONTEXT_NOT_SUPPORTED:
            return "application context name not supported";
        case DUL_REJECT_CALLING_TITLE_NOT_RECOGNIZED:
            return "calling AE title not recognised";
        case DUL_REJECT_CALLED_TITLE_NOT_RECOGNIZED:
            return "called AE title not recognised";
        default:
            // Returning here keeps an unknown user reason from being matched against another
            // source's table.
            return nullptr;
        }
    }
    if (source == DUL_REJECT_SOURCE_ACSE) {
        if (reason == DUL_REJECT_ACSE_NO_REASON) return "no reason given";
        if (reason == DUL_REJECT_PROTOCOL_VERSION_NOT_SUPPORTED)
            return "protocol version not supported";
        return nullptr;
    }
    if (source == DUL_REJECT_SOURCE_PRESENTATION) {
        if (reason == DUL_REJECT_TEMPORARY_CONGESTION) return "temporary congestion";
        if (reason == DUL_REJECT_LOCAL_LIMIT_EXCEEDED) return "local limit exceeded";
        return nullptr;
    }
    return nullptr;
}

// Abort sources have their own numbering: in DICOM, 2 is the provider here but ACSE in a
// rejection, so the two source functions are not interchangeable.
const char* DUL_AbortSourceText(uint8_t source) {
    switch (source) {
    case DUL_ABORT_SOURCE_USER:
        return "service user";
    case DUL_ABORT_SOURCE_PROVIDER:
        return "service provider";
    default:
        return nullptr;
    }
}

// A service user's abort carries no reason that means anything.
const char* DUL_AbortReasonText(uint8_t source, uint8_t reason) {
    // Tested before the reason, so a user's abort with reason 0 gives null, not "reason not
    // specified".
    if (source != DUL_ABORT_SOURCE_PROVIDER) return nullptr;
    switch (reason) {
    case DUL_ABORT_REASON_NOT_SPECIFIED:
        return "reason not specified";
    case DUL_ABORT_UNRECOGNIZED_PDU:
        return "unrecognised PDU";
    case DUL_ABORT_UNEXPECTED_PDU:
        return "unexpected PDU";
    case DUL_ABORT_UNRECOGNIZED_PDU_PARAMETER:
        return "unrecognised PDU parameter";
    case DUL_ABORT_UNEXPECTED_PDU_PARAMETER:
        return "unexpected PDU parameter";
    case DUL_ABORT_INVALID_PDU_PARAMETER:
        return "invalid PDU parameter value";
    default:
        return nullptr;
    }
}
