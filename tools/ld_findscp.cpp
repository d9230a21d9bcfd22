// ld_findscp: a small C-FIND and C-ECHO acceptor over the part-10 files of
// one folder, serving associations until it is stopped.
// The benchmarks time DCMTK's findscu against it and against dcmqrscp.
//   ld_findscp [--address ADDR] PORT FOLDER
// It listens on ADDR (an IPv4 or IPv6 address or a host name), 127.0.0.1
// unless told otherwise.
// Patient and study levels under the Patient and Study Root models; a key
// matches when it is empty, equal, a pattern with * and ?, a range of
// dates or times (a-b), or a list of UIDs (a\b). Matching is case-sensitive.
#include <dirent.h>
#include <signal.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "apps/common/acceptor.h"
#include "apps/common/match.h"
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

// The studies of the folder as a C-FIND provider: patient and study levels.
class FolderProvider : public ldpeer::Provider {
  public:
    explicit FolderProvider(std::vector<Record> studies) : studies_(std::move(studies)) {}

    ldpeer::FindAnswer find(const ldpeer::Caller&, const char*, const std::string& level,
                            DCM_Object* query) override {
        ldpeer::FindAnswer answer;
        const bool patients = level == "PATIENT";
        if (!patients && level != "STUDY") {
            answer.status = MSG_DIMSE_UNABLE_TO_PROCESS; // a level without data here
            answer.errorComment = "Query/Retrieve Level " + level + " is not served";
            return answer;
        }
        const std::vector<ldpeer::QueryKey> keys = ldpeer::queryKeys(query);
        std::map<std::string, bool> seen;
        for (const Record& r : studies_) {
            bool all = true;
            for (const ldpeer::QueryKey& k : keys) {
                if (patients && !patientLevel(k.tag)) continue;
                auto at = r.find(k.tag);
                all = all && ldpeer::keyMatches(k.vr, k.value, at == r.end() ? "" : at->second);
            }
            if (!all) continue;
            if (patients) {
                auto id = r.find(kPatientID);
                if (seen[id == r.end() ? std::string() : id->second]) continue;
                seen[id == r.end() ? std::string() : id->second] = true;
            }
            ldpeer::Attributes match;
            for (const ldpeer::QueryKey& k : keys) {
                auto at = r.find(k.tag);
                match.emplace_back(k.tag, at == r.end() ? std::string() : at->second);
            }
            answer.matches.push_back(std::move(match));
        }
        return answer;
    }

  private:
    const std::vector<Record> studies_;
};

} // namespace

int main(int argc, char** argv) {
    std::string address = "127.0.0.1";
    std::vector<const char*> positional;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--address" && i + 1 < argc && argv[i + 1][0] != '\0')
            address = argv[++i];
        else
            positional.push_back(argv[i]);
    }
    long port = positional.size() == 2 ? ldtool::number(positional[0], 65535) : -1;
    if (port < 0) {
        std::fputs("usage: ld_findscp [--address ADDR] PORT FOLDER\n", stderr);
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<Record> studies = load(positional[1]);
    if (studies.empty()) {
        std::fprintf(stderr, "ld_findscp: no readable part-10 files in %s\n", positional[1]);
        return 1;
    }
    FolderProvider provider(std::move(studies));
    ldpeer::AcceptPolicy policy;
    policy.classes = {ldpeer::kVerification, ldpeer::kPatientRootFind, ldpeer::kStudyRootFind};
    policy.implementationVersion = "LDFINDSCP";
    ldpeer::AcceptorOptions options;
    options.address = address;
    options.port = int(port);
    options.verbose = false;
    ldpeer::Acceptor acceptor(provider, policy, options);
    if (!acceptor.listen()) {
        std::fprintf(stderr, "ld_findscp: cannot listen on %s port %ld:\n", address.c_str(), port);
        COND_DumpConditions();
        return 1;
    }
    acceptor.run();
    return 0;
}
