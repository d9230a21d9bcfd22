// The association state table: every (event, state) pair with its action
// and next state, kept as data so it can be read against the protocol.
#include <cstring>
#include <mutex>

#include "dul/dulfsmactions.h"

namespace {

// clang-format off
// Actions in the order of their numbers; AA_2R is AA-2 after a read time-out.
enum : int {
    // The numbering is implicit from 0 and doubles as the index into kActions, so both lists must
    // keep the same order: AE_1 is 0, DT_1 is 8, AA_1 is 10, AR_1 is 19 and AR_10 is 28. NONE then
    // lands on 29, one past the last action, and the assertion below ties it to the constant other
    // code compares with. Inserting an action shifts everything after it, so PRV_NOACTION and
    // kActions have to change together with this list.
    AE_1, AE_2, AE_3, AE_4, AE_5, AE_6, AE_7, AE_8, DT_1, DT_2,
    AA_1, AA_2, AA_2R, AA_3, AA_4, AA_5, AA_6, AA_7, AA_8,
    AR_1, AR_2, AR_3, AR_4, AR_5, AR_6, AR_7, AR_8, AR_9, AR_10, NONE
};
// clang-format on
static_assert(NONE == PRV_NOACTION);
// Fills the nextState column of rows without an action. It lies outside Sta1 to Sta13, so it
// cannot be mistaken for a real state.
constexpr int NOSTATE = 0;
// Used by two rows whose outcome depends on more than event and state: Evt6 in Sta2 and Evt12 in
// Sta7. For the latter, AR_8_IndicateARelease ignores the nextState argument and picks Sta9 or
// Sta10 from the role of the local side.
constexpr int SELF = -1; // the action sets the state itself

// One row of the source table. It holds plain integers only, so the compiler can check the whole
// table below; fill() later joins in the names and function pointers.
struct Transition {
    // Counted from 0, so a row written with Evt6 stores 5.
    int event;
    // Counted from 1, unlike the event, which is why the index arithmetic below adds or subtracts
    // 1 for the state only.
    int state;
    // Index into kActions, or NONE.
    int action;
    // Handed to the action as its nextState argument; the action itself, not the table, writes it
    // to the association.
    int nextState;
};

// By event, and within an event by state.
constexpr Transition kTransitions[] = {
    // Evt1 (event 0): A-ASSOCIATE request (local user)
    {Evt1, Sta1, AE_1, Sta4},
    {Evt1, Sta2, NONE, NOSTATE},
    {Evt1, Sta3, NONE, NOSTATE},
    {Evt1, Sta4, NONE, NOSTATE},
    {Evt1, Sta5, NONE, NOSTATE},
    {Evt1, Sta6, NONE, NOSTATE},
    {Evt1, Sta7, NONE, NOSTATE},
    {Evt1, Sta8, NONE, NOSTATE},
    {Evt1, Sta9, NONE, NOSTATE},
    {Evt1, Sta10, NONE, NOSTATE},
    {Evt1, Sta11, NONE, NOSTATE},
    {Evt1, Sta12, NONE, NOSTATE},
    {Evt1, Sta13, NONE, NOSTATE},
    // Evt2 (event 1): Transport conn confirmation (local)
    {Evt2, Sta1, NONE, NOSTATE},
    {Evt2, Sta2, NONE, NOSTATE},
    {Evt2, Sta3, NONE, NOSTATE},
    {Evt2, Sta4, AE_2, Sta5},
    {Evt2, Sta5, NONE, NOSTATE},
    {Evt2, Sta6, NONE, NOSTATE},
    {Evt2, Sta7, NONE, NOSTATE},
    {Evt2, Sta8, NONE, NOSTATE},
    {Evt2, Sta9, NONE, NOSTATE},
    {Evt2, Sta10, NONE, NOSTATE},
    {Evt2, Sta11, NONE, NOSTATE},
    {Evt2, Sta12, NONE, NOSTATE},
    {Evt2, Sta13, NONE, NOSTATE},
    // Evt3 (event 2): A-ASSOCIATE-AC PDU (on transport)
    {Evt3, Sta1, NONE, NOSTATE},
    {Evt3, Sta2, AA_1, Sta13},
    {Evt3, Sta3, AA_8, Sta13},
    {Evt3, Sta4, NONE, NOSTATE},
    {Evt3, Sta5, AE_3, Sta6},
    {Evt3, Sta6, AA_8, Sta13},
    {Evt3, Sta7, AA_8, Sta13},
    {Evt3, Sta8, AA_8, Sta13},
    {Evt3, Sta9, AA_8, Sta13},
    {Evt3, Sta10, AA_8, Sta13},
    {Evt3, Sta11, AA_8, Sta13},
    {Evt3, Sta12, AA_8, Sta13},
    {Evt3, Sta13, AA_6, Sta13},
    // Evt4 (event 3): A-ASSOCIATE-RJ PDU (on transport)
    {Evt4, Sta1, NONE, NOSTATE},
    {Evt4, Sta2, AA_1, Sta13},
    {Evt4, Sta3, AA_8, Sta13},
    {Evt4, Sta4, NONE, NOSTATE},
    {Evt4, Sta5, AE_4, Sta1},
    {Evt4, Sta6, AA_8, Sta13},
    {Evt4, Sta7, AA_8, Sta13},
    {Evt4, Sta8, AA_8, Sta13},
    {Evt4, Sta9, AA_8, Sta13},
    {Evt4, Sta10, AA_8, Sta13},
    {Evt4, Sta11, AA_8, Sta13},
    {Evt4, Sta12, AA_8, Sta13},
    {Evt4, Sta13, AA_6, Sta13},
    // Evt5 (event 4): Transport connection indication
    {Evt5, Sta1, AE_5, Sta2},
    {Evt5, Sta2, NONE, NOSTATE},
    {Evt5, Sta3, NONE, NOSTATE},
    {Evt5, Sta4, NONE, NOSTATE},
    {Evt5, Sta5, NONE, NOSTATE},
    {Evt5, Sta6, NONE, NOSTATE},
    {Evt5, Sta7, NONE, NOSTATE},
    {Evt5, Sta8, NONE, NOSTATE},
    {Evt5, Sta9, NONE, NOSTATE},
    {Evt5, Sta10, NONE, NOSTATE},
    {Evt5, Sta11, NONE, NOSTATE},
    {Evt5, Sta12, NONE, NOSTATE},
    {Evt5, Sta13, NONE, NOSTATE},
    // Evt6 (event 5): A-ASSOCIATE-RQ PDU (on tranport)
    {Evt6, Sta1, NONE, NOSTATE},
    {Evt6, Sta2, AE_6, SELF},
    {Evt6, Sta3, AA_8, Sta13},
    {Evt6, Sta4, NONE, NOSTATE},
    {Evt6, Sta5, AE_4, Sta1},
    {Evt6, Sta6, AA_8, Sta13},
    {Evt6, Sta7, AA_8, Sta13},
    {Evt6, Sta8, AA_8, Sta13},
    {Evt6, Sta9, AA_8, Sta13},
    {Evt6, Sta10, AA_8, Sta13},
    {Evt6, Sta11, AA_8, Sta13},
    {Evt6, Sta12, AA_8, Sta13},
    {Evt6, Sta13, AA_7, Sta13},
    // Evt7 (event 6): A-ASSOCIATE resp prim (accept)
    {Evt7, Sta1, NONE, NOSTATE},
    {Evt7, Sta2, NONE, NOSTATE},
    {Evt7, Sta3, AE_7, Sta6},
    {Evt7, Sta4, NONE, NOSTATE},
    {Evt7, Sta5, NONE, NOSTATE},
    {Evt7, Sta6, NONE, NOSTATE},
    {Evt7, Sta7, NONE, NOSTATE},
    {Evt7, Sta8, NONE, NOSTATE},
    {Evt7, Sta9, NONE, NOSTATE},
    {Evt7, Sta10, NONE, NOSTATE},
    {Evt7, Sta11, NONE, NOSTATE},
    {Evt7, Sta12, NONE, NOSTATE},
    {Evt7, Sta13, NONE, NOSTATE},
    // Evt8 (event 7): A-ASSOCIATE resp prim (reject)
    {Evt8, Sta1, NONE, NOSTATE},
    {Evt8, Sta2, NONE, NOSTATE},
    {Evt8, Sta3, AE_8, Sta13},
    {Evt8, Sta4, NONE, NOSTATE},
    {Evt8, Sta5, NONE, NOSTATE},
    {Evt8, Sta6, NONE, NOSTATE},
    {Evt8, Sta7, NONE, NOSTATE},
    {Evt8, Sta8, NONE, NOSTATE},
    {Evt8, Sta9, NONE, NOSTATE},
    {Evt8, Sta10, NONE, NOSTATE},
    {Evt8, Sta11, NONE, NOSTATE},
    {Evt8, Sta12, NONE, NOSTATE},
    {Evt8, Sta13, NONE, NOSTATE},
    // Evt9 (event 8): P-DATA request primitive
    {Evt9, Sta1, NONE, NOSTATE},
    {Evt9, Sta2, NONE, NOSTATE},
    {Evt9, Sta3, NONE, NOSTATE},
    {Evt9, Sta4, NONE, NOSTATE},
    {Evt9, Sta5, NONE, NOSTATE},
    {Evt9, Sta6, DT_1, Sta6},
    {Evt9, Sta7, NONE, NOSTATE},
    {Evt9, Sta8, AR_7, Sta8},
    {Evt9, Sta9, NONE, NOSTATE},
    {Evt9, Sta10, NONE, NOSTATE},
    {Evt9, Sta11, NONE, NOSTATE},
    {Evt9, Sta12, NONE, NOSTATE},
    {Evt9, Sta13, NONE, NOSTATE},
    // Evt10 (event 9): P-DATA-TF PDU (on transport)
    {Evt10, Sta1, NONE, NOSTATE},
    {Evt10, Sta2, AA_1, Sta13},
    {Evt10, Sta3, AA_8, Sta13},
    {Evt10, Sta4, NONE, NOSTATE},
    {Evt10, Sta5, AA_8, Sta13},
    {Evt10, Sta6, DT_2, Sta6},
    {Evt10, Sta7, AR_6, Sta7},
    {Evt10, Sta8, AA_8, Sta13},
    {Evt10, Sta9, AA_8, Sta13},
    {Evt10, Sta10, AA_8, Sta13},
    {Evt10, Sta11, AA_8, Sta13},
    {Evt10, Sta12, AA_8, Sta13},
    {Evt10, Sta13, AA_6, Sta13},
    // Evt11 (event 10): A-RELEASE request primitive
    {Evt11, Sta1, NONE, NOSTATE},
    {Evt11, Sta2, NONE, NOSTATE},
    {Evt11, Sta3, NONE, NOSTATE},
    {Evt11, Sta4, NONE, NOSTATE},
    {Evt11, Sta5, NONE, NOSTATE},
    {Evt11, Sta6, AR_1, Sta7},
    {Evt11, Sta7, NONE, NOSTATE},
    {Evt11, Sta8, NONE, NOSTATE},
    {Evt11, Sta9, NONE, NOSTATE},
    {Evt11, Sta10, NONE, NOSTATE},
    {Evt11, Sta11, NONE, NOSTATE},
    {Evt11, Sta12, NONE, NOSTATE},
    {Evt11, Sta13, NONE, NOSTATE},
    // Evt12 (event 11): A-RELEASE-RQ PDU (on transport)
    {Evt12, Sta1, NONE, NOSTATE},
    {Evt12, Sta2, AA_1, Sta13},
    {Evt12, Sta3, AA_8, Sta13},
    {Evt12, Sta4, NONE, NOSTATE},
    {Evt12, Sta5, AA_8, Sta13},
    {Evt12, Sta6, AR_2, Sta8},
    {Evt12, Sta7, AR_8, SELF},
    {Evt12, Sta8, AA_8, Sta13},
    {Evt12, Sta9, AA_8, Sta13},
    {Evt12, Sta10, AA_8, Sta13},
    {Evt12, Sta11, AA_8, Sta13},
    {Evt12, Sta12, AA_8, Sta13},
    {Evt12, Sta13, AA_6, Sta13},
    // Evt13 (event 12): A-RELEASE-RP PDU (on transport)
    {Evt13, Sta1, NONE, NOSTATE},
    {Evt13, Sta2, AA_1, Sta13},
    {Evt13, Sta3, AA_8, Sta13},
    {Evt13, Sta4, NONE, NOSTATE},
    {Evt13, Sta5, AA_8, Sta13},
    {Evt13, Sta6, AA_8, Sta13},
    {Evt13, Sta7, AR_3, Sta1},
    {Evt13, Sta8, AA_8, Sta13},
    {Evt13, Sta9, AA_8, Sta13},
    {Evt13, Sta10, AR_10, Sta12},
    {Evt13, Sta11, AR_3, Sta1},
    {Evt13, Sta12, AA_8, Sta13},
    {Evt13, Sta13, AA_6, Sta13},
    // Evt14 (event 13): A-RELEASE response primitive
    {Evt14, Sta1, NONE, NOSTATE},
    {Evt14, Sta2, NONE, NOSTATE},
    {Evt14, Sta3, NONE, NOSTATE},
    {Evt14, Sta4, NONE, NOSTATE},
    {Evt14, Sta5, NONE, NOSTATE},
    {Evt14, Sta6, NONE, NOSTATE},
    {Evt14, Sta7, NONE, NOSTATE},
    {Evt14, Sta8, AR_4, Sta13},
    {Evt14, Sta9, AR_9, Sta11},
    {Evt14, Sta10, NONE, NOSTATE},
    {Evt14, Sta11, NONE, NOSTATE},
    {Evt14, Sta12, AR_4, Sta13},
    {Evt14, Sta13, NONE, NOSTATE},
    // Evt15 (event 14): A-ABORT request primitive
    {Evt15, Sta1, NONE, NOSTATE},
    {Evt15, Sta2, NONE, NOSTATE},
    {Evt15, Sta3, AA_1, Sta13},
    {Evt15, Sta4, AA_2, Sta1},
    {Evt15, Sta5, AA_1, Sta13},
    {Evt15, Sta6, AA_1, Sta13},
    {Evt15, Sta7, AA_1, Sta13},
    {Evt15, Sta8, AA_1, Sta13},
    {Evt15, Sta9, AA_1, Sta13},
    {Evt15, Sta10, AA_1, Sta13},
    {Evt15, Sta11, AA_1, Sta13},
    {Evt15, Sta12, AA_1, Sta13},
    {Evt15, Sta13, NONE, NOSTATE},
    // Evt16 (event 15): A-ABORT PDU (on transport)
    {Evt16, Sta1, NONE, NOSTATE},
    {Evt16, Sta2, AA_2, Sta1},
    {Evt16, Sta3, AA_3, Sta1},
    {Evt16, Sta4, NONE, NOSTATE},
    {Evt16, Sta5, AA_3, Sta1},
    {Evt16, Sta6, AA_3, Sta1},
    {Evt16, Sta7, AA_3, Sta1},
    {Evt16, Sta8, AA_3, Sta1},
    {Evt16, Sta9, AA_3, Sta1},
    {Evt16, Sta10, AA_3, Sta1},
    {Evt16, Sta11, AA_3, Sta1},
    {Evt16, Sta12, AA_3, Sta1},
    {Evt16, Sta13, AA_2, Sta1},
    // Evt17 (event 16): Transport connection closed
    {Evt17, Sta1, NONE, NOSTATE},
    {Evt17, Sta2, AA_5, Sta1},
    {Evt17, Sta3, AA_4, Sta1},
    {Evt17, Sta4, AA_4, Sta1},
    {Evt17, Sta5, AA_4, Sta1},
    {Evt17, Sta6, AA_4, Sta1},
    {Evt17, Sta7, AA_4, Sta1},
    {Evt17, Sta8, AA_4, Sta1},
    {Evt17, Sta9, AA_4, Sta1},
    {Evt17, Sta10, AA_4, Sta1},
    {Evt17, Sta11, AA_4, Sta1},
    {Evt17, Sta12, AA_4, Sta1},
    {Evt17, Sta13, AR_5, Sta1},
    // Evt18 (event 17): ARTIM timer expired (rej/rel)
    {Evt18, Sta1, NONE, NOSTATE},
    {Evt18, Sta2, AA_2, Sta1},
    {Evt18, Sta3, NONE, NOSTATE},
    {Evt18, Sta4, NONE, NOSTATE},
    {Evt18, Sta5, NONE, NOSTATE},
    {Evt18, Sta6, NONE, NOSTATE},
    {Evt18, Sta7, AA_2R, Sta1},
    {Evt18, Sta8, NONE, NOSTATE},
    {Evt18, Sta9, NONE, NOSTATE},
    {Evt18, Sta10, NONE, NOSTATE},
    {Evt18, Sta11, NONE, NOSTATE},
    {Evt18, Sta12, NONE, NOSTATE},
    {Evt18, Sta13, AA_2, Sta1},
    // Evt19 (event 18): Unrecognized/invalid PDU
    {Evt19, Sta1, NONE, NOSTATE},
    {Evt19, Sta2, AA_1, Sta13},
    {Evt19, Sta3, AA_8, Sta13},
    {Evt19, Sta4, NONE, NOSTATE},
    {Evt19, Sta5, AA_8, Sta13},
    {Evt19, Sta6, AA_8, Sta13},
    {Evt19, Sta7, AA_8, Sta13},
    {Evt19, Sta8, AA_8, Sta13},
    {Evt19, Sta9, AA_8, Sta13},
    {Evt19, Sta10, AA_8, Sta13},
    {Evt19, Sta11, AA_8, Sta13},
    {Evt19, Sta12, AA_8, Sta13},
    {Evt19, Sta13, AA_7, Sta13},
};
// The array takes its size from its rows, so a forgotten or doubled row shows up here: 19 events
// times 13 states must give 247. The lookup and fill() both rely on that full grid.
static_assert(sizeof kTransitions / sizeof kTransitions[0] == PRV_EVENTS * PRV_STATES);

// Evaluated at compile time only for the assertion below. The comparison yields 0 or 1, so the sum
// is the number of cells that lead to an action.
constexpr int countActions() {
    int n = 0;
    for (const Transition& t : kTransitions)
        n += t.action != NONE;
    return n;
}
// 124 of the 247 cells have an action and the other 123 are empty. Turning a cell into NONE, or
// giving an empty one an action, needs this number changed too, so such an edit cannot slip in by
// accident.
static_assert(countActions() == 124);

// Proves that a row's position follows from its event and state, which lets PRV_stateEntry compute
// an index instead of searching. Row i must hold event i / 13 and state i % 13 + 1. For i = 70
// that is event 5 and state 6, the row {Evt6, Sta6}.
constexpr bool orderedByEventAndState() {
    for (int i = 0; i < PRV_EVENTS * PRV_STATES; ++i)
        if (kTransitions[i].event != i / PRV_STATES || kTransitions[i].state != i % PRV_STATES + 1)
            return false;
    return true;
}
// Together with the size check this also rules out duplicate pairs: each position accepts exactly
// one pair.
static_assert(orderedByEventAndState());

// Indexed by event number, so the order must follow PRV_Event. The array length is fixed by
// PRV_EVENTS: a dropped string would still compile, shift the later names and leave a null pointer
// at the end, which copyName would pass to strncpy.
constexpr const char* kEventNames[PRV_EVENTS] = {
    "A-ASSOCIATE request (local user)",  "Transport conn confirmation (local)",
    "A-ASSOCIATE-AC PDU (on transport)", "A-ASSOCIATE-RJ PDU (on transport)",
    "Transport connection indication",   "A-ASSOCIATE-RQ PDU (on tranport)",
    "A-ASSOCIATE resp prim (accept)",    "A-ASSOCIATE resp prim (reject)",
    "P-DATA request primitive",          "P-DATA-TF PDU (on transport)",
    "A-RELEASE request primitive",       "A-RELEASE-RQ PDU (on transport)",
    "A-RELEASE-RP PDU (on transport)",   "A-RELEASE response primitive",
    "A-ABORT request primitive",         "A-ABORT PDU (on transport)",
    "Transport connection closed",       "ARTIM timer expired (rej/rel)",
    "Unrecognized/invalid PDU",
};

// Pairs the printable name of an action with its function, so that one index yields both and they
// cannot drift apart.
struct ActionInfo {
    const char* name;
    PRV_ActionFunction function;
};

// Indexed by the action numbers of the enum above, in the same order. There is no element for
// NONE: kActions[29] would be past the end, so an action must be compared with NONE before it is
// used here. As with the event names, a missing entry would compile and leave null pointers in the
// last element.
constexpr ActionInfo kActions[PRV_NOACTION] = {
    {"AE 1 Transport Connect", AE_1_TransportConnect},
    {"AE 2 Send Associate RQ PDU", AE_2_SendAssociateRQPDU},
    {"AE 3 Associate Confirmation Accept", AE_3_AssociateConfirmationAccept},
    {"AE 4 Associate Confirmation Reject", AE_4_AssociateConfirmationReject},
    {"AE 5 Transport Connect Response", AE_5_TransportConnectResponse},
    {"AE 6 Examine Associate Request", AE_6_ExamineAssociateRequest},
    {"AE 7 Send Associate AC", AE_7_SendAssociateAC},
    {"AE 8 Send Associate RJ", AE_8_SendAssociateRJ},
    {"DT 1 Send P DATA PDU", DT_1_SendPData},
    {"DT 2 Indicate P DATA PDU Received", DT_2_IndicatePData},
    {"AA 1 Send A ABORT PDU", AA_1_SendAAbort},
    {"AA 2 Close Transport", AA_2_CloseTransport},
    {"AA 2 Close Transport (Read Timeout)", AA_2_CloseTimeout},
    {"AA 3 Indicate Peer Aborted", AA_3_IndicatePeerAborted},
    {"AA 4 Indicate AP Abort", AA_4_IndicateAPAbort},
    {"AA 5 Stop ARTIM timer", AA_5_StopARTIMtimer},
    {"AA 6 Ignore PDU", AA_6_IgnorePDU},
    {"AA 7 State 13 Send Abort", AA_7_State13SendAbort},
    {"AA 8 Unrecognized PDU Send Abort", AA_8_UnrecognizedPDUSendAbort},
    {"AR 1 Send Release RQ", AR_1_SendReleaseRQ},
    {"AR 2 Indicate Release", AR_2_IndicateRelease},
    {"AR 3 Confirm Release", AR_3_ConfirmRelease},
    {"AR 4 Send Release RP", AR_4_SendReleaseRP},
    {"AR 5 Stop ARTIM timer", AR_5_StopARTIMtimer},
    {"AR 6 Indicate P DATA PDU", AR_6_IndicatePData},
    {"AR 7 Send P DATA PDU", AR_7_SendPDATA},
    {"AR 8 Indicate A RELEASE", AR_8_IndicateARelease},
    {"AR 9 Send A RELEASE RP", AR_9_SendAReleaseRP},
    {"AR 10 Confirm Release", AR_10_ConfirmRelease},
};

// The table the lookup serves. Static storage starts zeroed, which means empty names and null
// functions, but also action 0, the number of AE_1. An entry therefore means nothing until fill()
// has run.
PRV_StateEntry stateTable[PRV_EVENTS * PRV_STATES];
// Guards stateTable: it is written under this flag and only read afterwards, so readers need no
// lock.
std::once_flag tableFilled;

// Takes the array by reference, so sizeof gives the full 64 bytes; with a plain pointer parameter
// it would give the size of a pointer. At most 63 characters are copied, longer names are cut, and
// strncpy pads shorter ones with zeros.
void copyName(char (&to)[64], const char* from) {
    std::strncpy(to, from, sizeof to - 1);
    // strncpy writes no terminator when the source has 63 characters or more, so the last byte is
    // set here in every case.
    to[sizeof to - 1] = '\0';
}

// Joins the rows with the event names, action names and functions, keeping the row order so that
// stateTable has the same index rule as kTransitions. It takes no lock of its own and must be run
// through fillStateTable.
void fill() {
    for (int i = 0; i < PRV_EVENTS * PRV_STATES; ++i) {
        const Transition& t = kTransitions[i];
        PRV_StateEntry& e = stateTable[i];
        e.event = t.event;
        e.state = t.state;
        e.action = t.action;
        // Copied as it stands, so SELF arrives in the entry as -1 and an empty cell as 0.
        e.nextState = t.nextState;
        // The zeroed table has an empty name here, so the copy takes place on the first fill; a
        // name already present would be kept.
        if (e.eventName[0] == '\0') copyName(e.eventName, kEventNames[t.event]);
        // NONE is tested before kActions is indexed, since its value is one past the end. Empty
        // cells thus keep a null actionFunction and an empty actionName, and a caller has to check
        // for them before calling through the entry.
        if (t.action != NONE && e.actionFunction == nullptr) {
            e.actionFunction = kActions[t.action].function;
            copyName(e.actionName, kActions[t.action].name);
        }
    }
}

} // namespace

// Several networks may be opened on several threads; the table is written once.
void fillStateTable() {
    // Threads that arrive while the first call is still filling wait until it is done; later calls
    // return without touching the table. That makes it cheap enough to call before each lookup.
    std::call_once(tableFilled, fill);
}

// The returned reference points into static storage, so it stays valid and callers need not copy
// the entry.
const PRV_StateEntry& PRV_stateEntry(int event, int state) {
    // Filling on demand means a lookup does not depend on an earlier call to fillStateTable.
    fillStateTable();
    // The inverse of the order check above. Evt12 (event 11) in Sta7 gives 11 * 13 + 7 - 1 = 149,
    // the row with AR_8. Nothing is range-checked: state 0 would land on the last row of the event
    // before, and state 14 on the first row of the next one.
    return stateTable[event * PRV_STATES + state - 1];
}
