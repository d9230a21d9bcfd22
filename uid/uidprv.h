// The site record of the UID file, shared by the modules of the facility.
#pragma once

#include <cstdint>

#include "uid/uid.h"

namespace uid_prv {

// Keyword order of the file and of the counters in the record.
enum SiteField {
    SITE_PATIENT,
    SITE_VISIT,
    SITE_STUDY,
    SITE_SERIES,
    SITE_IMAGE,
    SITE_RESULTS,
    SITE_INTERPRETATION,
    SITE_PRINTER,
    SITE_DEVICE,
    SITE_SERIAL,
    SITE_STUDYCOMPONENT,
    SITE_STORAGECOMMITTRANSACTION,
    SITE_FIELDS
};

inline constexpr const char* siteKeywords[SITE_FIELDS] = {
    "PATIENT",        "VISIT",   "STUDY",  "SERIES", "IMAGE",          "RESULTS",
    "INTERPRETATION", "PRINTER", "DEVICE", "SERIAL", "STUDYCOMPONENT", "STORAGECOMMITTRANSACTION"};

inline constexpr size_t ROOT_MAX = 64;

struct Site {
    int32_t fields[SITE_FIELDS];
    char root[ROOT_MAX + 1];
};

// UIDFILE's value, fixed at its first successful use in the process.
CONDITION uidFilePath(const char** path);
CONDITION readUIDFile(Site* site);
CONDITION writeUIDFile(const Site* site);

} // namespace uid_prv
