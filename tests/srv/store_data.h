// Instances for the storage tests: part-10 images with real Pixel Data
// written by our encoder in each uncompressed syntax, an encapsulated one
// written by hand, and the bytes of a file's data set.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "apps/common/dataset.h"
#include "srv/store.h"
#include "srv_test_util.h"

namespace srvtest {

inline constexpr const char* kCTImage = "1.2.840.10008.5.1.4.1.1.2";
inline constexpr const char* kMRImage = "1.2.840.10008.5.1.4.1.1.4";
inline constexpr const char* kJPEGBaseline = "1.2.840.10008.1.2.4.50";
inline constexpr const char* kPatientGet = "1.2.840.10008.5.1.4.1.2.1.3";
inline constexpr const char* kStudyGet = "1.2.840.10008.5.1.4.1.2.2.3";
inline const std::string kUIDRoot = "1.2.826.0.1.3680043.10.1021.9.";

struct ImageSpec {
    std::string sopUID;
    std::string syntax = "1.2.840.10008.1.2.1";
    const char* classUID = kCTImage;
    uint16_t rows = 64, columns = 64;
    std::string patientID = "P1";
    std::string studyUID = kUIDRoot + "1";
    std::string seriesUID = kUIDRoot + "1.1";
};

inline Bytes readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void writeBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A 16-bit monochrome image whose pixels are a ramp.
inline bool writeImage(const std::string& path, const ImageSpec& spec) {
    DCM_Object object = nullptr;
    DCM_CreateObject(&object, 0);
    DCM_ElementSpec version{DCM_MAKETAG(0x0002, 0x0001), DCM_OB, "", 1, 2,
                            const_cast<char*>("\0\1")};
    DCM_AddElement(&object, &version);
    bool ok = ldpeer::setAttributes(&object,
                                    {{DCM_MAKETAG(0x0002, 0x0002), spec.classUID},
                                     {DCM_MAKETAG(0x0002, 0x0003), spec.sopUID},
                                     {DCM_MAKETAG(0x0002, 0x0010), spec.syntax},
                                     {DCM_MAKETAG(0x0002, 0x0012), "1.2.826.0.1.3680043.10.1021"},
                                     {DCM_MAKETAG(0x0008, 0x0016), spec.classUID},
                                     {DCM_MAKETAG(0x0008, 0x0018), spec.sopUID},
                                     {DCM_MAKETAG(0x0008, 0x0060), "CT"},
                                     {DCM_MAKETAG(0x0010, 0x0010), "DOE^JOHN"},
                                     {DCM_MAKETAG(0x0010, 0x0020), spec.patientID},
                                     {DCM_MAKETAG(0x0020, 0x000D), spec.studyUID},
                                     {DCM_MAKETAG(0x0020, 0x000E), spec.seriesUID},
                                     {DCM_MAKETAG(0x0020, 0x0013), "1"},
                                     {DCM_MAKETAG(0x0028, 0x0004), "MONOCHROME2"}});
    uint16_t one = 1, sixteen = 16, fifteen = 15, zero = 0, rows = spec.rows,
             columns = spec.columns;
    struct Short {
        DCM_Tag tag;
        uint16_t* value;
    };
    for (Short s :
         {Short{DCM_MAKETAG(0x0028, 0x0002), &one}, Short{DCM_MAKETAG(0x0028, 0x0010), &rows},
          Short{DCM_MAKETAG(0x0028, 0x0011), &columns},
          Short{DCM_MAKETAG(0x0028, 0x0100), &sixteen},
          Short{DCM_MAKETAG(0x0028, 0x0101), &sixteen},
          Short{DCM_MAKETAG(0x0028, 0x0102), &fifteen},
          Short{DCM_MAKETAG(0x0028, 0x0103), &zero}}) {
        DCM_ElementSpec e{s.tag, DCM_US, "", 1, 2, s.value};
        ok = ok && DCM_AddElement(&object, &e) == DCM_NORMAL;
    }
    std::vector<uint16_t> pixels(size_t(spec.rows) * spec.columns);
    for (size_t i = 0; i < pixels.size(); i++)
        pixels[i] = uint16_t(i * 7);
    DCM_ElementSpec pixelData{DCM_MAKETAG(0x7FE0, 0x0010), DCM_OW,       "", 1,
                              uint32_t(pixels.size() * 2), pixels.data()};
    ok = ok && DCM_AddElement(&object, &pixelData) == DCM_NORMAL;
    uint32_t encoding = spec.syntax == "1.2.840.10008.1.2"     ? DCM_LITTLE_IMPLICIT
                        : spec.syntax == "1.2.840.10008.1.2.2" ? DCM_BIG_EXPLICIT
                                                               : DCM_LITTLE_EXPLICIT;
    ok = ok && DCM_WriteFile(&object, DCM_PART10_FILE | encoding, path.c_str()) == DCM_NORMAL;
    DCM_CloseObject(&object);
    return ok;
}

// Explicit VR little endian element bytes, short form.
inline Bytes explicitElement(uint16_t group, uint16_t elem, const char* vr, std::string value) {
    if (value.size() % 2) value.push_back(vr[0] == 'U' && vr[1] == 'I' ? '\0' : ' ');
    Bytes b{uint8_t(group), uint8_t(group >> 8), uint8_t(elem),         uint8_t(elem >> 8),
            uint8_t(vr[0]), uint8_t(vr[1]),      uint8_t(value.size()), uint8_t(value.size() >> 8)};
    for (char c : value)
        b.push_back(uint8_t(c));
    return b;
}

// A data set in explicit VR little endian whose Pixel Data is encapsulated:
// an empty offset table and one fragment that looks like a JPEG stream.
inline Bytes encapsulatedDataSet(const std::string& sopUID) {
    Bytes b = concat({explicitElement(0x0008, 0x0016, "UI", kCTImage),
                      explicitElement(0x0008, 0x0018, "UI", sopUID),
                      explicitElement(0x0010, 0x0020, "LO", "P1"),
                      explicitElement(0x0020, 0x000D, "UI", kUIDRoot + "1")});
    // (7FE0,0010) OB, undefined length
    Bytes pixels{0xE0, 0x7F, 0x10, 0x00, 'O', 'B', 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    Bytes offsets{0xFE, 0xFF, 0x00, 0xE0, 0, 0, 0, 0};
    Bytes fragment{0xFE, 0xFF, 0x00, 0xE0, 8, 0, 0, 0, 0xFF, 0xD8, 1, 2, 3, 4, 0xFF, 0xD9};
    Bytes end{0xFE, 0xFF, 0xDD, 0xE0, 0, 0, 0, 0};
    return concat({b, pixels, offsets, fragment, end});
}

inline Bytes encapsulatedFile(const std::string& sopUID) {
    Bytes meta = SRVPRV_MetaHeader(kCTImage, sopUID.c_str(), kJPEGBaseline);
    return concat({meta, encapsulatedDataSet(sopUID)});
}

// The bytes after the meta header; empty when the file has none.
inline Bytes dataSetOf(const Bytes& file) {
    SRVPRV_FileMeta meta{};
    const char* why = "";
    if (!SRVPRV_ParseMeta(file, true, &meta, &why)) return {};
    return Bytes(file.begin() + long(meta.dataSetOffset), file.end());
}

inline SRVPRV_FileMeta metaOf(const Bytes& file) {
    SRVPRV_FileMeta meta{};
    const char* why = "";
    SRVPRV_ParseMeta(file, true, &meta, &why);
    return meta;
}

// The Pixel Data of an uncompressed part-10 file as our decoder reads it
// (in host byte order); empty when it cannot be read.
inline Bytes pixelsOf(const std::string& path) {
    DCM_Object object = nullptr;
    if (DCM_OpenFile(path.c_str(), DCM_PART10_FILE | DCM_LITTLE_EXPLICIT, &object) != DCM_NORMAL) {
        COND_PopCondition(1);
        return {};
    }
    uint32_t size = 0;
    DCM_GetElementSize(&object, DCM_MAKETAG(0x7FE0, 0x0010), &size);
    Bytes bytes(size);
    DCM_ElementSpec e{DCM_MAKETAG(0x7FE0, 0x0010), DCM_OW, "", 1, size, bytes.data()};
    uint32_t length = 0, offset = 0;
    if (DCM_GetElementValue(&object, &e, &length, &offset) != DCM_NORMAL) bytes.clear();
    DCM_CloseObject(&object);
    COND_PopCondition(1);
    return bytes;
}

// A C-GET request with the next message ID; the identifier stays the caller's.
inline MSG_CGetRq getRequest(const char* sopClass, DCM_Object identifier) {
    MSG_CGetRq rq{};
    rq.type = MSG_TYPE_C_GET_RQ;
    rq.messageID = SRV_MessageIDOut();
    rq.dataSetType = MSG_DATASET_PRESENT;
    std::snprintf(rq.classUID, sizeof rq.classUID, "%s", sopClass);
    rq.identifier = identifier;
    return rq;
}

// The keys of the study every storage test retrieves; the caller closes it.
inline DCM_Object studyKeys() {
    return identifier({{kLevel, "STUDY"}, {kPatientID, "P1"}, {kStudyUID, kUIDRoot + "1"}});
}

// What a retrieving requestor saw: its responses, the instances that came
// (seen) and those it kept as <dir>/<SOP Instance UID>.dcm.
struct Retrieval {
    explicit Retrieval(std::string folder) : dir(std::move(folder)) {}
    std::string dir;
    std::vector<MSG_CGetRsp> responses;
    std::vector<std::string> seen, kept;
    int refuse = 0;           // this instance (1 = first) is answered 0xA700
    bool cancelFirst = false; // the response callback cancels on the first response
};

inline CONDITION noteGetResponse(MSG_CGetRq*, MSG_CGetRsp* rsp, int, const char*, const char*,
                                 void* ctx) {
    auto* r = static_cast<Retrieval*>(ctx);
    r->responses.push_back(*rsp);
    return r->cancelFirst && r->responses.size() == 1 ? SRV_OPERATION_CANCELLED : SRV_NORMAL;
}

inline CONDITION keepInstance(MSG_CStoreRq* rq, MSG_CStoreRsp* rsp, void* ctx) {
    auto* r = static_cast<Retrieval*>(ctx);
    r->seen.push_back(rq->instanceUID);
    if (int(r->seen.size()) == r->refuse) {
        rsp->status = MSG_DIMSE_OUT_OF_RESOURCES;
        return SRV_NORMAL;
    }
    std::string name = r->dir + "/" + rq->instanceUID + ".dcm";
    if (std::rename(rq->fileName, name.c_str()) == 0) rq->fileName = nullptr;
    r->kept.push_back(rq->instanceUID);
    return SRV_NORMAL;
}

// Every file in dir (not below it), sorted.
inline std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") out.push_back(name);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace srvtest
