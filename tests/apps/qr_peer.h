// DCMTK's dcmqrscp as the image server of the client's end-to-end tests,
// loaded with a few generated instances, and storescp as move destination;
// Orthanc loaded with the same instances.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/orthanc.h"

namespace apptest {

struct Instance {
    std::string patientID, patientName, birthDate;
    std::string studyUID, accession, studyID, studyDate;
    std::string seriesUID, modality;
    std::string studyDescription = {}, referringPhysician = {};
    std::string characterSet = {}; // (0008,0005) when not empty; texts are its bytes
};

// Three patients: PAT1 Doe^Jane with three studies (3, 12 and 1 series),
// PAT2 Roe^Richard and PAT3 Poe^Edgar with one each.
std::vector<Instance> demoInstances();
inline constexpr const char* STUDY_OF_THREE = "1.2.826.0.1.3680043.9.7.1.1";
inline constexpr const char* STUDY_OF_TWELVE = "1.2.826.0.1.3680043.9.7.1.2";

// Patients with studies of several dates, modalities, accession numbers,
// descriptions and referring physicians, for study searches.
std::vector<Instance> searchInstances();

// Part-10 files of the instances in dir (made with DCMTK's dump2dcm), for
// storescu; empty with why when a step failed.
std::vector<std::string> writeInstances(const std::vector<Instance>& instances,
                                        const std::string& dir, std::string* why);

class QrPeer {
  public:
    QrPeer() = default;
    ~QrPeer();
    QrPeer(const QrPeer&) = delete;
    QrPeer& operator=(const QrPeer&) = delete;

    // Starts both servers and stores the instances; false (with why()) when
    // a step failed.
    bool start(const std::vector<Instance>& instances);
    const std::string& why() const { return why_; }

    int port = 0;     // dcmqrscp, AE QRSCP
    int destPort = 0; // storescp, AE DESTAE, known to dcmqrscp
    std::string dir;
    // Files the move destination has received.
    int receivedFiles() const;
    std::string log() const;

  private:
    bool fail(const std::string& why);
    bool storeAll(const std::vector<Instance>& instances);
    pid_t qr_ = -1, dest_ = -1;
    std::string why_;
};

// Orthanc on free ports, answering any caller, holding the instances.
class OrthancPeer {
  public:
    OrthancPeer() = default;
    ~OrthancPeer();
    OrthancPeer(const OrthancPeer&) = delete;
    OrthancPeer& operator=(const OrthancPeer&) = delete;

    bool start(const std::vector<Instance>& instances);
    const std::string& why() const { return why_; }

    int port = 0; // AE ORTHANC
    std::string dir;
    // Orthanc's DefaultEncoding ("Utf8", "Latin1", ...) when set before start.
    std::string defaultEncoding;

  private:
    ldtest::Orthanc orthanc_;
    std::string why_;
};

} // namespace apptest
