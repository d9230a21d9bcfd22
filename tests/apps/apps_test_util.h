// Shared by the client's tests: the elements of an identifier as text.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "dcm/dcm.h"

namespace apptest {

// Every element of the object but group lengths, by tag, as its value text
// (pad removed).
inline std::map<DCM_Tag, std::string> elements(DCM_Object* object) {
    std::map<DCM_Tag, std::string> out;
    DCM_ScanParseObject(
        object, nullptr, 0, nullptr, 0,
        [](const DCM_ElementSpec* e, void* ctx) -> CONDITION {
            if (DCM_TAG_ELEMENT(e->tag) == 0) return DCM_NORMAL;
            std::string text;
            if (e->value != nullptr) text.assign(static_cast<const char*>(e->value), e->length);
            while (!text.empty() && (text.back() == ' ' || text.back() == '\0'))
                text.pop_back();
            (*static_cast<std::map<DCM_Tag, std::string>*>(ctx))[e->tag] = text;
            return DCM_NORMAL;
        },
        &out);
    return out;
}

struct Object {
    DCM_Object handle = nullptr;
    Object() { DCM_CreateObject(&handle, 0); }
    ~Object() {
        if (handle != nullptr) DCM_CloseObject(&handle);
    }
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    DCM_Object* operator&() { return &handle; }
};

} // namespace apptest
