// A few small studies as part-10 files written with our own encoder, and the
// configuration of a DCMTK query/retrieve peer that serves them.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "apps/common/dataset.h"
#include "srv_test_util.h"

namespace srvtest {

// One image with the attributes of its series, study and patient repeated. sampleInstances() fills
// it by position and all fields are strings, so reordering them would still compile but mix up the
// values.
struct Instance {
    std::string patientID, patientName, birthDate;
    std::string studyUID, studyDate, studyID, accession;
    std::string seriesUID, modality, seriesNumber;
    std::string sopUID;
};

// Two patients; P1 has two studies (CT with two series, MR), P2 one.
inline std::vector<Instance> sampleInstances() {
    // Ends with a dot because the study number is appended directly: study 1, series 2, image 1
    // becomes this root followed by 1.2.1.
    const std::string root = "1.2.826.0.1.3680043.10.1021.";
    std::vector<Instance> out;
    // Appends one row per image. The first call gives two rows whose UIDs end in 1.1.1 and 1.1.2,
    // both with accession A1. A patient other than P1 gets the second birth date.
    auto add = [&](std::string pid, std::string name, std::string study, std::string date,
                   std::string series, std::string modality, int images) {
        for (int i = 1; i <= images; i++)
            out.push_back({pid, name, pid == "P1" ? "19500101" : "19601231", root + study, date,
                           study, "A" + study, root + study + "." + series, modality, series,
                           root + study + "." + series + "." + std::to_string(i)});
    };
    // This call and the next share study 1 and its date, which makes them two series of one study.
    add("P1", "DOE^JOHN", "1", "20200101", "1", "CT", 2);
    add("P1", "DOE^JOHN", "1", "20200101", "2", "CT", 1);
    add("P1", "DOE^JOHN", "2", "20210202", "1", "MR", 1);
    // Keep a single-image study last: the Orthanc move test takes back() and expects exactly one
    // file to arrive.
    add("P2", "ROE^JANE", "3", "20220303", "1", "CT", 1);
    return out;
}

inline void addText(DCM_Object* object, DCM_Tag tag, const std::string& value) {
    ldpeer::setText(object, tag, value);
}

// Writes the instance as a part-10 file in Implicit VR Little Endian.
inline CONDITION writeInstance(const Instance& in, const std::string& file) {
    // Used for every instance, including the MR one; only the modality attribute differs.
    const std::string ctImage = "1.2.840.10008.5.1.4.1.1.2";
    DCM_Object object = nullptr;
    DCM_CreateObject(&object, 0);
    // The version is binary, so it is added apart from the text attributes. Its length of 2 is
    // stated because the value starts with a zero byte, where a string function would stop.
    DCM_ElementSpec version{DCM_MAKETAG(0x0002, 0x0001), DCM_OB, "", 1, 2,
                            const_cast<char*>("\0\1")};
    DCM_AddElement(&object, &version);
    // Class and instance UID appear both in the file meta group 0002 and in group 0008, and the
    // pairs have to agree. The transfer syntax named here must match the DCM_LITTLE_IMPLICIT flag
    // used for writing. The instance number is the part of the SOP UID after its last dot, so a
    // UID ending in 1.1.2 gives 2.
    ldpeer::setAttributes(
        &object, {{DCM_MAKETAG(0x0002, 0x0002), ctImage},
                  {DCM_MAKETAG(0x0002, 0x0003), in.sopUID},
                  {DCM_MAKETAG(0x0002, 0x0010), "1.2.840.10008.1.2"},
                  {DCM_MAKETAG(0x0002, 0x0012), "1.2.826.0.1.3680043.10.1021"},
                  {DCM_MAKETAG(0x0008, 0x0016), ctImage},
                  {DCM_MAKETAG(0x0008, 0x0018), in.sopUID},
                  {DCM_MAKETAG(0x0008, 0x0020), in.studyDate},
                  {DCM_MAKETAG(0x0008, 0x0030), "101500"},
                  {DCM_MAKETAG(0x0008, 0x0050), in.accession},
                  {DCM_MAKETAG(0x0008, 0x0060), in.modality},
                  {DCM_MAKETAG(0x0010, 0x0010), in.patientName},
                  {DCM_MAKETAG(0x0010, 0x0020), in.patientID},
                  {DCM_MAKETAG(0x0010, 0x0030), in.birthDate},
                  {DCM_MAKETAG(0x0010, 0x0040), "O"},
                  {DCM_MAKETAG(0x0020, 0x000D), in.studyUID},
                  {DCM_MAKETAG(0x0020, 0x000E), in.seriesUID},
                  {DCM_MAKETAG(0x0020, 0x0010), in.studyID},
                  {DCM_MAKETAG(0x0020, 0x0011), in.seriesNumber},
                  {DCM_MAKETAG(0x0020, 0x0013), in.sopUID.substr(in.sopUID.rfind('.') + 1)}});
    // The returned condition is that of the write alone; the object is closed whether or not it
    // succeeded.
    CONDITION cond = DCM_WriteFile(&object, DCM_PART10_FILE | DCM_LITTLE_IMPLICIT, file.c_str());
    DCM_CloseObject(&object);
    return cond;
}

// dcmqrscp serving storage as QRSCP on port, moving to DESTAE on destPort.
inline void writeQRConfig(const std::string& file, int port, const std::string& storage,
                          int destPort) {
    // The stream is a temporary, so the file is flushed and closed when this statement ends and a
    // peer started afterwards can read all of it. The HostTable entry gives the address behind the
    // title DESTAE, which a move needs to reach its destination; destPort must therefore be the
    // port of the receiving storescp.
    std::ofstream(file) << "NetworkTCPPort = " << port << "\n"
                        << "MaxPDUSize = 16384\nMaxAssociations = 16\n"
                        << "HostTable BEGIN\n"
                        << "destae = (DESTAE, localhost, " << destPort << ")\n"
                        << "HostTable END\n"
                        << "VendorTable BEGIN\nVendorTable END\n"
                        << "AETable BEGIN\n"
                        << "QRSCP " << storage << " RW (100, 1024mb) ANY\n"
                        << "AETable END\n";
}

} // namespace srvtest
