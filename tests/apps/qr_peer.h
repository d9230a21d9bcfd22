// DCMTK's dcmqrscp as the image server of the client's end-to-end tests,
// loaded with a few generated instances, and storescp as move destination.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace apptest {

struct Instance {
    std::string patientID, patientName, birthDate;
    std::string studyUID, accession, studyID, studyDate;
    std::string seriesUID, modality;
};

// Three patients: PAT1 Doe^Jane with three studies (3, 12 and 1 series),
// PAT2 Roe^Richard and PAT3 Poe^Edgar with one each.
std::vector<Instance> demoInstances();
inline constexpr const char* STUDY_OF_THREE = "1.2.826.0.1.3680043.9.7.1.1";
inline constexpr const char* STUDY_OF_TWELVE = "1.2.826.0.1.3680043.9.7.1.2";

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

} // namespace apptest
