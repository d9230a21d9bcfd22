// A small image server for trying the client: answers C-FIND at the patient,
// study and series levels of the Patient Root model from generated demo
// patients, and C-MOVE with a final status only (it holds no images).
//
//   demo_server [--port N] [--ae TITLE]
//
// Port 0 (the default) picks a free one. The first line on standard output
// says where it listens: "demo_server listening on 127.0.0.1:PORT as TITLE".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apps/demo_server/demo_data.h"
#include "srv/srv.h"

namespace {

struct Settings {
    int port = 0;
    std::string title = "DEMO_QR";
};

bool parseArguments(int argc, char** argv, Settings* s) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--port" && i + 1 < argc) {
            char* end = nullptr;
            long port = strtol(argv[++i], &end, 10);
            if (*end != '\0' || port < 0 || port > 65535) return false;
            s->port = static_cast<int>(port);
        } else if (a == "--ae" && i + 1 < argc) {
            s->title = argv[++i];
            if (s->title.empty() || s->title.size() > DUL_LEN_TITLE) return false;
        } else {
            return false;
        }
    }
    return true;
}

// A loopback port nobody listens on at the moment.
int freePort() {
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (sock >= 0 && bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (sock >= 0) close(sock);
    return port;
}

// State of one C-FIND exchange: its matches and how many went out.
struct FindState {
    std::vector<demo::Attributes> matches;
    size_t sent = 0;
};

CONDITION findCallback(MSG_CFindRq* request, MSG_CFindRsp* response, int count, const char*,
                       const char* level, void* ctx) {
    auto* state = static_cast<FindState*>(ctx);
    if (count == 0) return SRV_NORMAL; // the peer cancelled
    if (count == 1) {
        state->matches = demo::findMatches(level, &request->identifier);
        printf("C-FIND at %s level: %zu matches\n", level, state->matches.size());
        fflush(stdout);
    }
    if (state->sent < state->matches.size()) {
        demo::setAttributes(&response->identifier, state->matches[state->sent++]);
        response->status = 0xFF00;
        response->dataSetType = MSG_DATASET_PRESENT;
    } else {
        response->status = 0x0000;
        response->dataSetType = MSG_DATASET_NONE;
    }
    return SRV_NORMAL;
}

CONDITION moveCallback(MSG_CMoveRq* request, MSG_CMoveRsp* response, int count, const char*,
                       const char* level, void*) {
    if (count == 0) return SRV_NORMAL;
    char* uid = DCM_GetValueText(&request->identifier, 0x0020000D);
    int series = 0;
    bool known = uid != nullptr && demo::studyExists(uid, &series);
    printf("C-MOVE at %s level of study %s to %s: %s\n", level, uid ? uid : "(none)",
           request->moveDestination,
           known ? "nothing sent, the demo server holds no images" : "no such study");
    fflush(stdout);
    free(uid);
    // No images means no sub-operations: a success with every count zero.
    response->status = 0x0000;
    response->remainingSubOperations = response->completedSubOperations = 0;
    response->failedSubOperations = response->warningSubOperations = 0;
    response->conditionalFields |= MSG_K_C_MOVE_REMAINING | MSG_K_C_MOVE_COMPLETED |
                                   MSG_K_C_MOVE_FAILED | MSG_K_C_MOVE_WARNING;
    return SRV_NORMAL;
}

void answerFind(DUL_AssociationHandle* association, DUL_AssociationParameters* params,
                MSG_CFindRq* request) {
    DUL_PresentationContext* ctx = SRVPRV_PresentationContext(params, request->classUID);
    MSG_CFindRsp response{};
    response.type = MSG_TYPE_C_FIND_RSP;
    FindState state;
    if (SRV_CFindResponse(association, ctx, &request, &response, findCallback, &state, "") !=
        SRV_NORMAL)
        COND_DumpConditions();
}

void answerMove(DUL_AssociationHandle* association, DUL_AssociationParameters* params,
                MSG_CMoveRq* request) {
    DUL_PresentationContext* ctx = SRVPRV_PresentationContext(params, request->classUID);
    MSG_CMoveRsp response{};
    response.type = MSG_TYPE_C_MOVE_RSP;
    if (SRV_CMoveResponse(association, ctx, &request, &response, moveCallback, nullptr, "") !=
        SRV_NORMAL)
        COND_DumpConditions();
    if (response.dataSet != nullptr) DCM_CloseObject(&response.dataSet);
}

// Commands until the peer releases or the association breaks.
void serve(DUL_AssociationHandle* association, DUL_AssociationParameters* params) {
    for (;;) {
        uint8_t contextID = 0;
        MSG_Type type = MSG_TYPE_ANY;
        void* message = nullptr;
        CONDITION cond = SRV_ReceiveCommand(association, params, DUL_BLOCKING, 0, &contextID,
                                            nullptr, &type, &message);
        if (cond == SRV_PEER_REQUESTED_RELEASE) {
            COND_PopCondition(1);
            DUL_AcknowledgeRelease(association);
            return;
        }
        if (cond != SRV_NORMAL) {
            COND_DumpConditions();
            DUL_AbortAssociation(association);
            return;
        }
        if (type == MSG_TYPE_C_FIND_RQ) {
            answerFind(association, params, static_cast<MSG_CFindRq*>(message));
        } else if (type == MSG_TYPE_C_MOVE_RQ) {
            answerMove(association, params, static_cast<MSG_CMoveRq*>(message));
        } else {
            printf("Command of type %d not served; association aborted\n", type);
            MSG_FreeAttributeList(message);
            MSG_Free(&message);
            DUL_AbortAssociation(association);
            return;
        }
    }
}

// Peers elsewhere are refused: the listener takes every interface.
bool fromThisMachine(const DUL_AssociationParameters& p) {
    return strcmp(p.callingAddress, "localhost") == 0 || strncmp(p.callingAddress, "127.", 4) == 0;
}

void handleAssociation(DUL_NetworkHandle* network, const Settings& settings) {
    DUL_AssociationParameters params;
    DUL_InitParameters(&params);
    params.maxPDU = 16384;
    snprintf(params.acceptorClassUID, sizeof params.acceptorClassUID, "1.2.999.7.2.3.1995.2.11.3");
    snprintf(params.acceptorVersion, sizeof params.acceptorVersion, "DEMO_SERVER");
    DUL_AssociationHandle association = nullptr;
    if (DUL_ReceiveAssociationRQ(network, DUL_BLOCKING, &params, &association) != DUL_NORMAL) {
        COND_DumpConditions();
        if (association != nullptr) DUL_DropAssociation(&association);
        DUL_FreeParameterLists(&params);
        return;
    }
    printf("Association from %s (%s) to %s\n", params.callingTitle, params.callingAddress,
           params.calledTitle);
    DUL_RejectItems reject{1, 1, 0};
    if (!fromThisMachine(params))
        reject.reason = 1; // no reason given
    else if (settings.title != params.calledTitle)
        reject.reason = 7; // called AE title not recognised
    if (reject.reason != 0) {
        printf("  rejected (reason %d)\n", reject.reason);
        DUL_RejectAssociationRQ(&association, &reject);
    } else {
        for (LST_Node* n = params.requestedContexts ? params.requestedContexts->head : nullptr;
             n != nullptr; n = n->next)
            SRV_AcceptServiceClass(static_cast<DUL_PresentationContext*>(static_cast<void*>(n)),
                                   DUL_ROLE_DEFAULT, &params);
        COND_PopCondition(1); // refused contexts are answered, not errors
        if (DUL_AcknowledgeAssociationRQ(&association, &params) == DUL_NORMAL)
            serve(&association, &params);
        else
            COND_DumpConditions();
    }
    fflush(stdout);
    DUL_DropAssociation(&association);
    DUL_FreeParameterLists(&params);
}

} // namespace

int main(int argc, char** argv) {
    Settings settings;
    if (!parseArguments(argc, argv, &settings)) {
        fprintf(stderr, "usage: demo_server [--port N] [--ae TITLE]\n");
        return 2;
    }
    DUL_NetworkHandle network = nullptr;
    CONDITION cond = DUL_TCP_INIT_ERROR;
    // A free port can be taken between the probe and the bind: try again.
    for (int attempt = 0; attempt < 10 && cond != DUL_NORMAL; ++attempt) {
        int port = settings.port != 0 ? settings.port : freePort();
        cond = DUL_OpenNetwork(DUL_NETWORK_TCP, DUL_AEACCEPTOR, &port, 180, 0, &network);
        if (cond == DUL_NORMAL) settings.port = port;
        if (cond != DUL_NORMAL && settings.port != 0) break;
    }
    if (cond != DUL_NORMAL) {
        COND_DumpConditions();
        return 1;
    }
    printf("demo_server listening on 127.0.0.1:%d as %s (%s)\n", settings.port,
           settings.title.c_str(), demo::summary().c_str());
    fflush(stdout);
    for (;;)
        handleAssociation(&network, settings);
}
