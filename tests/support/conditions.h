// The condition stack as the tests read it.
#pragma once

#include <string>
#include <vector>

#include "cond/condition.h"

namespace ldtest {

// Texts on the condition stack, oldest first; the stack is left as it was.
inline std::vector<std::string> stackTexts() {
    static std::vector<std::string> texts; // the visitor is a plain function
    texts.clear();
    COND_ExtractConditions([](CONDITION, const char* text) {
        texts.insert(texts.begin(), text);
        return 1;
    });
    return texts;
}

} // namespace ldtest
