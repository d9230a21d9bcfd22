// The upper layer's public functions: handle checks, then events of the
// state machine raised in the order each service needs.
#include <cstdlib>
#include <cstring>

#include "dul/dulcond.h"
#include "dul/dulfsmactions.h"
#include "dul/dultls.h"

namespace {

// Shared by both handle kinds: null covers the variable's address as well as the handle in it, and
// the record's key text then tells a network from an association. Public functions below run this
// check before they touch the record, so its fields may be read after DUL_NORMAL.
template <class Record>
CONDITION checkHandle(Record** handle, const char* key, const char* routine) {
    if (handle == nullptr || *handle == nullptr) return DULPRV_push(DUL_NULL_KEY, routine);
    // The comparison stops at the size of the field, so a key that fills it without a terminator
    // is not read past its end.
    if (std::strncmp((*handle)->keyType, key, sizeof(*handle)->keyType) != 0)
        return DULPRV_push(DUL_ILLEGAL_KEY, routine);
    return DUL_NORMAL;
}

CONDITION checkNetwork(DUL_NetworkHandle* network, const char* routine) {
    return checkHandle(network, KEY_NETWORK, routine);
}

CONDITION checkAssociation(DUL_AssociationHandle* association, const char* routine) {
    return checkHandle(association, KEY_ASSOCIATION, routine);
}

// Raises an event in the association's current state. Most callers have no network handle and pass
// null, so the actions their events lead to must do without one. Evt1 and Evt5 bypass this helper
// because they start from the network's initialState.
CONDITION run(DUL_NetworkHandle network, DUL_AssociationRecord* association, PRV_Event event,
              void* params = nullptr) {
    return PRV_StateMachine(network, association, event, association->protocolState, params);
}

// Reads the next PDU head and names its event: Evt17 for a closed
// connection, Evt18 for a time-out; any other read failure is returned.
CONDITION nextEvent(DUL_AssociationRecord* association, DUL_BLOCKOPTIONS mode, int timeout,
                    PRV_Event* event) {
    // Holds a value only after DUL_NORMAL, which is why it is read in the last branch alone.
    uint8_t type;
    CONDITION cond = peekPDUType(association, mode, timeout, &type);
    if (cond == DUL_NETWORK_CLOSED) {
        *event = Evt17;
    } else if (cond == DUL_READ_TIMEOUT) {
        *event = Evt18;
    } else if (cond != DUL_NORMAL) {
        // *event is left unset here, so callers must test the result before using it.
        return cond;
    } else {
        *event = DULPRV_eventOfPDU(type);
    }
    return DUL_NORMAL;
}

// What a peer's bytes can be wrong with; a PDU we cannot take is an
// invalid PDU to the protocol, not a failure of ours.
bool isProtocolError(CONDITION cond) {
    // Time-outs, closed connections and I/O errors are left out on purpose: they are no fault in
    // the peer's PDUs and must not trigger Evt19.
    return cond == DUL_ILL_FORMED_PDU || cond == DUL_ILLEGAL_PDU_LENGTH ||
           cond == DUL_UNRECOGNIZED_PDU_TYPE || cond == DUL_ILLEGAL_TS_COUNT ||
           cond == DUL_PC_TRANSLATION_FAILED || cond == DUL_UNEXPECTED_PDU;
}

// Runs an event whose own failure would only hide the one being reported
// (an abort that cannot be sent to a peer that is gone).
void runQuietly(DUL_AssociationRecord* association, PRV_Event event, void* params = nullptr) {
    // Success is judged by severity, because codes other than DUL_NORMAL, such as
    // DUL_RELEASE_CONFIRMED, also report success. A failure's own condition is taken off the stack
    // so that the caller's stays on top.
    if (COND_Severity(run(nullptr, association, event, params)) != 1) COND_PopCondition(0);
}

// A malformed PDU ends the association as the protocol says (Evt19: an
// A-ABORT, ARTIM started, Sta13). What follows it in the stream cannot be
// read as PDUs any more; it is drained until the peer closes.
void abortOnProtocolError(DUL_AssociationRecord* association, CONDITION cond) {
    // Callers may pass any result, success included: whatever is not a protocol error, or comes
    // when the socket is already gone, passes through without effect.
    if (!isProtocolError(cond) || association->connection == DUL_NO_SOCKET) return;
    int state = association->protocolState;
    // No event before a connection exists, and one abort for a lost stream.
    bool again = state == Sta13 && association->streamLost;
    // A bad PDU during data transfer raises Evt19 and leads to Sta13. A second one then finds
    // Sta13 with streamLost set and sends nothing. In Sta13 reached another way, streamLost is
    // still false, so the first bad PDU does raise the event.
    if (state != Sta1 && state != Sta4 && !again) runQuietly(association, Evt19);
    // Set after the event, because the test above needs the old value to tell a first error from a
    // repeated one.
    association->streamLost = true;
}

// Local abort (Evt15) and the close the ARTIM timer would end in (Evt18).
void abortAndClose(DUL_AssociationRecord* association) {
    // The order is reserved, source, reason.
    DUL_AbortItems items{0, DUL_ABORT_SOURCE_USER, DUL_ABORT_REASON_NOT_SPECIFIED};
    runQuietly(association, Evt15, &items);
    // Evt15 may have failed or ended elsewhere, so the timer event is raised only if the
    // association really waits for the close. Raising it at once spares the caller that wait.
    if (association->protocolState == Sta13) runQuietly(association, Evt18);
}

CONDITION checkMaxPDU(const DUL_AssociationParameters* params, const char* routine) {
    if (params == nullptr) return DULPRV_push(DUL_ILLEGAL_PARAMETER, "params", routine);
    // Both bounds are accepted: 4096 and 131072 pass, 4095 fails. newAssociation relies on this
    // when it casts the signed value to uint32_t.
    if (params->maxPDU < DUL_MIN_MAX_PDU || params->maxPDU > DUL_MAX_MAX_PDU)
        return DULPRV_push(DUL_ILLEGAL_PARAMETER, "maxPDU", routine);
    return DUL_NORMAL;
}

// Run it after checkMaxPDU, since it reads params without a null test. Whatever the handle
// variable held is overwritten, so an earlier association must have been dropped by then.
CONDITION newAssociation(DUL_NetworkRecord* network, const DUL_AssociationParameters* params,
                         DUL_AssociationHandle* association, const char* routine) {
    if (association == nullptr) return DULPRV_push(DUL_NULL_KEY, routine);
    *association = DULPRV_createAssociation(network, uint32_t(params->maxPDU));
    if (*association == nullptr) return DULPRV_push(DUL_KEY_CREATE_FAILED);
    return DUL_NORMAL;
}

// Frees the record and hands the condition back, so that an error path fits in one return.
// Anything that still needs the record, such as an abort, must come before this call.
CONDITION fail(DUL_AssociationHandle* association, CONDITION cond) {
    DULPRV_freeAssociation(association);
    return cond;
}

// The fields an A-ASSOCIATE-RQ fills; the caller frees its lists first.
void clearRequestFields(DUL_AssociationParameters* p) {
    // maxPDU, the acceptor's class UID and version, and peerMaxPDU are not reset; maxPDU has
    // already been used to create the association.
    p->applicationContext[0] = '\0';
    p->callingTitle[0] = '\0';
    p->calledTitle[0] = '\0';
    p->respondingTitle[0] = '\0';
    p->rejectResult = p->rejectSource = p->rejectReason = 0;
    p->callingAddress[0] = '\0';
    p->calledAddress[0] = '\0';
    p->requestedContexts = nullptr;
    p->acceptedContexts = nullptr;
    p->requestorClassUID[0] = '\0';
    p->requestorVersion[0] = '\0';
}

// Copies one value out after checking its type. An integer needs a buffer of exactly 4 bytes,
// while text needs at least its length plus the terminator: "ABC" fits in 4 bytes or more and
// fails with 3.
CONDITION getParameter(const void* value, DUL_DATA_TYPE valueType, DUL_DATA_TYPE requested,
                       void* address, size_t length) {
    if (requested != valueType) return DULPRV_push(DUL_WRONG_DATA_TYPE);
    if (valueType == DUL_K_TYPE_INT) {
        if (length != sizeof(int32_t)) return DULPRV_push(DUL_INCORRECT_BUFFER);
        std::memcpy(address, value, sizeof(int32_t));
        return DUL_NORMAL;
    }
    const char* text = static_cast<const char*>(value);
    if (std::strlen(text) + 1 > length) return DULPRV_push(DUL_INSUFFICIENT_BUFFER);
    std::memcpy(address, text, std::strlen(text) + 1);
    return DUL_NORMAL;
}

} // namespace

CONDITION DUL_OpenNetworkAt(const char* networkType, const char* aeFunction,
                            const char* listenAddress, const int* listenPort, int timeout,
                            unsigned long options, DUL_NetworkHandle* network) {
    // Comes before the checks, so the state table is filled before a network exists on which an
    // event could be raised.
    fillStateTable();
    if (network == nullptr) return DULPRV_push(DUL_NULL_KEY, "DUL_OpenNetwork");
    *network = nullptr;
    if (networkType == nullptr || std::strcmp(networkType, DUL_NETWORK_TCP) != 0)
        return DULPRV_push(DUL_UNSUPPORTED_NETWORK, networkType ? networkType : "");
    uint32_t function;
    // The texts must match exactly. "AE BOTH" sets both bits and so passes the role tests of
    // DUL_RequestAssociation and DUL_ReceiveAssociationRQ alike.
    if (aeFunction != nullptr && std::strcmp(aeFunction, DUL_AEREQUESTOR) == 0)
        function = DUL_AE_REQUESTOR_BIT;
    else if (aeFunction != nullptr && std::strcmp(aeFunction, DUL_AEACCEPTOR) == 0)
        function = DUL_AE_ACCEPTOR_BIT;
    else if (aeFunction != nullptr && std::strcmp(aeFunction, DUL_AEBOTH) == 0)
        function = DUL_AE_REQUESTOR_BIT | DUL_AE_ACCEPTOR_BIT;
    else
        return DULPRV_push(DUL_UNKNOWN_AE_FUNCTION, aeFunction ? aeFunction : "");

    // The record comes cleared, so fields not set below start at zero. It is released with
    // std::free, here on failure and in DUL_DropNetwork.
    auto* net = DULPRV_allocCleared<DUL_NetworkRecord>();
    if (net == nullptr) return DULPRV_push(DUL_KEY_CREATE_FAILED);
    std::strcpy(net->keyType, KEY_NETWORK);
    std::strcpy(net->networkType, networkType);
    net->applicationFunction = function;
    net->initialState = Sta1;
    // 0 and -5 both become 100, while 30 stays 30.
    net->timeout = timeout <= 0 ? 100 : timeout;
    net->options = options;
    // A cleared field would read as descriptor 0, which can be a real descriptor, so "no socket"
    // is stated explicitly before the listener is set up.
    net->listenSocket = DUL_NO_SOCKET;
    CONDITION cond = setupListenerTCP(net, listenPort, listenAddress);
    if (cond != DUL_NORMAL) {
        // *network is still null here, so after a failed open the caller has no handle to drop.
        std::free(net);
        return cond;
    }
    *network = net;
    return DUL_NORMAL;
}

CONDITION DUL_OpenNetwork(const char* networkType, const char* aeFunction, const int* listenPort,
                          int timeout, unsigned long options, DUL_NetworkHandle* network) {
    return DUL_OpenNetworkAt(networkType, aeFunction, nullptr, listenPort, timeout, options,
                             network);
}

CONDITION DUL_SetTimeouts(DUL_NetworkHandle* network, int connectSeconds, int associateSeconds,
                          int releaseSeconds) {
    CONDITION cond = checkNetwork(network, "DUL_SetTimeouts");
    if (cond != DUL_NORMAL) return cond;
    // Each limit is judged by itself: 5, 0 and -1 give 5 seconds for the connect and the default
    // for the other two.
    auto limit = [](int seconds) { return seconds > 0 ? seconds : DUL_DEFAULT_PHASE_TIMEOUT; };
    (*network)->connectTimeout = limit(connectSeconds);
    (*network)->associateTimeout = limit(associateSeconds);
    (*network)->releaseTimeout = limit(releaseSeconds);
    return DUL_NORMAL;
}

CONDITION DUL_DropNetwork(DUL_NetworkHandle* network) {
    CONDITION cond = checkNetwork(network, "DUL_DropNetwork");
    if (cond != DUL_NORMAL) return cond;
    // A requestor network has no listener to close; with "AE BOTH" the acceptor bit is set and the
    // listener goes too.
    if ((*network)->applicationFunction & DUL_AE_ACCEPTOR_BIT &&
        DULPRV_isTCP((*network)->networkType))
        closeListenerTCP(*network);
    // Associations still open hold their own reference to the TLS settings.
    DULPRV_freeTLSContext((*network)->tls);
    std::free(*network);
    *network = nullptr;
    return DUL_NORMAL;
}

CONDITION DUL_RequestAssociation(DUL_NetworkHandle* network, DUL_AssociationParameters* params,
                                 DUL_AssociationHandle* association) {
    const char* routine = "DUL_RequestAssociation";
    CONDITION cond = checkNetwork(network, routine);
    if (cond != DUL_NORMAL) return cond;
    // Tested before an association is created, so a wrong role leaves the caller's handle variable
    // untouched.
    if (!((*network)->applicationFunction & DUL_AE_REQUESTOR_BIT))
        return DULPRV_push(DUL_REQUEST_BY_ACCEPTOR);
    if ((cond = checkMaxPDU(params, routine)) != DUL_NORMAL) return cond;
    if ((cond = newAssociation(*network, params, association, routine)) != DUL_NORMAL) return cond;
    DUL_AssociationRecord* a = *association;
    a->requestor = true;

    // Evt1 asks for the transport connection. It starts from the network's initial state (Sta1).
    cond = PRV_StateMachine(*network, a, Evt1, (*network)->initialState, params);
    if (cond != DUL_NORMAL) {
        // Closing the half-made transport says "peer aborted"; that is not news.
        if (run(*network, a, Evt17) != DUL_NORMAL) COND_PopCondition(0);
        // The condition that explains the failure stays beneath this general one on the stack. The
        // push is evaluated before fail frees the record.
        return fail(association, DULPRV_push(DUL_ASSOCIATION_FAILED));
    }
    // Evt2 reports the connection as made, upon which the A-ASSOCIATE-RQ goes out.
    if ((cond = run(*network, a, Evt2, params)) != DUL_NORMAL) return fail(association, cond);
    // The answer, head and body, must come within the association limit.
    uint8_t type;
    // Peeking gives only the type. The action behind the resulting event reads the body, so an
    // acceptance, a rejection and an abort all take the same path.
    cond = peekPDUType(a, DUL_TIMED, a->associateTimeout, &type);
    if (cond == DUL_NORMAL)
        cond = run(*network, a, DULPRV_eventOfPDU(type), params);
    else if (cond == DUL_NETWORK_CLOSED)
        cond = run(*network, a, Evt17, params);
    // Not part of the chain above, so it catches a time-out from reading the body in run as well
    // as one from waiting for the head.
    if (cond == DUL_READ_TIMEOUT) {
        abortAndClose(a);
        DULPRV_pushTimeout("no answer to the association request", a->associateTimeout);
        return fail(association, DULPRV_push(DUL_ASSOCIATION_FAILED));
    }
    if (cond != DUL_NORMAL) {
        // Must precede fail, as the abort needs the record and its socket. A plain rejection is no
        // protocol error and passes through unchanged.
        abortOnProtocolError(a, cond);
        return fail(association, cond);
    }
    return DUL_NORMAL;
}

CONDITION DUL_ReceiveAssociationRQ(DUL_NetworkHandle* network, DUL_BLOCKOPTIONS mode,
                                   DUL_AssociationParameters* params,
                                   DUL_AssociationHandle* association) {
    const char* routine = "DUL_ReceiveAssociationRQ";
    CONDITION cond = checkNetwork(network, routine);
    if (cond != DUL_NORMAL) return cond;
    if (!((*network)->applicationFunction & DUL_AE_ACCEPTOR_BIT))
        return DULPRV_push(DUL_ACCEPT_BY_REQUESTOR);
    if ((cond = checkMaxPDU(params, routine)) != DUL_NORMAL) return cond;
    if ((cond = newAssociation(*network, params, association, routine)) != DUL_NORMAL) return cond;
    DUL_AssociationRecord* a = *association;
    clearRequestFields(params);

    // mode governs the wait for a connection. Once there is one, the wait for its first PDU is
    // timed even in blocking mode, so a silent peer cannot hold the caller for ever.
    cond = receiveTransportConnection(*network, mode, params, a);
    // Nobody connected, so the unused record is freed and a polling caller has nothing to clean
    // up. The failure returns further down keep *association set, and the caller must drop it.
    if (cond == DUL_NO_ASSOCIATION_REQUEST) return fail(association, cond);
    if (cond != DUL_NORMAL) return cond;
    // Evt5 reports an incoming connection, again from the network's initial state, and prepares
    // for the peer's request.
    cond = PRV_StateMachine(*network, a, Evt5, (*network)->initialState, params);
    if (cond != DUL_NORMAL) return cond;
    PRV_Event event;
    if ((cond = nextEvent(a, DUL_TIMED, a->timeout, &event)) != DUL_NORMAL) {
        abortOnProtocolError(a, cond);
        return cond;
    }
    cond = run(*network, a, event, params);
    // The request was readable but asks for a protocol version we do not support. It is answered
    // with a permanent rejection in the name of the service provider, not of the user.
    if (cond == DUL_UNSUPPORTED_PROTOCOL) {
        DUL_RejectItems reject{DUL_REJECT_PERMANENT, DUL_REJECT_SOURCE_ACSE,
                               DUL_REJECT_PROTOCOL_VERSION_NOT_SUPPORTED};
        // The result is not used: the caller learns of the unsupported version whether or not the
        // rejection could be sent.
        run(*network, a, Evt8, &reject);
        return DUL_UNSUPPORTED_PROTOCOL;
    }
    abortOnProtocolError(a, cond);
    // A connection that timed out, closed or sent something else has been
    // handled by the table, but it brought no request: that is no success.
    if (cond == DUL_NORMAL && event == Evt17) return DULPRV_push(DUL_PEER_ABORTED);
    if (cond == DUL_NORMAL && event == Evt18) return DULPRV_push(DUL_READ_TIMEOUT);
    // Evt6 is the arrival of an A-ASSOCIATE-RQ. Without this test another PDU that the table
    // handled without error would look like a request, with params still empty.
    if (cond == DUL_NORMAL && event != Evt6) return DULPRV_push(DUL_UNEXPECTED_PDU);
    return cond;
}

CONDITION DUL_AcknowledgeAssociationRQ(DUL_AssociationHandle* association,
                                       DUL_AssociationParameters* params) {
    CONDITION cond = checkAssociation(association, "DUL_AcknowledgeAssociationRQ");
    if (cond != DUL_NORMAL) return cond;
    // Evt7 is the local user's acceptance; params carries what the A-ASSOCIATE-AC is built from.
    return run(nullptr, *association, Evt7, params);
}

CONDITION DUL_RejectAssociationRQ(DUL_AssociationHandle* association,
                                  const DUL_RejectItems* items) {
    CONDITION cond = checkAssociation(association, "DUL_RejectAssociationRQ");
    if (cond != DUL_NORMAL) return cond;
    if (items == nullptr)
        return DULPRV_push(DUL_ILLEGAL_PARAMETER, "items", "DUL_RejectAssociationRQ");
    // The caller's items are const, and the source is about to be overridden, so a copy is sent.
    DUL_RejectItems copy = *items;
    copy.source = DUL_REJECT_SOURCE_USER; // whatever the caller gave: this is the user's call
    // Checked before the event, so an illegal value sends nothing and leaves the association able
    // to be answered. Reasons 1, 2, 3 and 7 pass; 4 is refused.
    if (copy.reason != DUL_REJECT_USER_NO_REASON &&
        copy.reason != DUL_REJECT_APPLICATION_CONTEXT_NOT_SUPPORTED &&
        copy.reason != DUL_REJECT_CALLING_TITLE_NOT_RECOGNIZED &&
        copy.reason != DUL_REJECT_CALLED_TITLE_NOT_RECOGNIZED)
        return DULPRV_push(DUL_ILLEGAL_REJECT_REASON, unsigned(copy.reason));
    if (copy.result != DUL_REJECT_PERMANENT && copy.result != DUL_REJECT_TRANSIENT)
        return DULPRV_push(DUL_ILLEGAL_REJECT_RESULT, unsigned(copy.result));
    cond = run(nullptr, *association, Evt8, &copy);
    // Once the rejection is out, Evt18 closes the connection at once instead of waiting for the
    // peer to do so. If sending failed, that condition is returned as it is.
    if (COND_Severity(cond) == 1) cond = run(nullptr, *association, Evt18);
    return cond;
}

CONDITION DUL_ReleaseAssociation(DUL_AssociationHandle* association) {
    CONDITION cond = checkAssociation(association, "DUL_ReleaseAssociation");
    if (cond != DUL_NORMAL) return cond;
    DUL_AssociationRecord* a = *association;
    // Handled without an event: the transport is closed, the timer cleared and the state set to
    // idle by hand. The association is closed afterwards although the result is DUL_WRONG_STATE.
    if (a->protocolState == Sta1 || a->protocolState == Sta13) {
        // Aborted or closed already: nothing to wait for.
        closeTransport(a);
        a->timerStart = 0;
        a->protocolState = Sta1;
        return DULPRV_push(DUL_WRONG_STATE);
    }
    if (a->protocolState == Sta8) {
        // The peer asked first: our release is the answer to its request.
        if ((cond = run(nullptr, a, Evt14)) != DUL_NORMAL) return cond;
        // The result is ignored, because the release has been answered by now and the caller
        // should hear that the peer asked first.
        run(nullptr, a, Evt18);
        return DUL_PEER_REQUESTED_RELEASE;
    }
    // Evt11 sends our A-RELEASE-RQ; if that fails there is no answer to wait for.
    if ((cond = run(nullptr, a, Evt11)) != DUL_NORMAL) return cond;
    uint8_t type;
    cond = peekPDUType(a, DUL_TIMED, a->releaseTimeout, &type);
    if (cond == DUL_READ_TIMEOUT) {
        // Comes before the pushes below, so that the time-out text and DUL_READ_TIMEOUT end up on
        // top of anything the abort leaves.
        abortAndClose(a);
        DULPRV_pushTimeout("no answer to the release request", a->releaseTimeout);
        return DULPRV_push(DUL_READ_TIMEOUT);
    }
    // The PDU need not be the A-RELEASE-RP: data still under way, an abort or the peer's own
    // release request also arrive here, and the state table decides what each one means.
    if (cond == DUL_NORMAL)
        cond = run(nullptr, a, DULPRV_eventOfPDU(type));
    else if (cond == DUL_NETWORK_CLOSED)
        cond = run(nullptr, a, Evt17);
    abortOnProtocolError(a, cond);
    return cond;
}

CONDITION DUL_AcknowledgeRelease(DUL_AssociationHandle* association) {
    CONDITION cond = checkAssociation(association, "DUL_AcknowledgeRelease");
    if (cond != DUL_NORMAL) return cond;
    DUL_AssociationRecord* a = *association;
    // Evt14 sends the A-RELEASE-RP that answers the peer's request.
    cond = run(nullptr, a, Evt14);
    // In a collision (Sta11) the peer's A-RELEASE-RP is still to come; only
    // an answered release that waits for the close (Sta13) ends here.
    if (COND_Severity(cond) == 1 && a->protocolState == Sta13) cond = run(nullptr, a, Evt18);
    return cond;
}

// After our A-ABORT we wait, at most the release limit, for the peer to
// close. The wait also ends on a read failure other than close or time-out,
// and when an event fails and leaves the same PDU head pending (it would
// only repeat). An association already ended is just closed.
CONDITION DUL_AbortAssociation(DUL_AssociationHandle* association) {
    CONDITION cond = checkAssociation(association, "DUL_AbortAssociation");
    if (cond != DUL_NORMAL) return cond;
    DUL_AssociationRecord* a = *association;
    // Same manual close as in DUL_ReleaseAssociation, but reported as success, since an ended
    // association is what the caller wanted.
    if (a->protocolState == Sta1 || a->protocolState == Sta13) {
        closeTransport(a);
        a->timerStart = 0;
        a->protocolState = Sta1;
        return DUL_NORMAL;
    }
    DUL_AbortItems items{0, DUL_ABORT_SOURCE_USER, DUL_ABORT_REASON_NOT_SPECIFIED};
    // If the abort cannot be sent, its condition is returned without any wait.
    if ((cond = run(nullptr, a, Evt15, &items)) != DUL_NORMAL) return cond;
    // Each round handles one PDU, close or time-out. The release limit is given afresh to each
    // read, so it bounds the silence between PDUs rather than the whole loop.
    while (a->protocolState == Sta13) {
        PRV_Event event;
        if (nextEvent(a, DUL_TIMED, a->releaseTimeout, &event) != DUL_NORMAL) break;
        if (run(nullptr, a, event) == DUL_NORMAL) break;
        if (a->inputState == PRV_READER_IN_BODY || a->connection == DUL_NO_SOCKET) break;
    }
    // How the wait ended does not matter, as the abort itself was sent. The record still exists
    // and needs DUL_DropAssociation.
    return DUL_NORMAL;
}

CONDITION DUL_DropAssociation(DUL_AssociationHandle* association) {
    CONDITION cond = checkAssociation(association, "DUL_DropAssociation");
    if (cond != DUL_NORMAL) return cond;
    // Closed before the record is freed, because the socket is kept in it. No event is raised
    // here, so a caller who wants an orderly end must release or abort first.
    closeTransport(*association);
    DULPRV_freeAssociation(association);
    return DUL_NORMAL;
}

CONDITION DUL_WritePDVs(DUL_AssociationHandle* association, DUL_PdvList* pdvs) {
    CONDITION cond = checkAssociation(association, "DUL_WritePDVs");
    if (cond != DUL_NORMAL) return cond;
    // A count of 0 with a null array passes this test; a count of 2 with a null array is refused.
    if (pdvs == nullptr || (pdvs->count > 0 && pdvs->pdvs == nullptr))
        return DULPRV_push(DUL_ILLEGAL_PARAMETER, "pdvs", "DUL_WritePDVs");
    return run(nullptr, *association, Evt9, pdvs);
}

CONDITION DUL_ReadPDVs(DUL_AssociationHandle* association, DUL_PdvList*, DUL_BLOCKOPTIONS mode,
                       int timeout) {
    CONDITION cond = checkAssociation(association, "DUL_ReadPDVs");
    if (cond != DUL_NORMAL) return cond;
    DUL_AssociationRecord* a = *association;
    uint8_t type;
    cond = peekPDUType(a, mode, timeout, &type);
    PRV_Event event;
    if (cond == DUL_NETWORK_CLOSED) {
        event = Evt17;
    } else if (cond == DUL_READ_TIMEOUT && mode == DUL_TIMED) {
        // A timed read that finds nothing raises no event, so the state is unchanged and the
        // caller may simply read again. In blocking mode the same condition goes to the state
        // machine as Evt18.
        return DUL_READ_TIMEOUT;
    } else if (cond == DUL_READ_TIMEOUT) {
        event = Evt18;
    } else if (cond != DUL_NORMAL) {
        abortOnProtocolError(a, cond);
        return cond;
    } else {
        event = DULPRV_eventOfPDU(type);
    }
    // The action for the event reads the body. Its result, such as DUL_PDATA_ARRIVED, goes back to
    // the caller, who then collects the fragments with DUL_NextPDV or DUL_TakePDV.
    cond = run(nullptr, a, event);
    // Errors in the head were handled above; this call is for those found in the body.
    abortOnProtocolError(a, cond);
    return cond;
}

CONDITION DUL_NextPDV(DUL_AssociationHandle* association, DUL_Pdv* pdv) {
    CONDITION cond = checkAssociation(association, "DUL_NextPDV");
    if (cond != DUL_NORMAL) return cond;
    DUL_AssociationRecord* a = *association;
    // An index of -1 means no fragment is left; otherwise currentPDV is already decoded and
    // waiting.
    if (a->pdvIndex == -1) return DULPRV_push(DUL_NO_PDVS);
    *pdv = a->currentPDV;
    // With two PDVs and the index at 0, the first call hands out one and decodes the next at index
    // 1. The second call reaches 2, which is not below the count, so the index becomes -1 and a
    // third call gives DUL_NO_PDVS.
    a->pdvIndex++;
    if (uint32_t(a->pdvIndex) < a->pdvCount) {
        // length counts the data alone; the 6 bytes are the item's length field (4), context ID
        // (1) and control header (1). A fragment of 100 bytes moves the pointer by 106.
        a->pdvPointer += a->currentPDV.length + 6;
        DULPRV_decodePDV(a->pdvPointer, &a->currentPDV);
    } else {
        a->pdvIndex = -1;
    }
    return DUL_NORMAL;
}

CONDITION DUL_TakePDV(DUL_AssociationHandle* association, DUL_Pdv* pdv) {
    CONDITION cond = checkAssociation(association, "DUL_TakePDV");
    if (cond != DUL_NORMAL) return cond;
    // The same test as in DUL_NextPDV, made first so that nothing is pushed on the condition stack
    // when a reader loop reaches the end of a PDU.
    if ((*association)->pdvIndex == -1) return DUL_NO_PDVS;
    return DUL_NextPDV(association, pdv);
}

CONDITION DUL_WaitForData(DUL_AssociationHandle* association, int milliseconds) {
    CONDITION cond = checkAssociation(association, "DUL_WaitForData");
    if (cond != DUL_NORMAL) return cond;
    DUL_AssociationRecord* a = *association;
    // A PDV still to hand out, a head already read or bytes already received
    // (by us or by TLS) mean data is here; a closed connection is news the
    // next read must deliver.
    if (a->pdvIndex != -1 || a->inputState == PRV_READER_IN_BODY || DULPRV_buffered(a) > 0 ||
        a->connection == DUL_NO_SOCKET || DULPRV_pullWaiting(a))
        return DUL_NORMAL;
    // Asked last, since the socket can look idle while data waits in our own buffers. Nothing is
    // consumed, so the next read still finds every byte.
    return waitReadableTCPMs(a->connection, milliseconds) ? DUL_NORMAL : DUL_READ_TIMEOUT;
}

CONDITION DUL_AssociationParameter(DUL_AssociationHandle* association,
                                   DUL_ASSOCIATION_PARAMETER param, DUL_DATA_TYPE type,
                                   void* address, size_t length) {
    CONDITION cond = checkAssociation(association, "DUL_AssociationParameter");
    if (cond != DUL_NORMAL) return cond;
    if (param == DUL_K_MAX_PDU_XMIT) {
        // Copied into an int32_t because getParameter copies exactly that size; the caller must
        // ask for DUL_K_TYPE_INT with a 4-byte buffer.
        int32_t limit = int32_t((*association)->sendLimit);
        // On failure the stack holds two conditions: the cause from getParameter and, above it,
        // the name of the parameter.
        if (getParameter(&limit, DUL_K_TYPE_INT, type, address, length) != DUL_NORMAL)
            return DULPRV_push(DUL_PARAMETER_NOT_RETRIEVED, "DUL_K_MAX_PDU_XMIT");
    }
    return DUL_NORMAL;
}
