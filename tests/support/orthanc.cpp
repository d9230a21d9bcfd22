/*
 * Configures, starts and stops an Orthanc process for a test. start() makes up to three attempts,
 * each with new ports and a rewritten configuration, and waits up to 60 seconds for the DICOM port
 * to accept a connection.
 */
#include "support/orthanc.h"

#include <fstream>

#include "support/process.h"

namespace ldtest {

bool Orthanc::start(const std::string& dir, const std::string& name, const std::string& extra) {
    log = dir + "/orthanc.log";
    std::string more;
    // The comma comes with the text, because an empty extra would otherwise leave a trailing
    // comma, which JSON does not allow.
    if (!extra.empty()) more.append(", ").append(extra);
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Ends the process of a failed attempt, or of an earlier start(), before pid is
        // overwritten.
        stop();
        port = freePort();
        httpPort = freePort();
        std::ofstream(dir + "/orthanc.json")
            << "{\"Name\": \"" << name << "\", \"StorageDirectory\": \"" << dir << "/storage\", "
            << "\"IndexDirectory\": \"" << dir << "/index\", \"DicomAet\": \"ORTHANC\", "
            << "\"DicomPort\": " << port << ", \"HttpPort\": " << httpPort
            << ", \"RemoteAccessAllowed\": false, \"AuthenticationEnabled\": false, "
            << "\"DicomCheckCalledAet\": false, \"SaveJobs\": false, \"Plugins\": []" << more
            << "}\n";
        pid = spawnProcess({"Orthanc", dir + "/orthanc.json"}, dir, log);
        if (pid > 0 && waitForPort(port, pid, 60)) return true;
    }
    stop();
    return false;
}

void Orthanc::stop() {
    if (pid > 0) stopProcess(pid);
    pid = -1;
}

} // namespace ldtest
