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

} // namespace

// Runs the associations one after another over a single network handle and stops at the first
// failure. The exit status is 0 when all of them succeeded, 1 for a network, association or echo
// failure and 2 for wrong arguments.
int main(int argc, char** argv) {
    ldpeer::Endpoint peer;
    long repeat = 1, associations = 1;
    bool times = false;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // An option that lacks its value in last place fails this test, falls through to the '-'
        // branch and ends in usage.
        bool more = i + 1 < argc;
        if (a == "--times")
            times = true;
        else if (a == "-aet" && more)
            peer.callingTitle = argv[++i];
        else if (a == "-aec" && more)
            peer.calledTitle = argv[++i];
        else if (a == "--repeat" && more) {
            // number() gives -1 for anything but a whole number from 1 to the limit, so "0" and
            // "5x" both end in usage.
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
    long port = ldtool::number(positional[1].c_str(), 65535);
    if (port < 0) return usage();
    peer.port = int(port);

    DUL_NetworkHandle network = nullptr;
    if (DUL_OpenNetwork(DUL_NETWORK_TCP, DUL_AEREQUESTOR, nullptr, 30, 0, &network) != DUL_NORMAL) {
        COND_DumpConditions();
        return 1;
    }
    // One sample per association and one per echo: --associations 3 --repeat 10 gives 3 and 30.
    ldtool::Timings whole, echoes;
    bool ok = true;
    for (long n = 0; n < associations && ok; n++) {
        // Made afresh in each round and destroyed at its end, so no requestor still points at the
        // network handle when it is dropped after the loop.
        ldpeer::Requestor a(&network);
        whole.start();
        ok = a.open(peer, {ldpeer::kVerification}) == ldpeer::Opened::accepted;
        for (long k = 0; k < repeat && ok; k++) {
            echoes.start();
            uint16_t status = MSG_DIMSE_NOT_SET;
            ok = ldpeer::echo(a, &status) && status == MSG_DIMSE_SUCCESS;
            echoes.stop();
        }
        // A failed open or echo skips the release; a failed release also fails the run and ends
        // the loop.
        ok = ok && a.release();
        whole.stop();
    }
    DUL_DropNetwork(&network);
    if (!ok) {
        std::fputs("ld_echoscu: the echo failed\n", stderr);
        COND_DumpConditions();
        return 1;
    }
    // Reached only when every round succeeded, so the printed figures contain no failed calls.
    if (times) {
        whole.print("association (open, echoes, release)");
        echoes.print("C-ECHO");
    }
    return 0;
}
