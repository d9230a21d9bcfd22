// Printed dump of association parameters, with the names of known UIDs.
#include <cstdio>

#include "dul/dulstructures.h"
#include "uid/uid.h"

namespace {

// The indent (" " right-aligned in that width), then the UID's description and originator, "No UID"
// or "Unknown UID". A failed lookup's condition is popped again.
void printUIDLine(const char* uid, int indent) {
    std::printf("%*s", indent, " ");
    if (uid[0] == '\0') {
        std::printf("No UID\n");
        // Leaves before the lookup, so an empty UID is never searched for and pushes no condition.
        return;
    }
    UID_Description description{};
    if (UID_Lookup(uid, &description) == UID_NORMAL) {
        std::printf("%s, %s\n", description.description, description.originator);
    } else {
        COND_PopCondition(0);
        std::printf("Unknown UID\n");
    }
}

// Returns null for a value outside the four roles, and printContext then omits that role's line
// instead of printing a number.
const char* roleName(int role) {
    switch (role) {
    case DUL_ROLE_DEFAULT:
        return "Default";
    case DUL_ROLE_SCU:
        return "SCU";
    case DUL_ROLE_SCP:
        return "SCP";
    case DUL_ROLE_SCUSCP:
        return "SCUSCP";
    default:
        return nullptr;
    }
}

void printContext(const DUL_PresentationContext& ctx) {
    std::printf("  Context ID:           %d\n", ctx.contextID);
    std::printf("  Abstract Syntax:      %s\n", ctx.abstractSyntax);
    // The indent of 24 equals the width of the label before the UID, so the description lines up
    // beneath it.
    printUIDLine(ctx.abstractSyntax, 24);
    std::printf("  Result field:         %d\n", ctx.result);
    if (const char* name = roleName(ctx.proposedRole))
        std::printf("  Proposed SCU/SCP Role:  %s\n", name);
    if (const char* name = roleName(ctx.acceptedRole))
        std::printf("  Accepted SCU/SCP Role:  %s\n", name);
    std::printf("  Proposed Xfer Syntax(es)\n");
    DULPRV_forEach<DUL_TransferSyntax>(ctx.proposedTransferSyntaxes,
                                       [](const DUL_TransferSyntax& ts) {
                                           std::printf("                  %s\n", ts.uid);
                                           // Here 18 matches the leading blanks of the line above,
                                           // as these UIDs have no label.
                                           printUIDLine(ts.uid, 18);
                                       });
    std::printf("  Accepted Xfer Syntax: %s\n", ctx.acceptedTransferSyntax);
    printUIDLine(ctx.acceptedTransferSyntax, 24);
}

void printContextList(const LST_List* list) {
    DULPRV_forEach<DUL_PresentationContext>(list, printContext);
}

} // namespace

// Writes to standard output and changes nothing in params. The three AP TITLE lines share one
// label and are told apart only by order: calling, called, responding. The PRES ADDR lines are
// calling, then called.
void DUL_PrintParameters(const DUL_AssociationParameters* params) {
    std::printf("APP CTX NAME:%s\n", params->applicationContext);
    printUIDLine(params->applicationContext, 13);
    std::printf("AP TITLE:     %s\n", params->callingTitle);
    std::printf("AP TITLE:     %s\n", params->calledTitle);
    std::printf("AP TITLE:     %s\n", params->respondingTitle);
    std::printf("MAX PDU:      %d\n", params->maxPDU);
    // Stays at the default 0 until a conversion of the peer's A-ASSOCIATE PDU stores its limit.
    std::printf("Peer MAX PDU: %d\n", params->peerMaxPDU);
    std::printf("PRES ADDR:    %s\n", params->callingAddress);
    std::printf("PRES ADDR:    %s\n", params->calledAddress);
    std::printf("REQ IMP UID:  %s\n", params->requestorClassUID);
    printUIDLine(params->requestorClassUID, 13);
    std::printf("REQ VERSION:  %s\n", params->requestorVersion);
    std::printf("ACC IMP UID:  %s\n", params->acceptorClassUID);
    printUIDLine(params->acceptorClassUID, 13);
    std::printf("ACC VERSION:  %s\n", params->acceptorVersion);
    std::printf("Requested Presentation Ctx\n");
    // Contexts converted from a received request show the accepted role as Default, because
    // translateOne sets it so.
    printContextList(params->requestedContexts);
    std::printf("Accepted Presentation Ctx\n");
    // For contexts converted from an A-ASSOCIATE-AC, the heading for proposed transfer syntaxes
    // has no entries below it: acceptOne fills only the accepted one.
    printContextList(params->acceptedContexts);
}
