// ld_findscu: sends one C-FIND (or the same one several times) on one
// association and counts the matches; the benchmarks time it against
// DCMTK's findscu.
//   ld_findscu [-P|-S] [-aet TITLE] [-aec TITLE] [--repeat N] [--times] [-v]
//              HOST PORT -k KEY[=VALUE]...
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/ld_scu.h"

namespace {

int usage() {
    std::fputs("usage: ld_findscu [-P|-S] [-aet TITLE] [-aec TITLE] [--repeat N] [--times] [-v]\n"
               "                  [--tls [--ca FILE] [--cert FILE --key FILE]]\n"
               "                  HOST PORT -k KEY[=VALUE]...\n"
               "  -P / -S      Patient Root (default) / Study Root information model\n"
               "  --repeat N   send the query N times on the association\n"
               "  --times      print the wall time of each query (min / median / max)\n"
               "  -v           dump every match\n"
               "  --tls        DICOM over TLS; --ca FILE trusted CA certificates (default: the\n"
               "               system's), --cert FILE --key FILE our certificate and key\n"
               "  KEY          a keyword such as PatientName, or gggg,eeee\n",
               stderr);
    return 2;
}

// Handed to onResponse through its context pointer. The count runs on across repeats: a query with
// 5 matches sent 3 times ends at 15.
struct Counts {
    bool verbose = false;
    long matches = 0;
};

// Gets the Counts of main through ctx and returns SRV_NORMAL whatever the response holds, so it
// never reports an error of its own.
CONDITION onResponse(MSG_CFindRq*, MSG_CFindRsp* rsp, int, const char*, const char*, void* ctx) {
    auto* counts = static_cast<Counts*>(ctx);
    // In C-FIND a match arrives as an identifier, while the final response carries only a status,
    // so responses without one are not counted.
    if (rsp->identifier != nullptr) {
        counts->matches++;
        if (counts->verbose) DCM_DumpElements(&rsp->identifier, 0);
    }
    return SRV_NORMAL;
}

} // namespace

// Builds the query once, opens one association and sends the same query on it until the repeats
// are done or one fails. Wrong arguments or keys exit with 2, before any connection is tried;
// network and query failures exit with 1.
int main(int argc, char** argv) {
    ldpeer::Endpoint peer;
    // The same model is proposed when the association is opened and named in each request, so the
    // two agree. With both -P and -S the last one wins.
    const char* model = ldpeer::kPatientRootFind;
    long repeat = 1;
    bool times = false;
    Counts counts;
    std::vector<std::string> keys, positional;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool more = i + 1 < argc;
        if (a == "-P")
            model = ldpeer::kPatientRootFind;
        else if (a == "-S")
            model = ldpeer::kStudyRootFind;
        else if (a == "-v")
            counts.verbose = true;
        else if (a == "--times")
            times = true;
        else if (a == "-aet" && more)
            peer.callingTitle = argv[++i];
        else if (a == "-aec" && more)
            peer.calledTitle = argv[++i];
        else if (a == "-k" && more)
            keys.push_back(argv[++i]);
        else if (a == "--tls")
            peer.tls.enabled = true;
        else if (a == "--ca" && more)
            peer.tls.trusted = argv[++i];
        else if (a == "--cert" && more)
            peer.tls.certificate = argv[++i];
        else if (a == "--key" && more)
            peer.tls.privateKey = argv[++i];
        else if (a == "--repeat" && more) {
            if ((repeat = ldtool::number(argv[++i], 1000000)) < 0) return usage();
        } else if (!a.empty() && a[0] == '-')
            return usage();
        else
            positional.push_back(a);
    }
    // At least one -k is required, so a query without keys is refused here.
    if (positional.size() != 2 || keys.empty()) return usage();
    peer.host = positional[0];
    long port = ldtool::number(positional[1].c_str(), 65535);
    if (port < 0) return usage();
    peer.port = int(port);

    DCM_Object query = nullptr;
    DCM_CreateObject(&query, 0);
    // Keys go in one by one, and the first that cannot be used ends the run; the object has to be
    // closed on this path too.
    for (const std::string& k : keys)
        if (!ldtool::addKey(&query, k)) {
            std::fprintf(stderr, "ld_findscu: cannot use the key \"%s\"\n", k.c_str());
            DCM_CloseObject(&query);
            return 2;
        }

    // Starts as failure, so an association that is not accepted exits with 1 without a branch of
    // its own.
    int status = 1;
    {
        // The inner block ends the association's life before the query is closed and the
        // conditions are dumped.
        ldpeer::Requestor association;
        if (association.open(peer, {model}) == ldpeer::Opened::accepted) {
            ldtool::Timings timings;
            status = 0;
            for (long n = 0; n < repeat && status == 0; n++) {
                MSG_CFindRq rq = ldpeer::findRequest(model, query);
                // Zeroed for each round so no status carries over. As 0x0000 is the DICOM success
                // status, an untouched response would look like success, which is why cond is
                // tested as well.
                MSG_CFindRsp last{};
                timings.start();
                CONDITION cond = SRV_CFindRequest(association.association(), association.params(),
                                                  &rq, &last, onResponse, &counts, "");
                timings.stop();
                if (cond != SRV_NORMAL || last.status != MSG_DIMSE_SUCCESS) {
                    std::fprintf(stderr, "ld_findscu: the query failed (status 0x%04x)\n",
                                 last.status);
                    status = 1;
                }
            }
            // The release is tried even after a failed query, and its own failure turns a good run
            // into exit status 1.
            if (!association.release()) status = 1;
            if (times) timings.print("C-FIND");
        }
    }
    DCM_CloseObject(&query);
    if (status != 0) COND_DumpConditions();
    // Printed after a failure too, with the matches that had arrived by then.
    std::printf("%ld matches\n", counts.matches);
    return status;
}
