// Shared by the receiver's interop tests: a study of three images and a
// dcmqrscp holding it, whose move destination LOOKUP_DESK is our receiver.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "srv/qr_client.h"
#include "srv/store_data.h"
#include "support/command.h"
#include "support/process.h"

namespace rcvtest {

using namespace srvtest;

// Three CT images of one study, one in each uncompressed syntax, of side x
// side pixels.
inline std::vector<std::string> writeStudy(const std::string& dir, const std::string& prefix,
                                           uint16_t side = 64) {
    std::vector<std::string> files;
    int n = 0;
    for (const char* syntax : {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2"}) {
        ImageSpec spec;
        spec.sopUID = kUIDRoot + prefix + "." + std::to_string(++n);
        spec.syntax = syntax;
        spec.rows = spec.columns = side;
        files.push_back(dir + "/" + spec.sopUID + ".dcm");
        if (!writeImage(files.back(), spec)) return {};
    }
    return files;
}

// Every file below the folder: the kept ones and the hidden (unfinished) ones.
struct Files {
    std::vector<std::string> kept, hidden;
};
inline Files entriesBelow(const std::string& folder) {
    Files f;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file())
            (it->path().filename().string()[0] == '.' ? f.hidden : f.kept)
                .push_back(it->path().string());
    return f;
}

// Where the receiver keeps that study below its folder.
inline std::string studyFolder(const std::string& to) {
    return to + "/P1/" + kUIDRoot + "1";
}

// dcmqrscp (called QRSCP) on the study; LOOKUP_DESK is 127.0.0.1:receiverPort.
struct QRServer {
    Peer peer;
    int receiverPort = ldtest::freePort();
    std::string dir, config;
    std::vector<std::string> files;

    bool prepare(const std::string& prefix, uint16_t side = 64) {
        dir = ldtest::makeTempDir("receiver-qrscp");
        std::string storage = dir + "/QRSCP";
        ::mkdir(storage.c_str(), 0700);
        files = writeStudy(storage, prefix, side);
        std::vector<std::string> index{"dcmqridx", storage};
        index.insert(index.end(), files.begin(), files.end());
        if (files.empty() || ldtest::runCommand(index).exitCode != 0) return false;
        config = dir + "/dcmqrscp.cfg";
        std::ofstream(config) << "NetworkTCPPort = " << peer.port << "\n"
                              << "MaxPDUSize = 16384\nMaxAssociations = 16\n"
                              << "HostTable BEGIN\n"
                              << "desk = (LOOKUP_DESK, localhost, " << receiverPort << ")\n"
                              << "HostTable END\nVendorTable BEGIN\nVendorTable END\n"
                              << "AETable BEGIN\nQRSCP " << storage
                              << " RW (100, 1024mb) ANY\nAETable END\n";
        return true;
    }
    // get false: C-GET turned off, so a retrieve must move.
    bool start(bool get) {
        std::vector<std::string> argv{"dcmqrscp", "-c", config};
        if (!get) argv.push_back("--disable-get");
        return peer.start(argv, dir, "dcmqrscp");
    }
    ~QRServer() { peer.stop(); }
};

} // namespace rcvtest
