// The association state machine: validates (event, state), looks up the
// cell and runs its action.
#include <cstdio>

#include "dul/dulfsmactions.h"

int DULPRV_eventOfPDU(uint8_t type) {
    switch (type) {
    case DUL_TYPEASSOCIATERQ:
        return 5;
    case DUL_TYPEASSOCIATEAC:
        return 2;
    case DUL_TYPEASSOCIATERJ:
        return 3;
    case DUL_TYPEDATA:
        return 9;
    case DUL_TYPERELEASERQ:
        return 11;
    case DUL_TYPERELEASERP:
        return 12;
    case DUL_TYPEABORT:
        return 15;
    default:
        return 18;
    }
}

CONDITION PRV_StateMachine(DUL_NetworkHandle network, DUL_AssociationHandle association, int event,
                           int state, void* params) {
    if (event < 0 || event >= PRV_EVENTS) {
        std::fprintf(stderr, "Bad event: %d\n", event);
        std::fprintf(stderr, "This must be a coding error of some kind. \n");
    } else if (state <= 0 || state > PRV_STATES) {
        std::fprintf(stderr, "Bad state: %d\n", state);
        std::fprintf(stderr, "This must be a coding error of some kind.\n");
    } else {
        const PRV_StateEntry& entry = PRV_stateEntry(event, state);
        if (entry.actionFunction != nullptr)
            return entry.actionFunction(network, association, entry.nextState, params);
        std::fprintf(stderr, "PRV_StateMachine: No action defined, state: %d event %d\n", state,
                     event);
    }
    return DULPRV_push(DUL_FSM_ERROR, state, event);
}
