// ld_echoscu: opens an association, sends C-ECHO requests and releases it;
// the benchmarks time it against DCMTK's echoscu.
//   ld_echoscu [-aet TITLE] [-aec TITLE] [--repeat N] [--associations N] [--times]
//              HOST PORT
#include <cstdio>
#include <string>
#include <vector>

#include "tools/ld_scu.h"

namespace {

int usage() {
    std::fputs("usage: ld_echoscu [-aet TITLE] [-aec TITLE] [--repeat N] [--associations N]\n"
               "                  [--times] HOST PORT\n"
               "  --repeat N        N echoes on each association\n"
               "  --associations N  open, echo and release N associations in turn\n"
               "  --times           print the wall time of each association and each echo\n",
               stderr);
    return 2;
}

bool echo(ldtool::Association& a) {
    DUL_PresentationContext* ctx = SRVPRV_PresentationContext(&a.params, ldtool::kVerification);
    if (ctx == nullptr) return false;
    MSG_CEchoRq rq{};
    rq.type = MSG_TYPE_C_ECHO_RQ;
    rq.messageID = SRV_MessageIDOut();
    rq.dataSetType = MSG_DATASET_NONE;
    std::snprintf(rq.classUID, sizeof rq.classUID, "%s", ldtool::kVerification);
    DCM_Object command = nullptr;
    if (MSG_BuildCommand(&rq, &command) != MSG_NORMAL) return false;
    CONDITION sent = SRV_SendCommand(&a.handle, ctx, &command);
    DCM_CloseObject(&command);
    if (sent != SRV_NORMAL) return false;
    uint8_t id = 0;
    MSG_Type type = MSG_TYPE_ANY;
    void* message = nullptr;
    if (SRV_ReceiveCommand(&a.handle, &a.params, DUL_BLOCKING, 0, &id, nullptr, &type, &message) !=
        SRV_NORMAL)
        return false;
    bool ok = type == MSG_TYPE_C_ECHO_RSP &&
              static_cast<MSG_CEchoRsp*>(message)->messageIDRespondedTo == rq.messageID &&
              static_cast<MSG_CEchoRsp*>(message)->status == 0x0000;
    MSG_Free(&message);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    ldtool::Peer peer;
    long repeat = 1, associations = 1;
    bool times = false;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool more = i + 1 < argc;
        if (a == "--times")
            times = true;
        else if (a == "-aet" && more)
            peer.callingTitle = argv[++i];
        else if (a == "-aec" && more)
            peer.calledTitle = argv[++i];
        else if (a == "--repeat" && more) {
            if ((repeat = ldtool::number(argv[++i], 1000000)) < 0) return usage();
        } else if (a == "--associations" && more) {
            if ((associations = ldtool::number(argv[++i], 1000000)) < 0) return usage();
        } else if (!a.empty() && a[0] == '-')
            return usage();
        else
            positional.push_back(a);
    }
    if (positional.size() != 2) return usage();
    peer.host = positional[0];
    peer.port = positional[1];

    DUL_NetworkHandle network = nullptr;
    if (DUL_OpenNetwork(DUL_NETWORK_TCP, DUL_AEREQUESTOR, nullptr, 30, 0, &network) != DUL_NORMAL) {
        COND_DumpConditions();
        return 1;
    }
    ldtool::Timings whole, echoes;
    bool ok = true;
    for (long n = 0; n < associations && ok; n++) {
        ldtool::Association a;
        whole.start();
        ok = a.open(network, peer, {ldtool::kVerification});
        for (long k = 0; k < repeat && ok; k++) {
            echoes.start();
            ok = echo(a);
            echoes.stop();
        }
        ok = ok && a.release();
        whole.stop();
        a.close();
    }
    DUL_DropNetwork(&network);
    if (!ok) {
        std::fputs("ld_echoscu: the echo failed\n", stderr);
        COND_DumpConditions();
        return 1;
    }
    if (times) {
        whole.print("association (open, echoes, release)");
        echoes.print("C-ECHO");
    }
    return 0;
}
