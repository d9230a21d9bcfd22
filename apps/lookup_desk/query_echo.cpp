// Verify: is the server there, and does it accept us? An association of
// its own proposing Verification, one C-ECHO, the release.
#include <chrono>
#include <cstdio>

#include "apps/lookup_desk/query_opening.h"
#include "apps/lookup_desk/query_run_private.h"

int echoServer(const ServerSettings* server) {
    // A record of its own: Verification must not join what the searches propose.
    static DUL_AssociationParameters params = ldops::startingParameters();
    if (!ldops::networkReady() || !ldops::takeServer(server, &params)) return 0;
    ldrun::modelTried(nullptr, ldpeer::kVerification, &params, false);
    if (ldops::openAssociation(&params, ldpeer::kVerification) != ldpeer::Opened::accepted)
        return 0;
    ldrun::exchangeStarting("echo");
    MSG_CEchoRq request{};
    request.type = MSG_TYPE_C_ECHO_RQ;
    request.messageID = SRV_MessageIDOut();
    request.dataSetType = MSG_DATASET_NONE;
    snprintf(request.classUID, sizeof request.classUID, "%s", ldpeer::kVerification);
    MSG_CEchoRsp response{};
    const auto sent = std::chrono::steady_clock::now();
    CONDITION cond = SRV_CEchoRequest(&ldops::associationHandle, &params, &request, &response);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - sent);
    ldrun::echoEnded(cond, cond == SRV_NORMAL ? &response : nullptr, took.count());
    if (cond != SRV_NORMAL)
        ldrun::dumpConditions(nullptr);
    else
        MSG_DumpMessage(&response, stdout);
    return ldops::commonClosing();
}
