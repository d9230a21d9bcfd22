// Where a received instance is kept: <folder>/<patient>/<study>/<instance>.dcm,
// with every name made from a value the sender chose reduced to one safe
// file name, and nothing ever written over.
#pragma once

#include <string>
#include <string_view>

namespace receiver {

// A UID as a file name: the value without its padding when it is 1 to 64
// digits and dots, in non-empty components (so no leading or trailing dot
// and no ".."); otherwise empty.
std::string uidName(std::string_view uid);

// A Patient ID as a folder name: the value without its padding, each byte
// outside letters, digits, "-", "_" and "." percent-encoded ("A/B" is
// "A%2FB"), and a leading "." or "-" too; so two IDs never share a folder,
// and no name is "..", hidden or an option. An empty ID is "unknown".
std::string patientFolderName(std::string_view patientID);

// What became of a file handed to placeInstance.
struct Placement {
    enum class Kind {
        stored,    // moved to path
        duplicate, // path already held the same bytes; the file was removed
        failed,    // error says why; the file was left where it was
    };
    Kind kind = Kind::failed;
    std::string path;
    int error = 0;     // errno of a failure
    std::string doing; // what failed: "creating the folder P/S", ...
};

// Moves file (on the same file system as folder) to
// folder/patient/study/instance.dcm, creating the two folders (mode 0700).
// A name that is taken is never replaced: the same bytes count as a
// duplicate, other bytes go beside it as instance-2.dcm, -3, ... The names
// must come from uidName / patientFolderName; folders on the way that are
// symbolic links are refused.
Placement placeInstance(const std::string& folder, const char* file, const std::string& patient,
                        const std::string& study, const std::string& instance);

} // namespace receiver
