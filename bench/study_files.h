// Part-10 files of made-up patients, studies and images, written with our
// encoder, for the servers the benchmarks load and the senders they time.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "dcm/dcm.h"
#include "srv/srv.h"

namespace bench {

// The spec starts with the tag alone and a placeholder VR, and DCM_LookupElement runs on it before
// the element is added. The length is the string's own byte count, with no terminator counted.
// Suits text elements only; binary ones such as the US values in writeImage build their specs
// directly.
inline void addText(DCM_Object* object, DCM_Tag tag, const std::string& value) {
    DCM_ElementSpec e{tag, DCM_UK, "", 1, uint32_t(value.size()), const_cast<char*>(value.data())};
    DCM_LookupElement(&e);
    DCM_AddElement(object, &e);
}

// Pads to at least four digits, so 7 gives PID0007 and 12345 gives PID12345. writeStudy stores
// this as (0010,0020), so a query meant to match its files has to spell the ID the same way.
inline std::string patientID(int p) {
    char id[16];
    std::snprintf(id, sizeof id, "PID%04d", p);
    return id;
}

using Texts = std::vector<std::pair<DCM_Tag, std::string>>;

// A part-10 file of one instance: the meta header (version, class,
// instance, syntax, implementation class UID), the class and instance again
// in the data set, the texts, then what more adds (may be empty). In
// explicit or implicit VR little endian.
inline bool writePart10(const std::string& file, const std::string& sopClass,
                        const std::string& sopUID, const std::string& implementation,
                        bool explicitVR, const Texts& texts,
                        const std::function<void(DCM_Object*)>& more = nullptr) {
    DCM_Object o = nullptr;
    DCM_CreateObject(&o, 0);
    // Two binary bytes, 0 then 1, so the length is given as 2 outright. A std::string made from
    // this literal would stop at the leading NUL and come out empty, which rules out addText here.
    DCM_ElementSpec version{DCM_MAKETAG(0x0002, 0x0001), DCM_OB, "", 1, 2,
                            const_cast<char*>("\0\1")};
    DCM_AddElement(&o, &version);
    // This UID announces the encoding of the data set, and the write option below picks that
    // encoding. Both follow explicitVR and must keep agreeing, or readers would decode the file
    // with the wrong VR rules.
    const std::string syntax = explicitVR ? "1.2.840.10008.1.2.1" : "1.2.840.10008.1.2";
    for (const auto& [tag, value] : Texts{{DCM_MAKETAG(0x0002, 0x0002), sopClass},
                                          {DCM_MAKETAG(0x0002, 0x0003), sopUID},
                                          {DCM_MAKETAG(0x0002, 0x0010), syntax},
                                          {DCM_MAKETAG(0x0002, 0x0012), implementation},
                                          {DCM_MAKETAG(0x0008, 0x0016), sopClass},
                                          {DCM_MAKETAG(0x0008, 0x0018), sopUID}})
        addText(&o, tag, value);
    for (const auto& [tag, value] : texts)
        addText(&o, tag, value);
    // Runs after all texts are in and before the write. The test matters because calling an empty
    // std::function throws.
    if (more) more(&o);
    const bool ok =
        DCM_WriteFile(&o,
                      DCM_PART10_FILE | (explicitVR ? DCM_LITTLE_EXPLICIT : DCM_LITTLE_IMPLICIT),
                      file.c_str()) == DCM_NORMAL;
    // The outcome is kept in ok first so that the object is released after a failed write too.
    DCM_CloseObject(&o);
    return ok;
}

// One CT instance: study `study` of patient `patient`, the n-th study overall.
inline bool writeStudy(const std::string& file, int patient, int study, int n) {
    const std::string root = "1.2.826.0.1.3680043.10.1021.9";
    // The UIDs nest under n: n = 8 gives study root.8, series root.8.1 and instance root.8.1.1.
    // Two calls with the same n would therefore describe the same instance, whatever patient and
    // study say.
    const std::string studyUID = root + "." + std::to_string(n);
    char name[48], birth[32], date[32];
    std::snprintf(name, sizeof name, "NAME%03d^GIVEN%d", patient, patient % 7);
    // The remainders keep the date valid for any patient from 0 up: years 1930 to 1989, months 1
    // to 12, days 1 to 28, which every month has. Patient 65 gives 19350610.
    std::snprintf(birth, sizeof birth, "19%02d%02d%02d", 30 + patient % 60, 1 + patient % 12,
                  1 + patient % 28);
    // The year comes from study, month and day from n: study 2 with n = 30 gives 20120703. A study
    // from 0 to 89 keeps the date at eight digits.
    std::snprintf(date, sizeof date, "20%02d%02d%02d", 10 + study, 1 + n % 12, 1 + n % 28);
    return writePart10(file, "1.2.840.10008.5.1.4.1.1.2", studyUID + ".1.1", root, false,
                       {{DCM_MAKETAG(0x0008, 0x0020), date},
                        {DCM_MAKETAG(0x0008, 0x0030), "101500"},
                        {DCM_MAKETAG(0x0008, 0x0050), "ACC" + std::to_string(n)},
                        {DCM_MAKETAG(0x0008, 0x0060), "CT"},
                        {DCM_MAKETAG(0x0008, 0x1030), "BENCH STUDY " + std::to_string(study)},
                        {DCM_MAKETAG(0x0010, 0x0010), name},
                        {DCM_MAKETAG(0x0010, 0x0020), patientID(patient)},
                        {DCM_MAKETAG(0x0010, 0x0030), birth},
                        {DCM_MAKETAG(0x0010, 0x0040), patient % 2 ? "F" : "M"},
                        {DCM_MAKETAG(0x0020, 0x000D), studyUID},
                        {DCM_MAKETAG(0x0020, 0x000E), studyUID + ".1"},
                        {DCM_MAKETAG(0x0020, 0x0010), std::to_string(study)},
                        {DCM_MAKETAG(0x0020, 0x0011), "1"},
                        {DCM_MAKETAG(0x0020, 0x0013), "1"}});
}

// One CT instance of the study kImageStudy, explicit VR little endian, of
// side x side 16-bit pixels (512: 512 KB).
constexpr const char* kImageStudy = "1.2.826.0.1.3680043.10.1021.9.77.1";

// n sets the instance UID, the instance number and the pixel pattern, while study and series stay
// the same, so calls with different n add images to one series.
inline bool writeImage(const std::string& file, int n, uint16_t side = 512) {
    const std::string study = kImageStudy;
    // Handed to writePart10 as its last argument, which calls it once the texts below have been
    // added.
    auto pixels = [n, side](DCM_Object* o) {
        // US elements take binary 16-bit values by pointer, hence a named variable for each. The
        // high bit is 15 because the 16 stored bits count from 0.
        uint16_t one = 1, sixteen = 16, fifteen = 15, zero = 0, size = side;
        for (auto [tag, value] :
             std::vector<std::pair<DCM_Tag, uint16_t*>>{{DCM_MAKETAG(0x0028, 0x0002), &one},
                                                        {DCM_MAKETAG(0x0028, 0x0010), &size},
                                                        {DCM_MAKETAG(0x0028, 0x0011), &size},
                                                        {DCM_MAKETAG(0x0028, 0x0100), &sixteen},
                                                        {DCM_MAKETAG(0x0028, 0x0101), &sixteen},
                                                        {DCM_MAKETAG(0x0028, 0x0102), &fifteen},
                                                        {DCM_MAKETAG(0x0028, 0x0103), &zero}}) {
            DCM_ElementSpec e{tag, DCM_US, "", 1, 2, value};
            DCM_AddElement(o, &e);
        }
        // Widened before multiplying, since two uint16_t operands would be multiplied as int.
        std::vector<uint16_t> values(size_t(side) * side);
        // A ramp that wraps at 65536 and is shifted by n, so neighbouring images differ. With n =
        // 1, pixel 2114 is 65535 and pixel 2115 is 30.
        for (size_t i = 0; i < values.size(); i++)
            values[i] = uint16_t(i * 31 + n);
        // The length is in bytes, two per pixel: side 512 gives 262144 values and 524288 bytes. It
        // fits 32 bits up to side 46340.
        DCM_ElementSpec data{DCM_MAKETAG(0x7FE0, 0x0010), DCM_OW,       "", 1,
                             uint32_t(values.size() * 2), values.data()};
        DCM_AddElement(o, &data);
    };
    return writePart10(file, "1.2.840.10008.5.1.4.1.1.2", study + "." + std::to_string(n),
                       SRV_IMPLEMENTATION_CLASS_UID, true,
                       {{DCM_MAKETAG(0x0008, 0x0060), "CT"},
                        {DCM_MAKETAG(0x0010, 0x0010), "BENCH^STORE"},
                        {DCM_MAKETAG(0x0010, 0x0020), "PBENCH"},
                        {DCM_MAKETAG(0x0020, 0x000D), study},
                        {DCM_MAKETAG(0x0020, 0x000E), study + ".1"},
                        {DCM_MAKETAG(0x0020, 0x0013), std::to_string(n)},
                        {DCM_MAKETAG(0x0028, 0x0004), "MONOCHROME2"}},
                       pixels);
}

// A query file for findscu: the keys as a bare data set, no meta header.
inline bool writeQuery(const std::string& file, const Texts& keys) {
    DCM_Object o = nullptr;
    DCM_CreateObject(&o, 0);
    for (const auto& [tag, value] : keys)
        addText(&o, tag, value);
    // Without DCM_PART10_FILE nothing in the file names its transfer syntax, so the reader has to
    // take it as implicit little endian.
    bool ok = DCM_WriteFile(&o, DCM_LITTLE_IMPLICIT, file.c_str()) == DCM_NORMAL;
    DCM_CloseObject(&o);
    return ok;
}

// The queries of the client's study listing for findscu: the study level
// for the patient (dir/q000.dcm), then one series query per study (studyUID
// of 1 to studies); their names are appended to files.
inline bool writeListingQueries(const std::string& dir, const std::string& patient, int studies,
                                const std::function<std::string(int)>& studyUID,
                                std::vector<std::string>* files) {
    // Each name is appended before its file is written, so after a failure the last entry is the
    // file that could not be written.
    files->push_back(dir + "/q000.dcm");
    if (!writeQuery(files->back(), {{DCM_MAKETAG(0x0008, 0x0020), ""},
                                    {DCM_MAKETAG(0x0008, 0x0050), ""},
                                    {DCM_MAKETAG(0x0008, 0x0052), "STUDY"},
                                    {DCM_MAKETAG(0x0010, 0x0020), patient},
                                    {DCM_MAKETAG(0x0020, 0x000D), ""},
                                    {DCM_MAKETAG(0x0020, 0x0010), ""}}))
        return false;
    // Numbering starts at 1 because q000 is the study query; with studies at 0 that one is the
    // only file.
    for (int s = 1; s <= studies; s++) {
        char name[32];
        std::snprintf(name, sizeof name, "/q%03d.dcm", s);
        files->push_back(dir + name);
        // A series query names its parents as well, so the patient ID and one study UID go in as
        // keys. studyUID must return the UIDs of this patient's studies for the queries to match.
        if (!writeQuery(files->back(), {{DCM_MAKETAG(0x0008, 0x0052), "SERIES"},
                                        {DCM_MAKETAG(0x0008, 0x0060), ""},
                                        {DCM_MAKETAG(0x0010, 0x0020), patient},
                                        {DCM_MAKETAG(0x0020, 0x000D), studyUID(s)},
                                        {DCM_MAKETAG(0x0020, 0x000E), ""}}))
            return false;
    }
    return true;
}

} // namespace bench
