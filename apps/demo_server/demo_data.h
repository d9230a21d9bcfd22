// The demo server's patients, studies, series and instances, query
// matching over them at the patient, study, series and image levels, and
// the part-10 files of the instances (small images with real Pixel Data).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "apps/common/dataset.h"
#include "dcm/dcm.h"

namespace demo {

using Attributes = ldpeer::Attributes;

// One instance of the demo data. UIDs are fixed, so tests can name them:
// study <root>.1.P.S, series <root>.2.P.S.R, instance <root>.3.P.S.R.I
// (patient P, study S, series R, instance I, each counted from 1).
struct Instance {
    size_t patient, study, series; // indexes into the demo data
    int number;                    // Instance Number, from 1
    std::string modality, sopClass, sopInstanceUID;
};

// Every instance, in patient, study, series and instance order. Image
// series hold a few 64x64 16-bit slices; presentation states and reports
// one instance without Pixel Data.
const std::vector<Instance>& instances();

// Writes the instance as a part-10 file in Explicit VR Little Endian; the
// same bytes every time. False when it cannot be written (nothing is left
// on the condition stack).
bool writeInstance(const Instance& instance, const std::string& path);

// Each match holds the attributes the query asked for (its return keys and
// matched keys) that the level knows, with their values.
std::vector<Attributes> findMatches(const std::string& level, DCM_Object* query);

// The instances a C-MOVE or C-GET at the level selects: the level's unique
// key (Patient ID, Study, Series or SOP Instance UID; a list of UIDs is
// allowed) must be given, and each unique key above it that the query holds
// must agree. False, with the reason in *why, when the level's key is
// missing.
bool selectInstances(const std::string& level, DCM_Object* query,
                     std::vector<const Instance*>* selected, std::string* why);

// Sets each attribute on the object, with its dictionary VR.
void setAttributes(DCM_Object* object, const Attributes& attributes);

// One-line summary of the data, for the start-up banner.
std::string summary();

// Attribute matching as the demo server does it: the shared rules, with
// person names matched regardless of case.
bool matches(DCM_Tag tag, const std::string& key, const std::string& value);

} // namespace demo
