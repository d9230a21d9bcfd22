/*
 * Generates small DICOM instances and loads them into real servers that tests can query. Instances
 * are plain structs; writeInstances turns them into text dumps and then, through dump2dcm, into
 * files that a single storescu call sends. QrPeer brings up its two servers first and stores
 * afterwards, while OrthancPeer makes the files before it starts its server. In both, a failed
 * step ends start with false and leaves the reason in why_, and the destructor stops what was
 * started.
 */
#include "apps/qr_peer.h"

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>

#include "support/command.h"
#include "support/process.h"

namespace apptest {
namespace {

// Root of the generated UIDs: studies are under .1, series under .2 and instances under .3.
// STUDY_OF_THREE and STUDY_OF_TWELVE in the header spell out this root with .1.1 and .1.2, so they
// must change together with it.
constexpr const char* ROOT = "1.2.826.0.1.3680043.9.7";

// Derives the identifiers from the two numbers: study 2, series 5 gives study UID ROOT.1.2, ACC2,
// S2, date 20240102 and series UID ROOT.2.2.5. The date is well formed only for study numbers 1 to
// 9; callers with larger numbers must set studyDate themselves. The values are listed in the order
// of the struct's fields.
Instance instance(const std::string& patient, const std::string& name, const std::string& birth,
                  int study, int series, const std::string& modality) {
    const std::string s = std::to_string(study);
    return {patient,       name,
            birth,         std::string(ROOT) + ".1." + s,
            "ACC" + s,     "S" + s,
            "2024010" + s, std::string(ROOT) + ".2." + s + "." + std::to_string(series),
            modality};
}

// Writes one instance in the text form dump2dcm reads. Optional attributes that are empty are left
// out altogether, not written with an empty value, while patient name and ID are written in any
// case. The stream closes on return, so the dump is complete before dump2dcm opens it.
void writeDump(const std::string& path, const Instance& i, const std::string& sopUID) {
    std::ofstream f(path);
    if (!i.characterSet.empty()) f << "(0008,0005) CS [" << i.characterSet << "]\n";
    f << "(0008,0016) UI [1.2.840.10008.5.1.4.1.1.7]\n"
      << "(0008,0018) UI [" << sopUID << "]\n"
      << "(0008,0020) DA [" << i.studyDate << "]\n"
      << "(0008,0050) SH [" << i.accession << "]\n"
      << "(0008,0060) CS [" << i.modality << "]\n";
    if (!i.referringPhysician.empty()) f << "(0008,0090) PN [" << i.referringPhysician << "]\n";
    if (!i.studyDescription.empty()) f << "(0008,1030) LO [" << i.studyDescription << "]\n";
    f << "(0010,0010) PN [" << i.patientName << "]\n"
      << "(0010,0020) LO [" << i.patientID << "]\n";
    if (!i.birthDate.empty()) f << "(0010,0030) DA [" << i.birthDate << "]\n";
    f << "(0020,000d) UI [" << i.studyUID << "]\n"
      << "(0020,000e) UI [" << i.seriesUID << "]\n"
      << "(0020,0010) SH [" << i.studyID << "]\n";
}

} // namespace

std::vector<Instance> demoInstances() {
    std::vector<Instance> v;
    // The size before each insertion serves as series number, so the three series get 0, 1 and 2.
    for (const char* m : {"CT", "CT", "MR"})
        v.push_back(instance("PAT1", "Doe^Jane", "19800101", 1, static_cast<int>(v.size()), m));
    // std::string("M") + ...: GCC 12 at -O3 warns falsely (-Wrestrict) on "M" + ...
    for (int k = 1; k <= 12; ++k)
        v.push_back(
            instance("PAT1", "Doe^Jane", "19800101", 2, k, std::string("M") + std::to_string(k)));
    // One series each for studies 3, 4 and 5, which brings the list to 18 instances.
    v.push_back(instance("PAT1", "Doe^Jane", "19800101", 3, 1, "XA"));
    v.push_back(instance("PAT2", "Roe^Richard", "19750505", 4, 1, "MR"));
    v.push_back(instance("PAT3", "Poe^Edgar", "18090119", 5, 1, "OT"));
    return v;
}

QrPeer::~QrPeer() {
    ldtest::stopProcess(qr_);
    ldtest::stopProcess(dest_);
}

// Returns false in every case, so that a step can end with "return fail(...)". The server logs are
// read at this moment and become part of the reason.
bool QrPeer::fail(const std::string& why) {
    why_ = why + "\n" + log();
    return false;
}

std::string QrPeer::log() const {
    return ldtest::readFile(dir + "/qr.log") + ldtest::readFile(dir + "/dest.log");
}

bool QrPeer::start(const std::vector<Instance>& instances) {
    if (!ldtest::haveProgram("dcmqrscp") || !ldtest::haveProgram("storescp") ||
        !ldtest::haveProgram("dump2dcm") || !ldtest::haveProgram("storescu"))
        return fail("DCMTK programs missing");
    dir = ldtest::makeTempDir("qr");
    const std::string db = dir + "/db", dest = dir + "/dest";
    // The test for an empty dir comes first: without it, a missing temporary folder would turn
    // these paths into /db and /dest at the root of the file system.
    if (dir.empty() || ::mkdir(db.c_str(), 0755) != 0 || ::mkdir(dest.c_str(), 0755) != 0)
        return fail("cannot make the server folders");
    // Both ports are chosen before either server runs, because the configuration of dcmqrscp has
    // to name its own port and that of the move destination.
    port = ldtest::freePort();
    destPort = ldtest::freePort();
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before dcmqrscp reads it. The host table is what lets a C-MOVE to DESTAE find storescp.
    std::ofstream(dir + "/qr.cfg") << "NetworkTCPPort  = " << port << "\n"
                                   << "MaxPDUSize      = 16384\n"
                                   << "MaxAssociations = 16\n"
                                   << "HostTable BEGIN\n"
                                   << "destae = (DESTAE, 127.0.0.1, " << destPort << ")\n"
                                   << "HostTable END\n"
                                   << "VendorTable BEGIN\nVendorTable END\n"
                                   << "AETable BEGIN\n"
                                   << "QRSCP " << db << " RW (50, 100mb) ANY\n"
                                   << "AETable END\n";
    // Forking mode: in single-process mode this dcmqrscp ends after a store.
    qr_ = ldtest::spawnProcess({"dcmqrscp", "-c", dir + "/qr.cfg"}, dir, dir + "/qr.log");
    dest_ =
        ldtest::spawnProcess({"storescp", "-aet", "DESTAE", "-od", dest, std::to_string(destPort)},
                             dir, dir + "/dest.log");
    // storeAll connects at once, so the server must be listening by then; storescp is awaited too,
    // so that a test can request a move as soon as start returns.
    if (!ldtest::waitForPort(port, qr_)) return fail("dcmqrscp did not start");
    if (!ldtest::waitForPort(destPort, dest_)) return fail("storescp did not start");
    return storeAll(instances);
}

// The SOP Instance UID and the file name depend only on the position: the first instance becomes
// i0.dcm with ROOT.3.0. Lists written by separate calls therefore share UIDs, and what one server
// is to hold should go through one call. An empty list also returns empty, with why untouched, and
// storeAll and OrthancPeer::start take that as a failure.
std::vector<std::string> writeInstances(const std::vector<Instance>& instances,
                                        const std::string& dir, std::string* why) {
    std::vector<std::string> files;
    for (size_t k = 0; k < instances.size(); ++k) {
        const std::string base = dir + "/i" + std::to_string(k);
        writeDump(base + ".dump", instances[k], std::string(ROOT) + ".3." + std::to_string(k));
        auto r = ldtest::runCommand({"dump2dcm", "-q", base + ".dump", base + ".dcm"});
        if (r.exitCode != 0) {
            *why = "dump2dcm: " + r.err;
            // Drops the files already made, so a caller never gets a partial list.
            return {};
        }
        files.push_back(base + ".dcm");
    }
    return files;
}

std::vector<Instance> searchInstances() {
    struct Study {
        const char* patient;
        const char* name;
        int number;
        const char* date;
        const char* description;
        const char* referring;
        std::vector<const char*> series; // modalities
    };
    const Study studies[] = {
        {"SP1", "Doe^Jane", 11, "20240105", "CT CHEST", "House^Gregory", {"CT", "CT", "SR"}},
        {"SP1", "Doe^Jane", 12, "20240210", "MR KNEE", "Wilson^James", {"MR"}},
        {"SP2", "Roe^Richard", 13, "20240215", "CT HEAD", "House^Gregory", {"CT"}},
        {"SP2", "Roe^Richard", 14, "20230101", "ANGIO", "Cuddy^Lisa", {"XA", "XA"}},
        {"SP3", "Poe^Edgar", 15, "20240301", "MR BRAIN", "Wilson^James", {"MR", "PR"}},
        {"SP4", "Moe^Anna", 16, "20231231", "CT ABDOMEN", "Cuddy^Lisa", {"CT"}},
    };
    std::vector<Instance> v;
    for (const Study& st : studies) {
        const std::string s = std::to_string(st.number);
        for (size_t k = 0; k < st.series.size(); ++k) {
            // Study numbers from 11 keep these UIDs apart from those of demoInstances. The date
            // that instance() builds from such a number has nine digits, so the table's date must
            // replace it.
            Instance i = instance(st.patient, st.name, "19700101", st.number,
                                  static_cast<int>(k + 1), st.series[k]);
            i.studyDate = st.date;
            i.accession = "ACC" + s;
            i.studyDescription = st.description;
            i.referringPhysician = st.referring;
            v.push_back(i);
        }
    }
    return v;
}

bool QrPeer::storeAll(const std::vector<Instance>& instances) {
    std::vector<std::string> store = {"storescu", "-aec", "QRSCP", "127.0.0.1",
                                      std::to_string(port)};
    std::string why;
    std::vector<std::string> files = writeInstances(instances, dir, &why);
    if (files.empty()) return fail(why);
    store.insert(store.end(), files.begin(), files.end());
    auto r = ldtest::runCommand(store, {"TCP_NODELAY=1"});
    if (r.exitCode != 0) return fail("storescu: " + r.err);
    return true;
}

OrthancPeer::~OrthancPeer() {
    orthanc_.stop();
}

bool OrthancPeer::start(const std::vector<Instance>& instances) {
    if (!ldtest::haveProgram("Orthanc") || !ldtest::haveProgram("storescu") ||
        !ldtest::haveProgram("dump2dcm")) {
        why_ = "Orthanc or DCMTK programs missing";
        return false;
    }
    dir = ldtest::makeTempDir("orthanc");
    std::vector<std::string> files = writeInstances(instances, dir, &why_);
    if (files.empty()) return false;
    // Members of a JSON object without the braces, which is why the optional encoding below starts
    // with a comma.
    std::string settings = "\"DicomAlwaysAllowFind\": true, \"DicomAlwaysAllowMove\": true";
    if (!defaultEncoding.empty())
        settings.append(", \"DefaultEncoding\": \"").append(defaultEncoding).append("\"");
    if (!orthanc_.start(dir, "LDAPPS", settings)) {
        why_ = "Orthanc did not start: " + ldtest::readFile(orthanc_.log);
        return false;
    }
    port = orthanc_.port;
    std::vector<std::string> store{"storescu", "-aec", "ORTHANC", "127.0.0.1",
                                   std::to_string(port)};
    store.insert(store.end(), files.begin(), files.end());
    auto r = ldtest::runCommand(store, {"TCP_NODELAY=1"});
    if (r.exitCode != 0) {
        why_ = "storescu: " + r.err;
        return false;
    }
    return true;
}

// Counts directory entries whose names do not start with a dot, which leaves out "." and "..". A
// folder that cannot be opened counts as 0, and an entry counts as soon as it exists, whatever its
// size.
int QrPeer::receivedFiles() const {
    int n = 0;
    if (DIR* d = opendir((dir + "/dest").c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

} // namespace apptest
