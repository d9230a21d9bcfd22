// The demo server's patients, studies and series, and query matching over
// them at the patient, study and series levels of the Patient Root model.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "apps/common/dataset.h"
#include "dcm/dcm.h"

namespace demo {

using Attributes = ldpeer::Attributes;

// Each match holds the attributes the query asked for (its return keys and
// matched keys) that the level knows, with their values.
std::vector<Attributes> findMatches(const std::string& level, DCM_Object* query);

// True when the study exists (for a move); its series count in *series.
bool studyExists(const std::string& studyUID, int* series);

// Sets each attribute on the object, with its dictionary VR.
void setAttributes(DCM_Object* object, const Attributes& attributes);

// One-line summary of the data, for the start-up banner.
std::string summary();

// Attribute matching as the demo server does it: the shared rules, with
// person names matched regardless of case.
bool matches(DCM_Tag tag, const std::string& key, const std::string& value);

} // namespace demo
