// The names of the association protocol: states Sta1..Sta13 and events
// Evt1..Evt19 numbered as the protocol numbers them, the PDU reader's two
// states and the event each received PDU type raises. Every action, the
// public functions, the reader and the tests speak these names.
#pragma once

#include <cstdint>

#include "dul/dulstructures.h"

// clang-format off
enum PRV_State : int {
    Sta1 = 1, // idle, no transport connection
    Sta2,     // transport open, awaiting A-ASSOCIATE-RQ (acceptor)
    Sta3,     // awaiting the local A-ASSOCIATE response (acceptor)
    Sta4,     // awaiting the transport connection (requestor)
    Sta5,     // awaiting A-ASSOCIATE-AC or -RJ (requestor)
    Sta6,     // association established
    Sta7,     // awaiting A-RELEASE-RP
    Sta8,     // awaiting the local A-RELEASE response
    Sta9,     // release collision, requestor: awaiting the local A-RELEASE response
    Sta10,    // release collision, acceptor: awaiting A-RELEASE-RP
    Sta11,    // release collision, requestor: awaiting A-RELEASE-RP
    Sta12,    // release collision, acceptor: awaiting the local A-RELEASE response
    Sta13,    // awaiting the close of the transport connection
};

// The state machine counts events from 0, so Evt1 is event 0.
enum PRV_Event : int {
    Evt1,  // A-ASSOCIATE request (local user)
    Evt2,  // transport connection confirmed (local)
    Evt3,  // A-ASSOCIATE-AC PDU received
    Evt4,  // A-ASSOCIATE-RJ PDU received
    Evt5,  // transport connection indication
    Evt6,  // A-ASSOCIATE-RQ PDU received
    Evt7,  // A-ASSOCIATE response primitive (accept)
    Evt8,  // A-ASSOCIATE response primitive (reject)
    Evt9,  // P-DATA request primitive
    Evt10, // P-DATA-TF PDU received
    Evt11, // A-RELEASE request primitive
    Evt12, // A-RELEASE-RQ PDU received
    Evt13, // A-RELEASE-RP PDU received
    Evt14, // A-RELEASE response primitive
    Evt15, // A-ABORT request primitive
    Evt16, // A-ABORT PDU received
    Evt17, // transport connection closed
    Evt18, // ARTIM timer expired
    Evt19, // unrecognised or invalid PDU received
};
// clang-format on

inline constexpr int PRV_STATES = Sta13;
inline constexpr int PRV_EVENTS = Evt19 + 1;

// The PDU reader: the next read starts with a PDU head, or a head has been
// read and its body is still in the stream.
enum PRV_ReaderState : int {
    PRV_READER_AT_HEAD = 1,
    PRV_READER_IN_BODY = 2,
};

// The event a received PDU type raises.
constexpr PRV_Event DULPRV_eventOfPDU(uint8_t type) {
    switch (type) {
    case DUL_TYPEASSOCIATERQ:
        return Evt6;
    case DUL_TYPEASSOCIATEAC:
        return Evt3;
    case DUL_TYPEASSOCIATERJ:
        return Evt4;
    case DUL_TYPEDATA:
        return Evt10;
    case DUL_TYPERELEASERQ:
        return Evt12;
    case DUL_TYPERELEASERP:
        return Evt13;
    case DUL_TYPEABORT:
        return Evt16;
    default:
        return Evt19;
    }
}
