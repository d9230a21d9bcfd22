#include "apps/demo_server/demo_data.h"

#include <algorithm>

#include "apps/common/match.h"

namespace demo {
namespace {

constexpr DCM_Tag STUDY_DATE = 0x00080020, ACCESSION = 0x00080050, MODALITY = 0x00080060,
                  MODALITIES_IN_STUDY = 0x00080061, STUDY_DESCRIPTION = 0x00081030,
                  PATIENT_NAME = 0x00100010, PATIENT_ID = 0x00100020, BIRTH_DATE = 0x00100030,
                  STUDY_UID = 0x0020000D, SERIES_UID = 0x0020000E, STUDY_ID = 0x00200010,
                  SERIES_NUMBER = 0x00200011, PATIENT_STUDIES = 0x00201200,
                  PATIENT_SERIES = 0x00201202;

// A made-up UID root for the generated data.
const std::string ROOT = "2.25.170141183460469231731687303715884105727";

struct Study {
    std::string accession, date, description;
    std::vector<std::string> seriesModalities;
};

struct Patient {
    std::string id, name, birthDate;
    std::vector<Study> studies;
};

const std::vector<Patient>& patients() {
    static const std::vector<Patient> all = {
        {"DEMO001",
         "Curie^Marie",
         "18671107",
         {{"A1001", "20240312", "CT chest", {"CT", "CT", "PR"}},
          {"A1002",
           "20240405",
           "MR head, twelve series",
           {"MR", "MR", "MR", "MR", "MR", "MR", "MR", "MR", "MR", "MR", "PR", "SR"}}}},
        {"DEMO002", "Turing^Alan", "19120623", {{"A2001", "20231120", "US abdomen", {"US", "US"}}}},
        {"DEMO003",
         "Lovelace^Ada",
         "18151210",
         {{"A3001", "20220101", "CR hand", {"CR"}},
          {"A3002", "20230315", "MG screening", {"MG", "MG", "MG", "MG"}}}},
        {"DEMO004",
         "Nightingale^Florence",
         "18200512",
         {{"A4001", "20210707", "XA coronary", {"XA", "XA"}}}},
        {"DEMO005", "Hopper^Grace", "19061209", {}},
        {"DEMO006", "Doe^John", "", {{"A6001", "20240101", "CT head", {"CT"}}}},
    };
    return all;
}

std::string studyUID(size_t patient, size_t study) {
    return ROOT + ".1." + std::to_string(patient + 1) + "." + std::to_string(study + 1);
}

std::string seriesUID(size_t patient, size_t study, size_t series) {
    return ROOT + ".2." + std::to_string(patient + 1) + "." + std::to_string(study + 1) + "." +
           std::to_string(series + 1);
}

std::string modalitiesIn(const Study& s) {
    std::string out;
    for (const std::string& m : s.seriesModalities)
        if (out.find(m) == std::string::npos) out += (out.empty() ? "" : "\\") + m;
    return out;
}

Attributes patientAttributes(const Patient& p) {
    size_t series = 0;
    for (const Study& s : p.studies)
        series += s.seriesModalities.size();
    return {{PATIENT_NAME, p.name},
            {PATIENT_ID, p.id},
            {BIRTH_DATE, p.birthDate},
            {PATIENT_STUDIES, std::to_string(p.studies.size())},
            {PATIENT_SERIES, std::to_string(series)}};
}

Attributes studyAttributes(const Patient& p, size_t pi, const Study& s, size_t si) {
    return {{STUDY_DATE, s.date},
            {ACCESSION, s.accession},
            {MODALITIES_IN_STUDY, modalitiesIn(s)},
            {STUDY_DESCRIPTION, s.description},
            {PATIENT_NAME, p.name},
            {PATIENT_ID, p.id},
            {STUDY_UID, studyUID(pi, si)},
            {STUDY_ID, std::to_string(si + 1)}};
}

Attributes seriesAttributes(const Patient& p, size_t pi, size_t si, size_t ri,
                            const std::string& modality) {
    return {{MODALITY, modality},
            {PATIENT_ID, p.id},
            {STUDY_UID, studyUID(pi, si)},
            {SERIES_UID, seriesUID(pi, si, ri)},
            {SERIES_NUMBER, std::to_string(ri + 1)}};
}

std::vector<Attributes> candidates(const std::string& level) {
    std::vector<Attributes> out;
    const auto& all = patients();
    for (size_t pi = 0; pi < all.size(); ++pi) {
        const Patient& p = all[pi];
        if (level == "PATIENT") {
            out.push_back(patientAttributes(p));
            continue;
        }
        for (size_t si = 0; si < p.studies.size(); ++si) {
            const Study& s = p.studies[si];
            if (level == "STUDY") out.push_back(studyAttributes(p, pi, s, si));
            if (level != "SERIES") continue;
            for (size_t ri = 0; ri < s.seriesModalities.size(); ++ri)
                out.push_back(seriesAttributes(p, pi, si, ri, s.seriesModalities[ri]));
        }
    }
    return out;
}

constexpr ldpeer::MatchRules kRules{true};

} // namespace

bool matches(DCM_Tag tag, const std::string& key, const std::string& value) {
    return ldpeer::keyMatches(tag, key, value, kRules);
}

std::vector<Attributes> findMatches(const std::string& level, DCM_Object* query) {
    const std::vector<ldpeer::QueryKey> keys = ldpeer::queryKeys(query);
    std::vector<Attributes> out;
    for (const Attributes& candidate : candidates(level)) {
        bool ok = true;
        Attributes returned;
        for (const auto& [tag, value] : candidate) {
            auto key = std::find_if(keys.begin(), keys.end(),
                                    [tag](const ldpeer::QueryKey& k) { return k.tag == tag; });
            if (key == keys.end()) continue;
            ok = ok && ldpeer::keyMatches(key->vr, key->value, value, kRules);
            returned.emplace_back(tag, value);
        }
        if (ok) out.push_back(returned);
    }
    return out;
}

bool studyExists(const std::string& uid, int* series) {
    const auto& all = patients();
    for (size_t pi = 0; pi < all.size(); ++pi)
        for (size_t si = 0; si < all[pi].studies.size(); ++si)
            if (studyUID(pi, si) == uid) {
                *series = static_cast<int>(all[pi].studies[si].seriesModalities.size());
                return true;
            }
    return false;
}

void setAttributes(DCM_Object* object, const Attributes& attributes) {
    ldpeer::setAttributes(object, attributes);
}

std::string summary() {
    size_t studies = 0, series = 0;
    for (const Patient& p : patients()) {
        studies += p.studies.size();
        for (const Study& s : p.studies)
            series += s.seriesModalities.size();
    }
    return std::to_string(patients().size()) + " patients, " + std::to_string(studies) +
           " studies, " + std::to_string(series) + " series";
}

} // namespace demo
