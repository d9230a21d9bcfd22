/*
 * Prepares an Orthanc server for a benchmark: checks the programs, writes a configuration, starts
 * the server and fills it. The port startOrthanc() returns is the one loadOrthanc() sends to, so 0
 * must be caught in between. The server is a peer of the Session and ends with it, while the
 * storescu loaders are waited for here.
 */
#include "orthanc_peer.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "support/process.h"

namespace bench {

bool haveOrthancPeers(const char* benchmark, const std::vector<const char*>& others) {
    std::vector<const char*> programs{"Orthanc", "storescu"};
    programs.insert(programs.end(), others.begin(), others.end());
    for (const char* p : programs)
        if (!ldtest::haveProgram(p)) {
            std::printf("== %s: skipped, %s is not installed\n", benchmark, p);
            return false;
        }
    return true;
}

const char* orthancBase() {
    struct stat shm {};
    return ::stat("/dev/shm", &shm) == 0 ? "/dev/shm" : "/tmp";
}

// The name and extra go into the JSON unescaped. extra is one or more complete members without a
// trailing comma, which is added here; an empty one adds nothing.
int startOrthanc(Session& session, const std::string& name, const std::string& extra) {
    const std::string& dir = session.dir();
    const int dicom = ldtest::freePort(), http = ldtest::freePort();
    std::ofstream out(dir + "/orthanc.json");
    out << "{\n"
        << "  \"Name\": \"" << name << "\",\n"
        << "  \"StorageDirectory\": \"" << dir << "/storage\",\n"
        << "  \"IndexDirectory\": \"" << dir << "/index\",\n"
        << "  \"DicomAet\": \"ORTHANC\",\n"
        << "  \"DicomPort\": " << dicom << ",\n"
        << "  \"HttpPort\": " << http << ",\n"
        << "  \"RemoteAccessAllowed\": false,\n"
        << "  \"AuthenticationEnabled\": false,\n"
        << "  \"DicomCheckCalledAet\": false,\n"
        << "  \"DicomAlwaysAllowFind\": true,\n"
        << "  \"DicomAlwaysAllowStore\": true,\n"
        << "  \"LimitFindResults\": 0,\n"
        << "  \"LimitFindInstances\": 0,\n"
        << "  \"SaveJobs\": false,\n"
        << "  \"StorageCompression\": false,\n"
        << (extra.empty() ? "" : "  " + extra + ",\n") << "  \"Plugins\": []\n"
        << "}\n";
    out.close();
    // Tested after close(), which flushes the buffer, so that a full disk is noticed too.
    if (!out) {
        std::fprintf(stderr, "bench: cannot write %s/orthanc.json\n", dir.c_str());
        return 0;
    }
    return session.startPeer({"Orthanc", dir + "/orthanc.json"}, dicom, dir + "/orthanc.log")
               ? dicom
               : 0;
}

bool loadOrthanc(Session& session, int port, const std::vector<std::string>& folders) {
    std::vector<pid_t> loaders;
    for (size_t i = 0; i < folders.size(); i++)
        loaders.push_back(ldtest::spawnProcess(
            {"storescu", "-aec", "ORTHANC", "+sd", "127.0.0.1", std::to_string(port), folders[i]},
            "", session.dir() + "/load" + std::to_string(i) + ".log"));
    // Index of the first folder that failed. The test on it comes last in the condition below, so
    // every started loader is still waited for after a failure. If folders 1 and 2 fail, it stays
    // 1 and load1.log is shown.
    int failed = -1;
    for (size_t i = 0; i < loaders.size(); i++)
        if ((loaders[i] <= 0 || ldtest::waitProcess(loaders[i], 600) != 0) && failed < 0)
            failed = int(i);
    if (failed < 0) return true;
    std::fprintf(
        stderr, "bench: storescu could not load Orthanc:\n%s\n",
        ldtest::readFile(session.dir() + "/load" + std::to_string(failed) + ".log").c_str());
    return false;
}

} // namespace bench
