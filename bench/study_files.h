// Part-10 files of made-up patients, studies and images, written with our
// encoder, for the servers the benchmarks load and the senders they time.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "dcm/dcm.h"
#include "srv/srv.h"

namespace bench {

inline void addText(DCM_Object* object, DCM_Tag tag, const std::string& value) {
    DCM_ElementSpec e{tag, DCM_UK, "", 1, uint32_t(value.size()), const_cast<char*>(value.data())};
    DCM_LookupElement(&e);
    DCM_AddElement(object, &e);
}

inline std::string patientID(int p) {
    char id[16];
    std::snprintf(id, sizeof id, "PID%04d", p);
    return id;
}

// One CT instance: study `study` of patient `patient`, the n-th study overall.
inline bool writeStudy(const std::string& file, int patient, int study, int n) {
    const std::string root = "1.2.826.0.1.3680043.10.1021.9";
    const std::string ct = "1.2.840.10008.5.1.4.1.1.2";
    const std::string studyUID = root + "." + std::to_string(n);
    const std::string sopUID = studyUID + ".1.1";
    char name[48], birth[32], date[32];
    std::snprintf(name, sizeof name, "NAME%03d^GIVEN%d", patient, patient % 7);
    std::snprintf(birth, sizeof birth, "19%02d%02d%02d", 30 + patient % 60, 1 + patient % 12,
                  1 + patient % 28);
    std::snprintf(date, sizeof date, "20%02d%02d%02d", 10 + study, 1 + n % 12, 1 + n % 28);
    DCM_Object o = nullptr;
    DCM_CreateObject(&o, 0);
    DCM_ElementSpec version{DCM_MAKETAG(0x0002, 0x0001), DCM_OB, "", 1, 2,
                            const_cast<char*>("\0\1")};
    DCM_AddElement(&o, &version);
    addText(&o, DCM_MAKETAG(0x0002, 0x0002), ct);
    addText(&o, DCM_MAKETAG(0x0002, 0x0003), sopUID);
    addText(&o, DCM_MAKETAG(0x0002, 0x0010), "1.2.840.10008.1.2");
    addText(&o, DCM_MAKETAG(0x0002, 0x0012), root);
    addText(&o, DCM_MAKETAG(0x0008, 0x0016), ct);
    addText(&o, DCM_MAKETAG(0x0008, 0x0018), sopUID);
    addText(&o, DCM_MAKETAG(0x0008, 0x0020), date);
    addText(&o, DCM_MAKETAG(0x0008, 0x0030), "101500");
    addText(&o, DCM_MAKETAG(0x0008, 0x0050), "ACC" + std::to_string(n));
    addText(&o, DCM_MAKETAG(0x0008, 0x0060), "CT");
    addText(&o, DCM_MAKETAG(0x0008, 0x1030), "BENCH STUDY " + std::to_string(study));
    addText(&o, DCM_MAKETAG(0x0010, 0x0010), name);
    addText(&o, DCM_MAKETAG(0x0010, 0x0020), patientID(patient));
    addText(&o, DCM_MAKETAG(0x0010, 0x0030), birth);
    addText(&o, DCM_MAKETAG(0x0010, 0x0040), patient % 2 ? "F" : "M");
    addText(&o, DCM_MAKETAG(0x0020, 0x000D), studyUID);
    addText(&o, DCM_MAKETAG(0x0020, 0x000E), studyUID + ".1");
    addText(&o, DCM_MAKETAG(0x0020, 0x0010), std::to_string(study));
    addText(&o, DCM_MAKETAG(0x0020, 0x0011), "1");
    addText(&o, DCM_MAKETAG(0x0020, 0x0013), "1");
    bool ok = DCM_WriteFile(&o, DCM_PART10_FILE | DCM_LITTLE_IMPLICIT, file.c_str()) == DCM_NORMAL;
    DCM_CloseObject(&o);
    return ok;
}

// One CT instance of the study kImageStudy, explicit VR little endian, of
// side x side 16-bit pixels (512: 512 KB).
constexpr const char* kImageStudy = "1.2.826.0.1.3680043.10.1021.9.77.1";

inline bool writeImage(const std::string& file, int n, uint16_t side = 512) {
    const std::string study = kImageStudy, ct = "1.2.840.10008.5.1.4.1.1.2";
    const std::string sop = study + "." + std::to_string(n);
    DCM_Object o = nullptr;
    DCM_CreateObject(&o, 0);
    DCM_ElementSpec version{DCM_MAKETAG(0x0002, 0x0001), DCM_OB, "", 1, 2,
                            const_cast<char*>("\0\1")};
    DCM_AddElement(&o, &version);
    for (auto [tag, value] : std::vector<std::pair<DCM_Tag, std::string>>{
             {DCM_MAKETAG(0x0002, 0x0002), ct},
             {DCM_MAKETAG(0x0002, 0x0003), sop},
             {DCM_MAKETAG(0x0002, 0x0010), "1.2.840.10008.1.2.1"},
             {DCM_MAKETAG(0x0002, 0x0012), SRV_IMPLEMENTATION_CLASS_UID},
             {DCM_MAKETAG(0x0008, 0x0016), ct},
             {DCM_MAKETAG(0x0008, 0x0018), sop},
             {DCM_MAKETAG(0x0008, 0x0060), "CT"},
             {DCM_MAKETAG(0x0010, 0x0010), "BENCH^STORE"},
             {DCM_MAKETAG(0x0010, 0x0020), "PBENCH"},
             {DCM_MAKETAG(0x0020, 0x000D), study},
             {DCM_MAKETAG(0x0020, 0x000E), study + ".1"},
             {DCM_MAKETAG(0x0020, 0x0013), std::to_string(n)},
             {DCM_MAKETAG(0x0028, 0x0004), "MONOCHROME2"}})
        addText(&o, tag, value);
    uint16_t one = 1, sixteen = 16, fifteen = 15, zero = 0;
    for (auto [tag, value] :
         std::vector<std::pair<DCM_Tag, uint16_t*>>{{DCM_MAKETAG(0x0028, 0x0002), &one},
                                                    {DCM_MAKETAG(0x0028, 0x0010), &side},
                                                    {DCM_MAKETAG(0x0028, 0x0011), &side},
                                                    {DCM_MAKETAG(0x0028, 0x0100), &sixteen},
                                                    {DCM_MAKETAG(0x0028, 0x0101), &sixteen},
                                                    {DCM_MAKETAG(0x0028, 0x0102), &fifteen},
                                                    {DCM_MAKETAG(0x0028, 0x0103), &zero}}) {
        DCM_ElementSpec e{tag, DCM_US, "", 1, 2, value};
        DCM_AddElement(&o, &e);
    }
    std::vector<uint16_t> pixels(size_t(side) * side);
    for (size_t i = 0; i < pixels.size(); i++)
        pixels[i] = uint16_t(i * 31 + n);
    DCM_ElementSpec data{DCM_MAKETAG(0x7FE0, 0x0010), DCM_OW,       "", 1,
                         uint32_t(pixels.size() * 2), pixels.data()};
    DCM_AddElement(&o, &data);
    bool ok = DCM_WriteFile(&o, DCM_PART10_FILE | DCM_LITTLE_EXPLICIT, file.c_str()) == DCM_NORMAL;
    DCM_CloseObject(&o);
    return ok;
}

} // namespace bench
