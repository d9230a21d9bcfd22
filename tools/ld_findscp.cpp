// ld_findscp: a small C-FIND and C-ECHO acceptor over the part-10 files of
// one folder, serving one association after another until it is stopped.
// The benchmarks time DCMTK's findscu against it and against dcmqrscp.
//   ld_findscp PORT FOLDER
// Patient and study levels under the Patient and Study Root models; a key
// matches when it is empty, equal, a pattern with * and ?, a range of
// dates or times (a-b), or a list of UIDs (a\b). Matching is case-sensitive.
#include <dirent.h>
#include <signal.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tools/ld_scu.h"

namespace {

using Record = std::map<DCM_Tag, std::string>;

constexpr DCM_Tag kPatientID = DCM_MAKETAG(0x0010, 0x0020);
constexpr DCM_Tag kStudyUID = DCM_MAKETAG(0x0020, 0x000D);

// What a study record holds; the patient level is the 0010 group.
constexpr DCM_Tag kStored[] = {
    DCM_MAKETAG(0x0008, 0x0020), DCM_MAKETAG(0x0008, 0x0030), DCM_MAKETAG(0x0008, 0x0050),
    DCM_MAKETAG(0x0008, 0x1030), DCM_MAKETAG(0x0010, 0x0010), kPatientID,
    DCM_MAKETAG(0x0010, 0x0030), DCM_MAKETAG(0x0010, 0x0040), kStudyUID,
    DCM_MAKETAG(0x0020, 0x0010),
};

bool patientLevel(DCM_Tag tag) {
    return DCM_TAG_GROUP(tag) == 0x0010;
}

// One record per study of the folder's files.
std::vector<Record> load(const std::string& folder) {
    std::vector<Record> studies;
    std::map<std::string, bool> seen;
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) return studies;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        DCM_Object object = nullptr;
        std::string path = folder + "/" + e->d_name;
        if (DCM_OpenFile(path.c_str(), DCM_PART10_FILE, &object) != DCM_NORMAL) {
            COND_PopCondition(1);
            continue;
        }
        Record r;
        for (DCM_Tag tag : kStored)
            if (char* value = DCM_GetValueText(&object, tag)) {
                r[tag] = value;
                std::free(value);
            }
        COND_PopCondition(1);
        DCM_CloseObject(&object);
        if (!seen[r[kStudyUID]]) studies.push_back(r);
        seen[r[kStudyUID]] = true;
    }
    closedir(d);
    return studies;
}

// * and ? patterns, backtracking only to the last star: linear in practice
// and never exponential, whatever a peer sends.
bool wildcard(const char* p, const char* v) {
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*v != '\0') {
        if (*p == '*') {
            star = p++;
            resume = v;
        } else if (*p != '\0' && (*p == '?' || *p == *v)) {
            p++;
            v++;
        } else if (star != nullptr) {
            p = star + 1;
            v = ++resume;
        } else {
            return false;
        }
    }
    while (*p == '*')
        p++;
    return *p == '\0';
}

bool matches(DCM_Tag tag, const std::string& key, const std::string& value) {
    if (key.empty()) return true;
    if (key.find_first_of("*?") != std::string::npos) return wildcard(key.c_str(), value.c_str());
    DCM_ElementSpec e{tag, DCM_UK, "", 1, 0, nullptr};
    DCM_LookupElement(&e);
    size_t dash = key.find('-');
    if ((e.representation == DCM_DA || e.representation == DCM_TM) && dash != std::string::npos) {
        std::string from = key.substr(0, dash), to = key.substr(dash + 1);
        return !value.empty() && value >= from && (to.empty() || value <= to);
    }
    if (e.representation == DCM_UI) {
        size_t at = 0;
        for (;;) {
            size_t end = key.find('\\', at);
            if (key.compare(at, end == std::string::npos ? end : end - at, value) == 0) return true;
            if (end == std::string::npos) return false;
            at = end + 1;
        }
    }
    return key == value;
}

struct Exchange {
    std::vector<std::pair<DCM_Tag, std::string>> keys; // of the request, level left out
    std::vector<const Record*> found;
    const std::vector<Record>* studies;
};

CONDITION collectKey(const DCM_ElementSpec* e, void* ctx) {
    if (e->tag != ldtool::kLevelTag)
        static_cast<Exchange*>(ctx)->keys.push_back({e->tag, std::string()});
    return DCM_NORMAL;
}

// Fills found from the request; false when the level is not served.
bool search(MSG_CFindRq* rq, const std::string& level, Exchange* x) {
    bool patients = level == "PATIENT";
    if (!patients && level != "STUDY") return false;
    DCM_ScanParseObject(&rq->identifier, nullptr, 0, nullptr, 0, collectKey, x);
    for (auto& [tag, value] : x->keys)
        if (char* text = DCM_GetValueText(&rq->identifier, tag)) {
            value = text;
            std::free(text);
        }
    COND_PopCondition(1);
    std::map<std::string, bool> seen;
    for (const Record& r : *x->studies) {
        bool all = true;
        for (const auto& [tag, key] : x->keys) {
            if (patients && !patientLevel(tag)) continue;
            auto at = r.find(tag);
            if (at == r.end() ? !key.empty() : !matches(tag, key, at->second)) all = false;
        }
        if (!all) continue;
        if (patients) {
            auto id = r.find(kPatientID);
            std::string pid = id == r.end() ? std::string() : id->second;
            if (seen[pid]) continue;
            seen[pid] = true;
        }
        x->found.push_back(&r);
    }
    return true;
}

CONDITION answer(MSG_CFindRq* rq, MSG_CFindRsp* rsp, int count, const char*, const char* level,
                 void* ctx) {
    auto* x = static_cast<Exchange*>(ctx);
    if (count == 0) return SRV_NORMAL; // cancelled: the layer sends the final status
    if (count == 1 && !search(rq, level, x)) {
        rsp->status = 0xC000; // unable to process: a level without data here
        return SRV_NORMAL;
    }
    if (size_t(count) > x->found.size()) {
        rsp->status = 0x0000;
        return SRV_NORMAL;
    }
    const Record& r = *x->found[size_t(count) - 1];
    for (const auto& [tag, key] : x->keys) {
        if (count > 1) DCM_RemoveElement(&rsp->identifier, tag);
        auto at = r.find(tag);
        ldtool::addText(&rsp->identifier, tag, at == r.end() ? std::string() : at->second);
    }
    COND_PopCondition(1);
    rsp->status = 0xFF00;
    rsp->dataSetType = MSG_DATASET_PRESENT;
    return SRV_NORMAL;
}

DUL_PresentationContext* contextByID(DUL_AssociationParameters* p, uint8_t id) {
    if (p->acceptedContexts == nullptr) return nullptr;
    for (auto* c = static_cast<DUL_PresentationContext*>(LST_Head(&p->acceptedContexts));
         c != nullptr; c = static_cast<DUL_PresentationContext*>(LST_Next(&p->acceptedContexts)))
        if (c->contextID == id) return c;
    return nullptr;
}

bool answerEcho(DUL_AssociationHandle* a, DUL_PresentationContext* ctx, MSG_CEchoRq* rq) {
    MSG_CEchoRsp rsp{};
    rsp.type = MSG_TYPE_C_ECHO_RSP;
    rsp.conditionalFields = MSG_K_C_ECHORSP_CLASSUID;
    rsp.messageIDRespondedTo = rq->messageID;
    rsp.dataSetType = MSG_DATASET_NONE;
    rsp.status = 0x0000;
    std::snprintf(rsp.classUID, sizeof rsp.classUID, "%s", rq->classUID);
    DCM_Object command = nullptr;
    if (MSG_BuildCommand(&rsp, &command) != MSG_NORMAL) return false;
    bool ok = SRV_SendCommand(a, ctx, &command) == SRV_NORMAL;
    DCM_CloseObject(&command);
    return ok;
}

// Commands on one accepted association until the peer releases it.
void serve(DUL_AssociationHandle* a, DUL_AssociationParameters* params,
           const std::vector<Record>& studies) {
    for (;;) {
        uint8_t id = 0;
        MSG_Type type = MSG_TYPE_ANY;
        void* message = nullptr;
        CONDITION cond =
            SRV_ReceiveCommand(a, params, DUL_BLOCKING, 0, &id, nullptr, &type, &message);
        if (cond == SRV_PEER_REQUESTED_RELEASE) {
            DUL_AcknowledgeRelease(a);
            return;
        }
        if (cond != SRV_NORMAL) break;
        DUL_PresentationContext* ctx = contextByID(params, id);
        bool ok = ctx != nullptr;
        if (ok && type == MSG_TYPE_C_ECHO_RQ) {
            ok = answerEcho(a, ctx, static_cast<MSG_CEchoRq*>(message));
            MSG_Free(&message);
        } else if (ok && type == MSG_TYPE_C_FIND_RQ) {
            auto* rq = static_cast<MSG_CFindRq*>(message);
            MSG_CFindRsp rsp{};
            rsp.type = MSG_TYPE_C_FIND_RSP;
            Exchange x{{}, {}, &studies};
            CONDITION found = SRV_CFindResponse(a, ctx, &rq, &rsp, answer, &x, "");
            ok = found == SRV_NORMAL || found == SRV_OPERATION_CANCELLED;
        } else {
            MSG_Free(&message);
            ok = false;
        }
        if (!ok) break;
    }
    COND_DumpConditions();
    DUL_AbortAssociation(a);
}

} // namespace

int main(int argc, char** argv) {
    long port = argc == 3 ? ldtool::number(argv[1], 65535) : -1;
    if (port < 0) {
        std::fputs("usage: ld_findscp PORT FOLDER\n", stderr);
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    const std::vector<Record> studies = load(argv[2]);
    if (studies.empty()) {
        std::fprintf(stderr, "ld_findscp: no readable part-10 files in %s\n", argv[2]);
        return 1;
    }
    int listenPort = int(port);
    DUL_NetworkHandle network = nullptr;
    if (DUL_OpenNetwork(DUL_NETWORK_TCP, DUL_AEACCEPTOR, &listenPort, 30, 0, &network) !=
        DUL_NORMAL) {
        COND_DumpConditions();
        return 1;
    }
    for (;;) {
        DUL_AssociationParameters params;
        DUL_InitParameters(&params);
        std::snprintf(params.acceptorClassUID, sizeof params.acceptorClassUID, "%s",
                      "1.2.826.0.1.3680043.10.1021");
        std::snprintf(params.acceptorVersion, sizeof params.acceptorVersion, "LDFINDSCP");
        DUL_AssociationHandle a = nullptr;
        if (DUL_ReceiveAssociationRQ(&network, DUL_BLOCKING, &params, &a) == DUL_NORMAL) {
            if (params.requestedContexts != nullptr)
                for (auto* c =
                         static_cast<DUL_PresentationContext*>(LST_Head(&params.requestedContexts));
                     c != nullptr;
                     c = static_cast<DUL_PresentationContext*>(LST_Next(&params.requestedContexts)))
                    SRV_AcceptServiceClass(c, DUL_ROLE_DEFAULT, &params);
            COND_PopCondition(1); // a refused context is answered, not an error
            if (DUL_AcknowledgeAssociationRQ(&a, &params) == DUL_NORMAL)
                serve(&a, &params, studies);
            else
                COND_DumpConditions();
        } else {
            COND_DumpConditions();
        }
        if (a != nullptr) DUL_DropAssociation(&a);
        DUL_FreeParameterLists(&params);
        COND_PopCondition(1);
    }
}
