// Small helpers shared by the UID tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cond/condition.h"

namespace uidtest {

inline void writeText(const std::string& path, const std::string& text) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file, so a read that follows sees the whole text.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The stack, newest first; empties it.
inline std::vector<std::pair<CONDITION, std::string>> takeStack() {
    // Being static, it needs no capture in the lambda below, and it must be cleared on each call.
    // The return copies it, so earlier results stay intact.
    static std::vector<std::pair<CONDITION, std::string>> seen;
    seen.clear();
    COND_ExtractConditions([](CONDITION c, const char* t) { return seen.emplace_back(c, t), 1; });
    COND_PopCondition(1);
    return seen;
}

} // namespace uidtest
