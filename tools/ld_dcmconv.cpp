// ld_dcmconv: rewrites part-10 files in another uncompressed transfer syntax.
//   ld_dcmconv [+ti|+te|+tb] INPUT OUTPUT
//   ld_dcmconv [+ti|+te|+tb] -o FOLDER INPUT...
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cond/condition.h"
#include "dcm/dcm.h"

namespace {

struct Target {
    const char* flag;
    const char* uid;
};

constexpr Target targets[] = {
    {"+ti", "1.2.840.10008.1.2"},
    {"+te", "1.2.840.10008.1.2.1"},
    {"+tb", "1.2.840.10008.1.2.2"},
};

int usage() {
    std::fputs("usage: ld_dcmconv [+ti|+te|+tb] INPUT OUTPUT\n"
               "       ld_dcmconv [+ti|+te|+tb] -o FOLDER INPUT...\n"
               "  +ti  implicit VR little endian (default)\n"
               "  +te  explicit VR little endian\n"
               "  +tb  explicit VR big endian\n",
               stderr);
    return 2;
}

// Does no recoding itself: it replaces the Transfer Syntax UID (0002,0010) in the opened object
// and leaves the encoding to DCM_WriteFile. A failure is reported on stderr with the input's name,
// and false lets the caller go on with other files.
bool convert(const std::string& in, const std::string& out, const char* uid) {
    DCM_Object object = nullptr;
    bool ok = DCM_OpenFile(in.c_str(), DCM_PART10_FILE, &object) == DCM_NORMAL;
    if (ok) {
        DCM_ElementSpec syntax{};
        syntax.tag = DCM_MAKETAG(0x0002, 0x0010);
        syntax.representation = DCM_UI;
        syntax.multiplicity = 1;
        syntax.value = const_cast<char*>(uid);
        // The && keeps the output from being written when the new syntax could not be set.
        ok = DCM_ModifyElement(&object, &syntax, 1, nullptr, 0, nullptr) == DCM_NORMAL &&
             DCM_WriteFile(&object, DCM_PART10_FILE, out.c_str()) == DCM_NORMAL;
    }
    if (object != nullptr) DCM_CloseObject(&object);
    if (!ok) {
        std::fprintf(stderr, "ld_dcmconv: %s: conversion failed\n", in.c_str());
        COND_DumpConditions();
    }
    return ok;
}

// "in/a.dcm" gives "a.dcm"; a name without a slash comes back whole.
std::string baseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

int main(int argc, char** argv) {
    // Implicit little endian unless a flag replaces it; with several flags the last one wins.
    const char* uid = targets[0].uid;
    std::string folder;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        bool matched = false;
        for (const Target& t : targets)
            if (std::strcmp(arg, t.flag) == 0) {
                uid = t.uid;
                matched = true;
            }
        if (matched) continue;
        if (std::strcmp(arg, "-o") == 0) {
            // The increment also consumes the folder, so the loop does not take it for an input.
            // An -o in last place has no folder and ends in usage.
            if (++i == argc) return usage();
            folder = argv[i];
        } else if (arg[0] == '-' || arg[0] == '+') {
            return usage();
        } else {
            files.emplace_back(arg);
        }
    }
    // Without a folder exactly two names are needed, with one at least one name. An empty folder
    // argument counts as no -o.
    if (folder.empty() ? files.size() != 2 : files.empty()) return usage();

    if (folder.empty()) return convert(files[0], files[1], uid) ? 0 : 1;
    int failures = 0;
    // A failed file does not stop the batch: with three inputs and one failure the other two are
    // still tried, and the exit status is 1.
    for (const std::string& in : files)
        if (!convert(in, folder + "/" + baseName(in), uid)) ++failures;
    return failures == 0 ? 0 : 1;
}
