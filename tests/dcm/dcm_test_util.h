// Small helpers for the DCM object tests: the condition stack as a list,
// and objects that close themselves.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cond/condition.h"
#include "dcm/dcm.h"

namespace dcmtest {

// Conditions on the stack, top first.
inline std::vector<CONDITION> conditionStack() {
    static std::vector<CONDITION>* sink;
    std::vector<CONDITION> out;
    sink = &out;
    COND_ExtractConditions([](CONDITION c, const char*) {
        sink->push_back(c);
        return 1;
    });
    return out;
}

inline std::string topText() {
    CONDITION c;
    char text[512];
    COND_TopCondition(&c, text, sizeof text);
    return text;
}

inline void clearConditions() {
    COND_PopCondition(1);
}

struct Object {
    DCM_Object handle = nullptr;
    explicit Object(uint32_t options = 0) { DCM_CreateObject(&handle, options); }
    ~Object() {
        if (handle != nullptr) DCM_CloseObject(&handle);
    }
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    DCM_Object* operator&() { return &handle; }
};

inline DCM_ElementSpec spec(DCM_Tag tag, DCM_Vr vr, const void* value, uint32_t length,
                            uint32_t multiplicity = 1) {
    DCM_ElementSpec e{};
    e.tag = tag;
    e.representation = vr;
    e.multiplicity = multiplicity;
    e.length = length;
    e.value = const_cast<void*>(value);
    return e;
}

// value must outlive the descriptor (a literal, usually).
inline DCM_ElementSpec text(DCM_Tag tag, DCM_Vr vr, const char* value) {
    return spec(tag, vr, value, static_cast<uint32_t>(std::strlen(value)));
}

} // namespace dcmtest
