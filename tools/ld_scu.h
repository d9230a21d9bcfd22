// Shared pieces of the small network tools (ld_findscu, ld_echoscu,
// ld_findscp): query keys by name, argument reading and per-call timings.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apps/common/dataset.h"
#include "apps/common/requestor.h"

namespace ldtool {

struct KeyName {
    const char* name;
    DCM_Tag tag;
};

// The query keys the tools know by name; any other as gggg,eeee.
inline constexpr KeyName kKeyNames[] = {
    {"SpecificCharacterSet", DCM_MAKETAG(0x0008, 0x0005)},
    {"StudyDate", DCM_MAKETAG(0x0008, 0x0020)},
    {"StudyTime", DCM_MAKETAG(0x0008, 0x0030)},
    {"AccessionNumber", DCM_MAKETAG(0x0008, 0x0050)},
    {"QueryRetrieveLevel", DCM_MAKETAG(0x0008, 0x0052)},
    {"Modality", DCM_MAKETAG(0x0008, 0x0060)},
    {"StudyDescription", DCM_MAKETAG(0x0008, 0x1030)},
    {"PatientName", DCM_MAKETAG(0x0010, 0x0010)},
    {"PatientID", DCM_MAKETAG(0x0010, 0x0020)},
    {"PatientBirthDate", DCM_MAKETAG(0x0010, 0x0030)},
    {"PatientSex", DCM_MAKETAG(0x0010, 0x0040)},
    {"StudyInstanceUID", DCM_MAKETAG(0x0020, 0x000D)},
    {"SeriesInstanceUID", DCM_MAKETAG(0x0020, 0x000E)},
    {"StudyID", DCM_MAKETAG(0x0020, 0x0010)},
    {"SeriesNumber", DCM_MAKETAG(0x0020, 0x0011)},
};

// "Name" or "gggg,eeee" to a tag; false when it is neither.
inline bool tagOf(const std::string& name, DCM_Tag* tag) {
    for (const KeyName& k : kKeyNames)
        if (name == k.name) {
            *tag = k.tag;
            return true;
        }
    unsigned group = 0, element = 0;
    char end = 0;
    if (std::sscanf(name.c_str(), "%4x,%4x%c", &group, &element, &end) == 2 && name.size() == 9) {
        *tag = DCM_MAKETAG(uint16_t(group), uint16_t(element));
        return true;
    }
    return false;
}

// "-k Name=value" (or "-k Name" for an empty key) into the identifier.
inline bool addKey(DCM_Object* object, const std::string& key) {
    size_t eq = key.find('=');
    DCM_Tag tag = 0;
    if (!tagOf(key.substr(0, eq), &tag)) return false;
    return ldpeer::setText(object, tag,
                           eq == std::string::npos ? std::string() : key.substr(eq + 1));
}

// A whole positive number no larger than limit, or -1.
inline long number(const char* text, long limit) {
    char* end = nullptr;
    long n = std::strtol(text, &end, 10);
    return (end == text || *end != '\0' || n < 1 || n > limit) ? -1 : n;
}

// Wall times of repeated calls, summed up as min / median / max.
class Timings {
  public:
    using Clock = std::chrono::steady_clock;
    void start() { begin_ = Clock::now(); }
    void stop() {
        seconds_.push_back(std::chrono::duration<double>(Clock::now() - begin_).count());
    }
    void print(const char* what) {
        if (seconds_.empty()) return;
        std::sort(seconds_.begin(), seconds_.end());
        std::printf("%s: %zu runs, min %.1f us, median %.1f us, max %.1f us\n", what,
                    seconds_.size(), seconds_.front() * 1e6, seconds_[seconds_.size() / 2] * 1e6,
                    seconds_.back() * 1e6);
    }

  private:
    Clock::time_point begin_;
    std::vector<double> seconds_;
};

} // namespace ldtool
