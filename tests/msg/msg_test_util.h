// Small helpers shared by the message tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cond/condition.h"
#include "dcm/dcm.h"

namespace msgtest {

// A clean condition stack around each test and an object closed after it.
class ObjectTest : public ::testing::Test {
  protected:
    // The argument 1 clears the whole stack, where 0 takes off the top condition alone. Conditions
    // left by an earlier test would otherwise reach the checks of this one.
    void SetUp() override { COND_PopCondition(1); }
    void TearDown() override {
        // The object is closed before the stack is cleared, so a condition pushed by the close
        // goes too.
        if (object != nullptr) DCM_CloseObject(&object);
        COND_PopCondition(1);
    }
    // Owned by the fixture: a test that closes it must set it back to null, or TearDown closes it
    // again.
    DCM_Object object = nullptr;
};

inline std::string topText() {
    CONDITION cond;
    char text[COND_MAX_TEXT + 1];
    COND_TopCondition(&cond, text, sizeof text);
    return text;
}

// For tests that need just the code; the short text buffer is thrown away. Reading the top does
// not remove it.
inline CONDITION topCondition() {
    CONDITION cond;
    char text[8];
    COND_TopCondition(&cond, text, sizeof text);
    return cond;
}

inline void addUS(DCM_Object* object, DCM_Tag tag, uint16_t value) {
    DCM_ElementSpec e{};
    e.tag = tag;
    e.representation = DCM_US;
    e.multiplicity = 1;
    e.length = 2;
    // Points at this function's own parameter, so the address is good only until the function
    // returns.
    e.value = &value;
    DCM_AddElement(object, &e);
}

inline void addText(DCM_Object* object, DCM_Tag tag, DCM_Vr vr, const std::string& text) {
    DCM_ElementSpec e{};
    e.tag = tag;
    e.representation = vr;
    e.multiplicity = 1;
    // Counts the bytes without a terminator and adds no padding: "PID1" gives 4.
    e.length = uint32_t(text.size());
    e.value = const_cast<char*>(text.data());
    DCM_AddElement(object, &e);
}

// Every element of an object, in stored order.
struct Element {
    DCM_Tag tag;
    std::vector<unsigned char> value;
};

// The lambda captures nothing, so that it converts to a plain function pointer; the vector reaches
// it through ctx instead. A null value is stored as an empty vector.
inline std::vector<Element> elementsOf(DCM_Object* object) {
    std::vector<Element> out;
    auto collect = [](const DCM_ElementSpec* e, void* ctx) -> CONDITION {
        const auto* bytes = static_cast<const unsigned char*>(e->value);
        static_cast<std::vector<Element>*>(ctx)->push_back(
            {e->tag, bytes ? std::vector<unsigned char>(bytes, bytes + e->length)
                           : std::vector<unsigned char>{}});
        return DCM_NORMAL;
    };
    DCM_ScanParseObject(object, nullptr, 0, nullptr, 0, collect, &out);
    return out;
}

inline bool hasElement(DCM_Object* object, DCM_Tag tag) {
    uint32_t size = 0;
    if (DCM_GetElementSize(object, tag, &size) == DCM_NORMAL) return true;
    // Takes off the condition that the failed lookup pushed, so asking for a missing element
    // leaves the stack as it was.
    COND_PopCondition(0);
    return false;
}

inline uint16_t usValue(DCM_Object* object, DCM_Tag tag) {
    // Stays 0 if the parse stores nothing, so a missing element and a stored 0 look the same to
    // the caller.
    uint16_t value = 0;
    DCM_ElementSpec e{};
    e.tag = tag;
    e.representation = DCM_US;
    e.length = 2;
    e.value = &value;
    DCM_ParseObject(object, &e, 1, nullptr, 0, nullptr);
    return value;
}

inline std::string textValue(DCM_Object* object, DCM_Tag tag) {
    char buffer[256] = {};
    DCM_ElementSpec e{};
    e.tag = tag;
    e.representation = DCM_LO;
    // One byte less than the buffer, so that the zero in the last place always ends the text.
    e.length = sizeof buffer - 1;
    e.value = buffer;
    DCM_ParseObject(object, &e, 1, nullptr, 0, nullptr);
    return buffer;
}

} // namespace msgtest
