// An Orthanc for one test: its folders under the test's directory, DICOM
// and HTTP on free loopback ports, nothing reachable from outside.
#pragma once

#include <sys/types.h>

#include <string>

namespace ldtest {

struct Orthanc {
    pid_t pid = -1;
    int port = 0;     // DICOM
    int httpPort = 0; // REST
    std::string log;

    // Writes dir/orthanc.json with the settings every test needs (AE title
    // ORTHANC, no called-AE check, no jobs, no plugins) plus extra, more
    // JSON members such as "\"DicomAlwaysAllowFind\": true", and starts it.
    // A free port can be taken before Orthanc binds it, so fresh ports are
    // tried a few times. False when it never listened (see log).
    bool start(const std::string& dir, const std::string& name, const std::string& extra);
    void stop();
};

} // namespace ldtest
