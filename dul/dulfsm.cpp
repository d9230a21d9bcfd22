// The association state machine: validates (event, state), looks up the
// cell and runs its action.
#include <cstdio>

#include "dul/dulfsmactions.h"

// Valid events run from 0 to PRV_EVENTS - 1, valid states from 1 to PRV_STATES. The machine does
// not change the state itself: it hands entry.nextState to the action, which decides whether to
// store it.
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
    // Bad events, bad states and empty cells all end here with the same condition.
    return DULPRV_push(DUL_FSM_ERROR, state, event);
}
