// A received instance as the client's receiver keeps it: the instance UID
// of the command and the data set bytes are the sender's; our meta header
// goes before them, the file is decoded as the service layer decodes it,
// and the receiver names and places it. Whatever the sender chose, the
// file ends up below the folder or not at all.
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "apps/lookup_desk/receiver/receiver.h"
#include "apps/lookup_desk/receiver/store_path.h"
#include "srv/store.h"

namespace {

constexpr size_t maxInput = 65536;
char root[] = "/tmp/fuzz_receiver_XXXXXX";
std::string folder;
bool ready = false;

const char* const syntaxes[] = {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2",
                                "1.2.840.10008.1.2.4.50"};

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    return ::remove(path);
}

void setUp() {
    if (mkdtemp(root) == nullptr) abort();
    atexit([] { nftw(root, removeEntry, 16, FTW_DEPTH | FTW_PHYS); });
    folder = std::string(root) + "/store";
    std::string error;
    if (!receiver::makeFolder(folder, &error)) abort();
    ready = true;
}

// Everything below the folder goes, so that each input starts from nothing.
void emptyFolder() {
    nftw(folder.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    std::string error;
    if (!receiver::makeFolder(folder, &error)) abort();
}

} // namespace

// Input: flags (syntax), the length of the instance UID, its bytes, then the
// data set.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!ready) setUp();
    if (size < 2 || size > maxInput) return 0;
    const char* syntax = syntaxes[data[0] % 4];
    size_t uidLength = data[1];
    if (uidLength > size - 2) return 0;
    std::string instance(reinterpret_cast<const char*>(data + 2), uidLength);
    const uint8_t* dataSet = data + 2 + uidLength;
    const size_t dataSetSize = size - 2 - uidLength;

    MSG_CStoreRq rq{};
    rq.type = MSG_TYPE_C_STORE_RQ;
    std::snprintf(rq.classUID, sizeof rq.classUID, "%s", "1.2.840.10008.5.1.4.1.1.2");
    std::memcpy(rq.instanceUID, instance.data(),
                std::min(instance.size(), sizeof rq.instanceUID - 1));
    const std::string incoming = folder + "/.incoming.fuzz";
    {
        std::vector<uint8_t> meta = SRVPRV_MetaHeader(rq.classUID, rq.instanceUID, syntax);
        FILE* f = std::fopen(incoming.c_str(), "wb");
        if (f == nullptr) abort();
        std::fwrite(meta.data(), 1, meta.size(), f);
        std::fwrite(dataSet, 1, dataSetSize, f);
        std::fclose(f);
    }
    DCM_Object object = nullptr;
    if (DCM_OpenFile(incoming.c_str(), DCM_PART10_FILE | DCM_LITTLE_EXPLICIT | DCM_ACCEPT_STREAM_VR,
                     &object) == DCM_NORMAL) {
        std::string name = incoming;
        rq.fileName = name.data();
        rq.dataSet = object;
        MSG_CStoreRsp rsp{};
        rsp.type = MSG_TYPE_C_STORE_RSP;
        receiver::Stored s = receiver::storeInstance(folder, &rq, &rsp);
        if (s.kind == receiver::Stored::Kind::refused) {
            // Refused: the file stays the caller's, and the status says why.
            if (rq.fileName == nullptr || rsp.status == MSG_DIMSE_SUCCESS) abort();
        } else {
            // Kept below the folder, two levels down, by the names the
            // receiver allows.
            if (rq.fileName != nullptr || s.path.rfind(folder + "/", 0) != 0) abort();
            // Three names (patient, study, instance), none empty or hidden,
            // so none is "." or "..".
            const std::string rest = s.path.substr(folder.size() + 1);
            size_t names = 0;
            for (size_t at = 0; at <= rest.size(); names++) {
                size_t end = std::min(rest.find('/', at), rest.size());
                if (end == at || rest[at] == '.') abort();
                at = end + 1;
            }
            if (names != 3 || ::access(s.path.c_str(), F_OK) != 0) abort();
        }
        DCM_CloseObject(&object);
    } else if (object != nullptr) {
        DCM_CloseObject(&object);
    }
    ::unlink(incoming.c_str());
    COND_PopCondition(1);
    emptyFolder();
    return 0;
}
