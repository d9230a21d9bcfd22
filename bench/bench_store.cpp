// C-STORE on loopback, whole processes each side: our requestor sending
// 1 000 CT instances of 512 KB on one association against DCMTK storescu
// sending the same files, both into DCMTK storescp: once with storescp
// writing every file (the output folder emptied between runs), once with
// storescp --ignore, where the senders' own cost shows, and once with
// storescp taking PDUs of 128 KB. store_floor, which replays the files with
// hand-made bytes, is timed beside them: the fastest any sender can be into
// that storescp. Figures are median and min wall times, peak memory of each
// sender and the median of the pairwise ratios (above 1: faster than the
// base), and the ratio of each round. Commands run in turn after a warm-up;
// LD_BENCH_ROUNDS sets the rounds (5), LD_BENCH_FILES the instances (1 000).
// `bench_store --send PORT FILE...` is our sender, `--write DIR N` writes the
// instances only (for profiling by hand).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "srv/srv.h"
#include "study_files.h"
#include "support/process.h"

namespace {

using bench::Argv;

// ---------------------------------------------------------------------------
// Our sender: every file on one association, the contexts the first needs.

int send(int port, const std::vector<std::string>& files) {
    DUL_NetworkHandle network = nullptr;
    if (DUL_OpenNetwork(DUL_NETWORK_TCP, DUL_AEREQUESTOR, nullptr, 30, 0, &network) != DUL_NORMAL)
        return COND_DumpConditions(), 1;
    DUL_AssociationParameters params{};
    DUL_InitParameters(&params);
    params.maxPDU = 16384;
    std::snprintf(params.calledAddress, sizeof params.calledAddress, "127.0.0.1:%d", port);
    std::snprintf(params.callingAddress, sizeof params.callingAddress, "localhost");
    std::snprintf(params.calledTitle, sizeof params.calledTitle, "STORESCP");
    std::snprintf(params.callingTitle, sizeof params.callingTitle, "LDSTORE");
    std::snprintf(params.requestorClassUID, sizeof params.requestorClassUID, "%s",
                  SRV_IMPLEMENTATION_CLASS_UID);
    DUL_AssociationHandle association = nullptr;
    if (SRV_RequestStorageForFile(files.front().c_str(), DUL_ROLE_DEFAULT, &params) != SRV_NORMAL ||
        DUL_RequestAssociation(&network, &params, &association) != DUL_NORMAL)
        return COND_DumpConditions(), 1;
    int failed = 0;
    for (const std::string& file : files) {
        MSG_CStoreRq rq{};
        rq.type = MSG_TYPE_C_STORE_RQ;
        rq.messageID = SRV_MessageIDOut();
        rq.dataSetType = MSG_DATASET_PRESENT;
        rq.fileName = const_cast<char*>(file.c_str());
        MSG_CStoreRsp rsp{};
        if (SRV_CStoreRequest(&association, &params, &rq, &rsp, nullptr, nullptr) != SRV_NORMAL ||
            rsp.status != MSG_DIMSE_SUCCESS) {
            COND_DumpConditions();
            failed++;
            break;
        }
    }
    DUL_ReleaseAssociation(&association);
    DUL_DropAssociation(&association);
    DUL_FreeParameterLists(&params);
    DUL_DropNetwork(&network);
    return failed == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Our receiver: the service layer's acceptor, each instance renamed into the
// folder, associations served one after the other until it is stopped.

struct Folder {
    std::string dir;
    unsigned stored = 0;
};

CONDITION keep(MSG_CStoreRq* rq, MSG_CStoreRsp*, void* ctx) {
    auto* f = static_cast<Folder*>(ctx);
    std::string name = f->dir + "/r" + std::to_string(++f->stored) + ".dcm";
    if (std::rename(rq->fileName, name.c_str()) == 0) rq->fileName = nullptr;
    return SRV_NORMAL;
}

void serveOne(DUL_AssociationHandle* association, DUL_AssociationParameters* params,
              Folder* folder) {
    for (;;) {
        uint8_t id = 0;
        MSG_Type type = MSG_TYPE_ANY;
        void* message = nullptr;
        CONDITION cond =
            SRV_ReceiveCommand(association, params, DUL_TIMED, 60, &id, nullptr, &type, &message);
        if (cond == SRV_PEER_REQUESTED_RELEASE) {
            DUL_AcknowledgeRelease(association);
            return;
        }
        if (cond != SRV_NORMAL || type != MSG_TYPE_C_STORE_RQ) {
            DUL_AbortAssociation(association);
            return;
        }
        DUL_PresentationContext* ctx = nullptr;
        for (LST_Node* n = params->acceptedContexts->head; n != nullptr; n = n->next)
            if (reinterpret_cast<DUL_PresentationContext*>(n)->contextID == id)
                ctx = reinterpret_cast<DUL_PresentationContext*>(n);
        auto* rq = static_cast<MSG_CStoreRq*>(message);
        MSG_CStoreRsp rsp{};
        rsp.type = MSG_TYPE_C_STORE_RSP;
        if (SRV_CStoreResponse(association, ctx, &rq, &rsp, keep, folder, folder->dir.c_str()) !=
            SRV_NORMAL) {
            COND_DumpConditions();
            return;
        }
    }
}

int receive(int port, const std::string& dir) {
    DUL_NetworkHandle network = nullptr;
    if (DUL_OpenNetworkAt(DUL_NETWORK_TCP, DUL_AEACCEPTOR, "127.0.0.1", &port, 30, 0, &network) !=
        DUL_NORMAL)
        return COND_DumpConditions(), 1;
    Folder folder{dir};
    for (;;) {
        DUL_AssociationParameters params{};
        DUL_InitParameters(&params);
        params.maxPDU = 16384;
        std::snprintf(params.acceptorClassUID, sizeof params.acceptorClassUID, "%s",
                      SRV_IMPLEMENTATION_CLASS_UID);
        DUL_AssociationHandle association = nullptr;
        if (DUL_ReceiveAssociationRQ(&network, DUL_BLOCKING, &params, &association) == DUL_NORMAL) {
            for (LST_Node* n = params.requestedContexts ? params.requestedContexts->head : nullptr;
                 n != nullptr; n = n->next)
                SRV_AcceptServiceClassIn(reinterpret_cast<DUL_PresentationContext*>(n),
                                         DUL_ROLE_DEFAULT, SRV_STORAGE_SYNTAXES, &params);
            COND_PopCondition(1);
            if (DUL_AcknowledgeAssociationRQ(&association, &params) == DUL_NORMAL)
                serveOne(&association, &params, &folder);
        }
        COND_PopCondition(1);
        if (association != nullptr) DUL_DropAssociation(&association);
        DUL_FreeParameterLists(&params);
    }
}

// Peak resident memory of a running process, in kB.
long peakOf(pid_t pid) {
    std::FILE* in = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    long kb = -1;
    char line[256];
    while (in != nullptr && std::fgets(line, sizeof line, in) != nullptr)
        if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::atol(line + 6);
    if (in != nullptr) std::fclose(in);
    return kb;
}

// ---------------------------------------------------------------------------
// Data and runs

void emptyFolder(const std::string& dir) {
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') std::remove((dir + "/" + e->d_name).c_str());
        closedir(d);
    }
}

// The senders in turn against one storescp, its output emptied before each run.
bool measure(const std::vector<bench::Command>& commands, const std::string& out, int rounds,
             std::vector<std::vector<bench::Run>>* runs) {
    runs->assign(commands.size(), {});
    for (int r = -1; r < rounds; r++)
        for (size_t c = 0; c < commands.size(); c++) {
            emptyFolder(out);
            bench::Run run = bench::timeRun(commands[c].argv, commands[c].out);
            if (run.seconds < 0) {
                std::fprintf(stderr, "bench: %s failed\n", commands[c].name.c_str());
                return false;
            }
            if (r >= 0) (*runs)[c].push_back(run);
        }
    emptyFolder(out);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::string(argv[1]) == "--send")
        return send(std::atoi(argv[2]), std::vector<std::string>(argv + 3, argv + argc));
    if (argc == 4 && std::string(argv[1]) == "--receive")
        return receive(std::atoi(argv[2]), argv[3]);
    if (argc == 4 && std::string(argv[1]) == "--write") {
        for (int n = 1; n <= std::atoi(argv[3]); n++) {
            char name[32];
            std::snprintf(name, sizeof name, "/im%05d.dcm", n);
            if (!bench::writeImage(argv[2] + std::string(name), n)) return 1;
        }
        return 0;
    }

    const char* count = std::getenv("LD_BENCH_FILES");
    int files = count != nullptr && std::atoi(count) > 0 ? std::atoi(count) : 1000;
    int rounds = bench::rounds(5);
    bench::Session session("store");
    const std::string in = session.dir() + "/in", out = session.dir() + "/out";
    ::mkdir(in.c_str(), 0700);
    ::mkdir(out.c_str(), 0700);
    char self[PATH_MAX];
    if (::realpath(argv[0], self) == nullptr) return 1;
    Argv ours{self, "--send", ""};
    std::vector<std::string> names;
    for (int n = 1; n <= files; n++) {
        char name[32];
        std::snprintf(name, sizeof name, "/im%05d.dcm", n);
        if (!bench::writeImage(in + name, n)) {
            std::fprintf(stderr, "bench: cannot write %s%s\n", in.c_str(), name);
            return 1;
        }
        names.push_back(in + name);
    }
    struct stat st {};
    ::stat(names.front().c_str(), &st);
    std::printf("C-STORE of %d instances of %ld KB on one association into storescp, %d rounds\n",
                files, long(st.st_size / 1024), rounds);

    // Three storescp at once: one writes with its own maximum PDU (16 KB),
    // one only receives, one writes and takes PDUs of 128 KB. Each sender
    // faces the same one in turn; the floor is the fastest any sender can be.
    struct Receiver {
        const char* name;
        Argv options;
        int port = 0;
    };
    std::vector<Receiver> receivers{
        {"storescp writing every file", {"-od", out}},
        {"storescp --ignore (the senders' own cost)", {"--ignore"}},
        {"storescp --max-pdu 131072 writing every file", {"-od", out, "--max-pdu", "131072"}},
    };
    for (size_t r = 0; r < receivers.size(); r++) {
        receivers[r].port = ldtest::freePort();
        Argv argv = bench::with({"storescp", "-aet", "STORESCP"}, receivers[r].options);
        argv.push_back(std::to_string(receivers[r].port));
        if (!session.startPeer(argv, receivers[r].port,
                               session.dir() + "/storescp" + std::to_string(r) + ".log"))
            return 1;
    }
    int status = 0;
    for (const Receiver& receiver : receivers) {
        const std::string port = std::to_string(receiver.port);
        Argv mine = ours;
        mine[2] = port;
        mine.insert(mine.end(), names.begin(), names.end());
        std::vector<bench::Command> commands{
            {"ours (SRV_CStoreRequest)", mine},
            {"storescu", {"storescu", "-aec", "STORESCP", "127.0.0.1", port, "+sd", in}},
            {"floor (store_floor)",
             bench::with({LD_BENCH_DIR "/store_floor", "127.0.0.1", port}, names)},
        };
        std::vector<std::vector<bench::Run>> runs;
        std::printf("%s\n", receiver.name);
        if (!measure(commands, out, rounds, &runs)) {
            status = 1;
            continue;
        }
        bench::printTable(commands, runs, files, "us/file", {1, 2});
        std::printf("  storescu / ours: %.2fx (target 2x), by round:",
                    bench::ratio(runs[1], runs[0]));
        for (size_t i = 0; i < runs[0].size(); i++)
            std::printf(" %.2f", runs[1][i].seconds / runs[0][i].seconds);
        std::printf("\n  storescu / floor: %.2fx (the most any sender reaches here), by round:",
                    bench::ratio(runs[1], runs[2]));
        for (size_t i = 0; i < runs[2].size(); i++)
            std::printf(" %.2f", runs[1][i].seconds / runs[2][i].seconds);
        std::printf("\n");
    }

    // Our sender into our receiver: its peak memory with these instances and
    // with a few of 32 MB each, which must be the same.
    std::vector<std::string> large;
    for (int n = 1; n <= 4; n++) {
        std::string name = session.dir() + "/large" + std::to_string(n) + ".dcm";
        if (!bench::writeImage(name, 100000 + n, 4096)) return 1;
        large.push_back(name);
    }
    for (const std::vector<std::string>* set : {&names, &large}) {
        int port = ldtest::freePort();
        pid_t receiver = ldtest::spawnProcess({self, "--receive", std::to_string(port), out},
                                              session.dir(), session.dir() + "/receiver.log");
        if (receiver < 0 || !ldtest::waitForPort(port, receiver, 60)) {
            std::fprintf(stderr, "bench: our receiver did not start\n");
            ldtest::stopProcess(receiver);
            return 1;
        }
        Argv mine = ours;
        mine[2] = std::to_string(port);
        mine.insert(mine.end(), set->begin(), set->end());
        std::vector<bench::Command> commands{{"ours into ours", mine}};
        std::vector<std::vector<bench::Run>> runs;
        ::stat(set->front().c_str(), &st);
        std::printf("our receiver, %zu instances of %ld KB\n", set->size(),
                    long(st.st_size / 1024));
        if (measure(commands, out, rounds, &runs)) {
            bench::printTable(commands, runs, long(set->size()), "us/file", {});
            std::printf("  receiver peak memory: %.1f MB\n", double(peakOf(receiver)) / 1024);
        } else {
            status = 1;
        }
        ldtest::stopProcess(receiver);
    }
    return status;
}
