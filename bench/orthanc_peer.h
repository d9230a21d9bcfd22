// Orthanc as the server of the benchmarks that ask it: started in the
// session, so that it goes with it, and loaded by storescu from folders of
// part-10 files, one storescu per folder at once.
#pragma once

#include <string>
#include <vector>

#include "harness.h"

namespace bench {

// Whether Orthanc, storescu and the other programs are installed; when one
// is not, says that the benchmark is skipped.
bool haveOrthancPeers(const char* benchmark, const std::vector<const char*>& others);

// Where an Orthanc session's folder goes. Orthanc syncs its index for every
// instance it stores: on a memory file system a load takes seconds, not
// minutes.
const char* orthancBase();

// Starts Orthanc in the session's folder: AE title ORTHANC on a free port,
// reachable from this machine only, no called-AE check, C-FIND and C-STORE
// from any caller, no limit on the matches, no jobs, compression or
// plugins; extra adds JSON members. Its DICOM port, or 0 (told on stderr).
int startOrthanc(Session& session, const std::string& name, const std::string& extra = "");

// storescu sending every folder into it at once; false, with the log of
// one that failed on stderr.
bool loadOrthanc(Session& session, int port, const std::vector<std::string>& folders);

} // namespace bench
