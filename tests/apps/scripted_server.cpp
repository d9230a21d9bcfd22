#include "apps/scripted_server.h"

#include <unistd.h>

#include <cstdio>

#include "apps/demo_server/demo_data.h"
#include "cond/condition.h"
#include "srv/srv.h"
#include "support/process.h"

namespace apptest {
namespace {

struct Exchange {
    const FindScript* script;
    size_t next = 0;
};

CONDITION answer(MSG_CFindRq*, MSG_CFindRsp* response, int count, const char*, const char* level,
                 void* ctx) {
    auto* x = static_cast<Exchange*>(ctx);
    if (count == 0) return SRV_NORMAL;
    auto found = x->script->find(level);
    if (found == x->script->end() || x->next >= found->second.size()) {
        response->status = 0x0000;
        return SRV_NORMAL;
    }
    const ScriptedResponse& r = found->second[x->next++];
    if (r.status == VANISH) {
        fflush(stdout);
        _exit(0);
    }
    response->status = r.status;
    demo::setAttributes(&response->identifier, r.attributes);
    if (!r.attributes.empty()) response->dataSetType = 0x0102;
    return SRV_NORMAL;
}

// The child's whole life: one association, every find answered, release.
int serve(int port, const FindScript& script) {
    DUL_NetworkHandle network = nullptr;
    if (DUL_OpenNetwork(DUL_NETWORK_TCP, DUL_AEACCEPTOR, &port, 30, 0, &network) != DUL_NORMAL)
        return 2;
    DUL_AssociationParameters params;
    DUL_InitParameters(&params);
    params.maxPDU = 16384;
    snprintf(params.acceptorClassUID, sizeof params.acceptorClassUID, "1.2.999.7.2.3.1995.2.11.3");
    snprintf(params.acceptorVersion, sizeof params.acceptorVersion, "SCRIPTED");
    DUL_AssociationHandle association = nullptr;
    // The parent's readiness probe connects and leaves without a request
    // (which the upper layer may report as one without contexts).
    for (int tries = 0;; ++tries) {
        CONDITION cond = DUL_ReceiveAssociationRQ(&network, DUL_BLOCKING, &params, &association);
        if (cond == DUL_NORMAL && params.requestedContexts != nullptr) break;
        if (association != nullptr) DUL_DropAssociation(&association);
        COND_PopCondition(1);
        if (tries == 3) return 3;
    }
    for (LST_Node* n = params.requestedContexts->head; n != nullptr; n = n->next)
        SRV_AcceptServiceClass(static_cast<DUL_PresentationContext*>(static_cast<void*>(n)),
                               DUL_ROLE_DEFAULT, &params);
    if (DUL_AcknowledgeAssociationRQ(&association, &params) != DUL_NORMAL) return 4;
    for (;;) {
        uint8_t id = 0;
        MSG_Type type = MSG_TYPE_ANY;
        void* message = nullptr;
        CONDITION cond = SRV_ReceiveCommand(&association, &params, DUL_BLOCKING, 0, &id, nullptr,
                                            &type, &message);
        if (cond == SRV_PEER_REQUESTED_RELEASE) {
            DUL_AcknowledgeRelease(&association);
            return 0;
        }
        if (cond != SRV_NORMAL || type != MSG_TYPE_C_FIND_RQ) return 5;
        auto* request = static_cast<MSG_CFindRq*>(message);
        MSG_CFindRsp response{};
        response.type = MSG_TYPE_C_FIND_RSP;
        Exchange x{&script};
        DUL_PresentationContext* ctx = SRVPRV_PresentationContext(&params, request->classUID);
        if (SRV_CFindResponse(&association, ctx, &request, &response, answer, &x, "") != SRV_NORMAL)
            return 6;
    }
}

} // namespace

ScriptedServer::ScriptedServer(FindScript script) {
    port_ = ldtest::freePort();
    log_ = ldtest::makeTempDir("scripted") + "/server.log";
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        if (freopen(log_.c_str(), "w", stdout) == nullptr || dup2(1, 2) < 0) _exit(7);
        int status = serve(port_, script);
        if (status != 0) {
            fprintf(stderr, "scripted server: step %d failed\n", status);
            COND_DumpConditions();
        }
        _exit(status);
    }
    ready_ = pid_ > 0 && ldtest::waitForPort(port_, pid_);
}

ScriptedServer::~ScriptedServer() {
    if (pid_ > 0) ldtest::stopProcess(pid_);
}

std::string ScriptedServer::log() const {
    return ldtest::readFile(log_);
}

bool ScriptedServer::finish() {
    int status = ldtest::waitProcess(pid_);
    pid_ = -1;
    return status == 0;
}

} // namespace apptest
