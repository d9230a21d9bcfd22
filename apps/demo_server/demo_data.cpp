/*
 * Holds a small fixed tree of patients, studies and series in memory and derives from it query
 * answers, retrieve selections and generated DICOM files. UIDs are computed from positions in the
 * tree, so a UID returned by findMatches can be given back to selectInstances, and writeInstance
 * puts the same one into the file. Queries run over attribute lists built per level by candidates;
 * retrieves run over the flat list from instances. Both tables are built on first use and do not
 * change afterwards, which keeps indexes and pointers into them valid.
 */
#include "apps/demo_server/demo_data.h"

#include <algorithm>
#include <cmath>

#include "apps/common/match.h"

namespace demo {
namespace {

// Each tag is the group in the upper 16 bits and the element in the lower: 0x0020000D is
// (0020,000D). They must stay compile-time constants, since uniqueValue uses them as case labels.
constexpr DCM_Tag STUDY_DATE = 0x00080020, ACCESSION = 0x00080050, MODALITY = 0x00080060,
                  MODALITIES_IN_STUDY = 0x00080061, STUDY_DESCRIPTION = 0x00081030,
                  PATIENT_NAME = 0x00100010, PATIENT_ID = 0x00100020, BIRTH_DATE = 0x00100030,
                  STUDY_UID = 0x0020000D, SERIES_UID = 0x0020000E, STUDY_ID = 0x00200010,
                  SERIES_NUMBER = 0x00200011, INSTANCE_NUMBER = 0x00200013,
                  PATIENT_STUDIES = 0x00201200, PATIENT_SERIES = 0x00201202,
                  PATIENT_INSTANCES = 0x00201204, STUDY_SERIES = 0x00201206,
                  STUDY_INSTANCES = 0x00201208, SOP_CLASS = 0x00080016, SOP_INSTANCE = 0x00080018;

// A made-up UID root for the generated data.
const std::string ROOT = "2.25.170141183460469231731687303715884105727";

// seriesModalities has one entry per series, and an entry's position gives the series its number
// and UID. Inserting one in the middle therefore renumbers those after it.
struct Study {
    std::string accession, date, description;
    std::vector<std::string> seriesModalities;
};

struct Patient {
    std::string id, name, birthDate;
    std::vector<Study> studies;
};

// Positions in this table go into all UIDs, so new patients and studies belong at the end if the
// existing UIDs are to stay. Two edge cases are covered on purpose of testing queries: a patient
// without studies and one with an empty birth date.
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

// What a series of each modality holds.
struct Kind {
    const char* modality;
    const char* sopClass;
    // Instances generated per series of this modality; both the counts in query answers and the
    // list from instances follow it.
    int instances;
    // Chooses the writer: addImage with pixel data when true, addDocument when false.
    bool image;
};

// The first row doubles as the fallback of kindOf, so its place matters.
constexpr Kind kKinds[] = {
    {"CT", "1.2.840.10008.5.1.4.1.1.2", 3, true},
    {"MR", "1.2.840.10008.5.1.4.1.1.4", 3, true},
    {"US", "1.2.840.10008.5.1.4.1.1.6.1", 2, true},
    {"CR", "1.2.840.10008.5.1.4.1.1.1", 1, true},
    {"MG", "1.2.840.10008.5.1.4.1.1.1.2", 1, true},
    {"XA", "1.2.840.10008.5.1.4.1.1.12.1", 2, true},
    {"PR", "1.2.840.10008.5.1.4.1.1.11.1", 1, false},  // grayscale softcopy presentation state
    {"SR", "1.2.840.10008.5.1.4.1.1.88.11", 1, false}, // basic text report
};

// An unlisted modality is treated as the first row, CT. A new modality in patients() thus needs a
// row in the table, or its series would be generated as three CT images.
const Kind& kindOf(const std::string& modality) {
    for (const Kind& k : kKinds)
        if (modality == k.modality) return k;
    return kKinds[0];
}

// The number after the root keeps the levels apart: 1 for studies, 2 for series, 3 for instances.
// Positions are written one-based, so the second study of the first patient ends in .1.1.2.
std::string studyUID(size_t patient, size_t study) {
    return ROOT + ".1." + std::to_string(patient + 1) + "." + std::to_string(study + 1);
}

std::string seriesUID(size_t patient, size_t study, size_t series) {
    return ROOT + ".2." + std::to_string(patient + 1) + "." + std::to_string(study + 1) + "." +
           std::to_string(series + 1);
}

// number is one-based already, unlike the three positions. The longest UID in this data ends in
// .3.1.2.12.1, which with the 44 characters of the root makes 55, within DICOM's limit of 64.
std::string instanceUID(size_t patient, size_t study, size_t series, int number) {
    return ROOT + ".3." + std::to_string(patient + 1) + "." + std::to_string(study + 1) + "." +
           std::to_string(series + 1) + "." + std::to_string(number);
}

// Each modality is listed once, in order of first appearance: CT, CT, PR gives CT\PR. The
// substring search is enough because the codes all have two letters; a code contained in a longer
// one would be lost.
std::string modalitiesIn(const Study& s) {
    std::string out;
    for (const std::string& m : s.seriesModalities)
        if (out.find(m) == std::string::npos) out += (out.empty() ? "" : "\\") + m;
    return out;
}

int instancesIn(const Study& s) {
    int n = 0;
    for (const std::string& m : s.seriesModalities)
        n += kindOf(m).instances;
    return n;
}

// The totals are summed from the studies on each call. The first patient has 2 studies, 3 + 12 =
// 15 series and 7 + 32 = 39 instances; a patient without studies gets zeros.
Attributes patientAttributes(const Patient& p) {
    size_t series = 0;
    int instances = 0;
    for (const Study& s : p.studies) {
        series += s.seriesModalities.size();
        instances += instancesIn(s);
    }
    return {{PATIENT_NAME, p.name},
            {PATIENT_ID, p.id},
            {BIRTH_DATE, p.birthDate},
            {PATIENT_STUDIES, std::to_string(p.studies.size())},
            {PATIENT_SERIES, std::to_string(series)},
            {PATIENT_INSTANCES, std::to_string(instances)}};
}

// pi and si must be the positions of p and s, since the UID and the study ID are made from them.
// The patient's name and ID are repeated so that a study query can filter on them.
Attributes studyAttributes(const Patient& p, size_t pi, const Study& s, size_t si) {
    return {{STUDY_DATE, s.date},
            {ACCESSION, s.accession},
            {MODALITIES_IN_STUDY, modalitiesIn(s)},
            {STUDY_DESCRIPTION, s.description},
            {PATIENT_NAME, p.name},
            {PATIENT_ID, p.id},
            {STUDY_UID, studyUID(pi, si)},
            {STUDY_ID, std::to_string(si + 1)},
            {STUDY_SERIES, std::to_string(s.seriesModalities.size())},
            {STUDY_INSTANCES, std::to_string(instancesIn(s))}};
}

// The patient ID and study UID of the levels above are included so that a series query can be
// narrowed by them.
Attributes seriesAttributes(const Patient& p, size_t pi, size_t si, size_t ri,
                            const std::string& modality) {
    return {{MODALITY, modality},
            {PATIENT_ID, p.id},
            {STUDY_UID, studyUID(pi, si)},
            {SERIES_UID, seriesUID(pi, si, ri)},
            {SERIES_NUMBER, std::to_string(ri + 1)}};
}

Attributes imageAttributes(const Instance& in) {
    return {{SOP_CLASS, in.sopClass},
            {SOP_INSTANCE, in.sopInstanceUID},
            {PATIENT_ID, patients()[in.patient].id},
            {STUDY_UID, studyUID(in.patient, in.study)},
            {SERIES_UID, seriesUID(in.patient, in.study, in.series)},
            {INSTANCE_NUMBER, std::to_string(in.number)}};
}

// Builds the full set of records at one level, unfiltered. A level other than the four known ones
// gives an empty list, so such a query finds nothing.
std::vector<Attributes> candidates(const std::string& level) {
    std::vector<Attributes> out;
    if (level == "IMAGE") {
        for (const Instance& in : instances())
            out.push_back(imageAttributes(in));
        return out;
    }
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

// --- Writing an instance ---------------------------------------------------

constexpr uint16_t kSide = 64;

// A disc on a dim background whose size and brightness change from slice
// to slice, with a fine texture, in 12 stored bits.
std::vector<uint16_t> pixelsOf(const Instance& in) {
    std::vector<uint16_t> pixels(size_t(kSide) * kSide);
    // The radius grows with the instance number, from 16 pixels for 1 to 24 for 3, and stays
    // inside the 64-pixel square. The centre is 31.5, between two pixels, because the side is
    // even.
    const double radius = 12.0 + 4.0 * in.number;
    const double centre = (kSide - 1) / 2.0;
    for (uint16_t y = 0; y < kSide; ++y)
        for (uint16_t x = 0; x < kSide; ++x) {
            const double d = std::hypot(x - centre, y - centre);
            // The texture runs from 0 to 31 and is shifted by the series position, so neighbouring
            // series differ. The background is then 20 to 51, and the brightest disc, in instance
            // 3, reaches 1100 + 180 + 124 = 1404, well below the 4096 values that 12 bits can
            // hold.
            const unsigned texture = (x * 7u + y * 13u + unsigned(in.series) * 5u) % 32u;
            pixels[size_t(y) * kSide + x] =
                uint16_t(d <= radius ? 1100 + 60 * in.number + texture * 4 : 20 + texture);
        }
    return pixels;
}

bool addShort(DCM_Object* object, DCM_Tag tag, uint16_t value) {
    DCM_ElementSpec e{tag, DCM_US, "", 1, 2, &value};
    return DCM_AddElement(object, &e) == DCM_NORMAL;
}

bool addImage(DCM_Object* object, const Instance& in) {
    const bool sectional = in.modality == "CT" || in.modality == "MR";
    // Slices lie 5 mm apart, equal to the slice thickness set below, so they touch without a gap:
    // instances 1, 2 and 3 are at 0, 5 and 10.
    const std::string z = std::to_string(5 * (in.number - 1));
    Attributes a = {
        {DCM_MAKETAG(0x0008, 0x0008), sectional ? "ORIGINAL\\PRIMARY\\AXIAL" : "ORIGINAL\\PRIMARY"},
        {DCM_MAKETAG(0x0028, 0x0004), "MONOCHROME2"}};
    if (sectional) {
        a.insert(a.end(), {{DCM_MAKETAG(0x0018, 0x0050), "5"},
                           {DCM_MAKETAG(0x0020, 0x0032), "-32\\-32\\" + z},
                           {DCM_MAKETAG(0x0020, 0x0037), "1\\0\\0\\0\\1\\0"},
                           {DCM_MAKETAG(0x0020, 0x1041), z},
                           {DCM_MAKETAG(0x0028, 0x0030), "1\\1"}});
    }
    // With the intercept of -1024, a CT disc of instance 1 (stored 1160 to 1284) reads as 136 to
    // 260, inside the window of -300 to 500, while the background falls below it. The other
    // modalities have no rescale, so their window of 0 to 2400 is laid over the stored values
    // directly.
    if (in.modality == "CT")
        a.insert(a.end(), {{DCM_MAKETAG(0x0028, 0x1050), "100"},
                           {DCM_MAKETAG(0x0028, 0x1051), "800"},
                           {DCM_MAKETAG(0x0028, 0x1052), "-1024"},
                           {DCM_MAKETAG(0x0028, 0x1053), "1"}});
    else
        a.insert(a.end(),
                 {{DCM_MAKETAG(0x0028, 0x1050), "1200"}, {DCM_MAKETAG(0x0028, 0x1051), "2400"}});
    bool ok = ldpeer::setAttributes(object, a);
    // The first pair spells out its type because the type of the list is deduced from it. Of the
    // values, 16 bits allocated, 12 stored and high bit 11 (12 - 1) belong together and must fit
    // the range pixelsOf produces; the last entry marks the samples as unsigned.
    for (auto [tag, value] : {std::pair<DCM_Tag, uint16_t>{DCM_MAKETAG(0x0028, 0x0002), 1},
                              {DCM_MAKETAG(0x0028, 0x0010), kSide},
                              {DCM_MAKETAG(0x0028, 0x0011), kSide},
                              {DCM_MAKETAG(0x0028, 0x0100), 16},
                              {DCM_MAKETAG(0x0028, 0x0101), 12},
                              {DCM_MAKETAG(0x0028, 0x0102), 11},
                              {DCM_MAKETAG(0x0028, 0x0103), 0}})
        ok = ok && addShort(object, tag, value);
    std::vector<uint16_t> pixels = pixelsOf(in);
    // The length is in bytes: 64 x 64 pixels of two bytes make 8192. The element points into the
    // vector, which therefore has to live until the add has returned.
    DCM_ElementSpec pixelData{DCM_MAKETAG(0x7FE0, 0x0010), DCM_OW,       "", 1,
                              uint32_t(pixels.size() * 2), pixels.data()};
    return ok && DCM_AddElement(object, &pixelData) == DCM_NORMAL;
}

// Reached for kinds whose image flag is false. What is not PR gets the report attributes, so a
// further kind without pixels would need a branch of its own.
bool addDocument(DCM_Object* object, const Instance& in, const Study& study) {
    if (in.modality == "PR")
        return ldpeer::setAttributes(object, {{DCM_MAKETAG(0x0070, 0x0080), "DEMO"},
                                              {DCM_MAKETAG(0x0070, 0x0081), "Demo display"},
                                              {DCM_MAKETAG(0x0070, 0x0082), study.date},
                                              {DCM_MAKETAG(0x0070, 0x0083), "120000"},
                                              {DCM_MAKETAG(0x0070, 0x0084), "Demo^Reader"}});
    return ldpeer::setAttributes(object, {{DCM_MAKETAG(0x0040, 0xA040), "CONTAINER"},
                                          {DCM_MAKETAG(0x0040, 0xA493), "UNVERIFIED"}});
}

} // namespace

// The order is patient, study, series, then number. selectInstances hands out pointers to these
// elements, so the list must not be changed once it is built.
const std::vector<Instance>& instances() {
    static const std::vector<Instance> all = [] {
        std::vector<Instance> out;
        const auto& ps = patients();
        for (size_t pi = 0; pi < ps.size(); ++pi)
            for (size_t si = 0; si < ps[pi].studies.size(); ++si) {
                const Study& s = ps[pi].studies[si];
                for (size_t ri = 0; ri < s.seriesModalities.size(); ++ri) {
                    const Kind& k = kindOf(s.seriesModalities[ri]);
                    for (int n = 1; n <= k.instances; ++n)
                        out.push_back(
                            {pi, si, ri, n, k.modality, k.sopClass, instanceUID(pi, si, ri, n)});
                }
            }
        return out;
    }();
    return all;
}

bool writeInstance(const Instance& in, const std::string& path) {
    const Patient& p = patients()[in.patient];
    const Study& s = p.studies[in.study];
    DCM_ObjectScope object;
    if (DCM_CreateObject(object.handle(), 0) != DCM_NORMAL) {
        COND_PopCondition(1);
        return false;
    }
    // The value is two bytes, the first of them zero, so it is added with an explicit length of 2;
    // text built from the literal would end at the zero.
    DCM_ElementSpec version{DCM_MAKETAG(0x0002, 0x0001), DCM_OB, "", 1, 2,
                            const_cast<char*>("\0\1")};
    bool ok = DCM_AddElement(object.handle(), &version) == DCM_NORMAL;
    // The class and instance UIDs stand both in the file header (group 0002) and in the data set,
    // and the two must agree. The transfer syntax named in the header is explicit little endian
    // and has to match the flag given to DCM_WriteFile below.
    ok = ok && ldpeer::setAttributes(object.handle(),
                                     {{DCM_MAKETAG(0x0002, 0x0002), in.sopClass},
                                      {DCM_MAKETAG(0x0002, 0x0003), in.sopInstanceUID},
                                      {DCM_MAKETAG(0x0002, 0x0010), "1.2.840.10008.1.2.1"},
                                      {DCM_MAKETAG(0x0002, 0x0012), "1.2.999.7.2.3.1995.2.11.3"},
                                      {DCM_MAKETAG(0x0002, 0x0013), "DEMO_SERVER"},
                                      {SOP_CLASS, in.sopClass},
                                      {SOP_INSTANCE, in.sopInstanceUID},
                                      {STUDY_DATE, s.date},
                                      {DCM_MAKETAG(0x0008, 0x0023), s.date},
                                      {DCM_MAKETAG(0x0008, 0x0030), "101500"},
                                      {DCM_MAKETAG(0x0008, 0x0033), "101500"},
                                      {ACCESSION, s.accession},
                                      {MODALITY, in.modality},
                                      {DCM_MAKETAG(0x0008, 0x0070), "lookup_desk demo"},
                                      {DCM_MAKETAG(0x0008, 0x0090), ""},
                                      {STUDY_DESCRIPTION, s.description},
                                      {DCM_MAKETAG(0x0008, 0x103E),
                                       in.modality + " series " + std::to_string(in.series + 1)},
                                      {PATIENT_NAME, p.name},
                                      {PATIENT_ID, p.id},
                                      {BIRTH_DATE, p.birthDate},
                                      {DCM_MAKETAG(0x0010, 0x0040), "O"},
                                      {STUDY_UID, studyUID(in.patient, in.study)},
                                      {SERIES_UID, seriesUID(in.patient, in.study, in.series)},
                                      {STUDY_ID, std::to_string(in.study + 1)},
                                      {SERIES_NUMBER, std::to_string(in.series + 1)},
                                      {INSTANCE_NUMBER, std::to_string(in.number)}});
    ok = ok && (kindOf(in.modality).image ? addImage(object.handle(), in)
                                          : addDocument(object.handle(), in, s));
    ok = ok && DCM_WriteFile(object.handle(), DCM_PART10_FILE | DCM_LITTLE_EXPLICIT,
                             path.c_str()) == DCM_NORMAL;
    // After the first failure the remaining steps are skipped through ok. The conditions are
    // discarded, so the caller learns of the failure from the result alone.
    if (!ok) COND_PopCondition(1);
    return ok;
}

bool matches(DCM_Tag tag, const std::string& key, const std::string& value) {
    return ldpeer::keyMatches(tag, key, value, kRules);
}

// Filters the candidates and returns just the attributes the query asked for. A key the level does
// not have neither excludes a record nor appears in it, so a query made up of such keys yields one
// empty record per candidate.
std::vector<Attributes> findMatches(const std::string& level, DCM_Object* query) {
    const std::vector<ldpeer::QueryKey> keys = ldpeer::queryKeys(query);
    std::vector<Attributes> out;
    for (const Attributes& candidate : candidates(level)) {
        bool ok = true;
        Attributes returned;
        for (const auto& [tag, value] : candidate) {
            // The copy t is needed because a structured binding cannot be captured directly before
            // C++20.
            auto key = std::find_if(keys.begin(), keys.end(),
                                    [t = tag](const ldpeer::QueryKey& k) { return k.tag == t; });
            if (key == keys.end()) continue;
            ok = ok && ldpeer::keyMatches(key->vr, key->value, value, kRules);
            returned.emplace_back(tag, value);
        }
        if (ok) out.push_back(returned);
    }
    return out;
}

namespace {

// Whether value is one of the backslash-separated list (padding ignored).
bool listed(const std::string& list, const std::string& value) {
    size_t begin = 0;
    for (;;) {
        size_t end = list.find('\\', begin);
        std::string item = list.substr(begin, end == std::string::npos ? end : end - begin);
        item.erase(0, item.find_first_not_of(' '));
        item.erase(item.find_last_not_of(' ') + 1);
        if (item == value) return true;
        if (end == std::string::npos) return false;
        begin = end + 1;
    }
}

struct UniqueKey {
    const char* level;
    DCM_Tag tag;
    const char* name;
};

// Ordered from the top level down; selectInstances relies on this when it stops at the level of
// the request.
constexpr UniqueKey kUniqueKeys[] = {
    {"PATIENT", PATIENT_ID, "Patient ID (0010,0020)"},
    {"STUDY", STUDY_UID, "Study Instance UID (0020,000D)"},
    {"SERIES", SERIES_UID, "Series Instance UID (0020,000E)"},
    {"IMAGE", SOP_INSTANCE, "SOP Instance UID (0008,0018)"},
};

// Any tag other than the three named gives the SOP Instance UID, which is the fourth entry of the
// table.
std::string uniqueValue(const Instance& in, DCM_Tag tag) {
    switch (tag) {
    case PATIENT_ID:
        return patients()[in.patient].id;
    case STUDY_UID:
        return studyUID(in.patient, in.study);
    case SERIES_UID:
        return seriesUID(in.patient, in.study, in.series);
    default:
        return in.sopInstanceUID;
    }
}

} // namespace

bool selectInstances(const std::string& level, DCM_Object* query,
                     std::vector<const Instance*>* selected, std::string* why) {
    std::vector<std::pair<DCM_Tag, std::string>> keys;
    for (const UniqueKey& k : kUniqueKeys) {
        // Keys above the requested level are optional and narrow the selection when given; the
        // level's own key is required. Keys below it are not read: a STUDY request looks at the
        // patient ID and the study UID, and a series UID in it has no effect.
        std::string value = ldpeer::valueText(query, k.tag);
        const bool own = level == k.level;
        if (own && value.empty()) {
            *why = std::string("Missing ") + k.name + " for a retrieve at the " + level + " level";
            return false;
        }
        if (!value.empty()) keys.emplace_back(k.tag, value);
        if (own) break;
    }
    // Reached once the keys have passed, so a refused request leaves the caller's list as it was.
    // No match is still a success, with an empty list.
    selected->clear();
    for (const Instance& in : instances()) {
        bool ok = true;
        for (const auto& [tag, value] : keys)
            ok = ok && listed(value, uniqueValue(in, tag));
        if (ok) selected->push_back(&in);
    }
    return true;
}

void setAttributes(DCM_Object* object, const Attributes& attributes) {
    // The qualifier is needed: in this namespace the plain name would also find this function
    // itself.
    ldpeer::setAttributes(object, attributes);
}

std::string summary() {
    size_t studies = 0, series = 0;
    for (const Patient& p : patients()) {
        studies += p.studies.size();
        for (const Study& s : p.studies)
            series += s.seriesModalities.size();
    }
    // For the table above this gives 6 patients, 7 studies, 25 series and 55 instances.
    return std::to_string(patients().size()) + " patients, " + std::to_string(studies) +
           " studies, " + std::to_string(series) + " series, " +
           std::to_string(instances().size()) + " instances";
}

} // namespace demo
