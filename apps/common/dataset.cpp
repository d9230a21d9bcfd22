/*
 * Writes text elements into DICOM objects and reads them back as unpadded strings. Writing takes
 * the representation from the dictionary and refuses tags that are not text. Reading first scans
 * the object for its element descriptions, then scans again to fetch a value into a buffer of the
 * described length. Each lookup repeats the scan and keeps no state between calls.
 */
#include "apps/common/dataset.h"

#include <vector>

namespace ldpeer {
namespace {

std::string unpadded(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0'))
        text.pop_back();
    return text;
}

// The element's value through a flagged descriptor, which also reads a
// value still in a spill file. The object's lookups here push nothing.
std::string readValue(DCM_Object* object, const DCM_ElementSpec& found) {
    if (found.length == 0 || found.length == 0xFFFFFFFF) return std::string();
    // The extra zero byte ends the text even when the value fills its whole length.
    std::vector<char> buffer(size_t(found.length) + 1, '\0');
    uint32_t flags = 0;
    DCM_FlaggedElement f{found, 1, &flags};
    f.e.value = buffer.data();
    DCM_ScanParseObject(object, nullptr, 0, &f, 1, nullptr, nullptr);
    // No flag set means the scan did not deliver the value.
    if (flags == 0) return std::string();
    return unpadded(std::string(buffer.data()));
}

struct Scan {
    std::vector<DCM_ElementSpec> elements;
};

CONDITION collect(const DCM_ElementSpec* e, void* ctx) {
    static_cast<Scan*>(ctx)->elements.push_back(*e);
    return DCM_NORMAL;
}

std::vector<DCM_ElementSpec> elementsOf(DCM_Object* object) {
    Scan scan;
    DCM_ScanParseObject(object, nullptr, 0, nullptr, 0, collect, &scan);
    return scan.elements;
}

} // namespace

bool setText(DCM_Object* object, DCM_Tag tag, const std::string& value) {
    // DCM_UK is a placeholder that the dictionary lookup replaces. The const_cast only fits the
    // descriptor's field type.
    DCM_ElementSpec e{tag, DCM_UK, "", 1, uint32_t(value.size()), const_cast<char*>(value.data())};
    if (DCM_LookupElement(&e) != DCM_NORMAL) {
        COND_PopCondition(0);
        return false;
    }
    if (!DCM_IsStringVR(e.representation)) return false;
    if (DCM_ModifyElement(object, &e, 1, nullptr, 0, nullptr) != DCM_NORMAL) {
        COND_PopCondition(0);
        return false;
    }
    return true;
}

bool setAttributes(DCM_Object* object, const Attributes& attributes) {
    bool all = true;
    // setText stands before all, so a failure does not keep later attributes from being set.
    for (const auto& [tag, value] : attributes)
        all = setText(object, tag, value) && all;
    return all;
}

std::string valueText(DCM_Object* object, DCM_Tag tag) {
    for (const DCM_ElementSpec& e : elementsOf(object))
        if (e.tag == tag) return DCM_IsStringVR(e.representation) ? readValue(object, e) : "";
    return std::string();
}

std::vector<QueryKey> queryKeys(DCM_Object* query) {
    std::vector<QueryKey> keys;
    for (const DCM_ElementSpec& e : elementsOf(query)) {
        // Element number 0 marks a group length.
        if (DCM_TAG_ELEMENT(e.tag) == 0 || e.tag == kQueryLevel || e.tag == kSpecificCharacterSet ||
            e.representation == DCM_SQ)
            continue;
        // A key that is not text is still listed, with an empty value.
        keys.push_back(
            {e.tag, e.representation, DCM_IsStringVR(e.representation) ? readValue(query, e) : ""});
    }
    return keys;
}

} // namespace ldpeer
