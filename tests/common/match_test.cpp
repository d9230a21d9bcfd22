#include "apps/common/match.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ldpeer::keyMatches;
using ldpeer::MatchRules;
using ldpeer::wildcardMatch;

// Plain dynamic programming over every prefix pair: slow but obviously right.
bool reference(const std::string& p, const std::string& t) {
    std::vector<std::vector<bool>> m(p.size() + 1, std::vector<bool>(t.size() + 1, false));
    m[0][0] = true;
    for (size_t i = 1; i <= p.size(); ++i)
        for (size_t j = 0; j <= t.size(); ++j)
            m[i][j] = p[i - 1] == '*'
                          ? m[i - 1][j] || (j > 0 && m[i][j - 1])
                          : j > 0 && m[i - 1][j - 1] && (p[i - 1] == '?' || p[i - 1] == t[j - 1]);
    return m[p.size()][t.size()];
}

// Every string up to the length over the alphabet.
std::vector<std::string> allStrings(const std::string& alphabet, size_t length) {
    std::vector<std::string> out{""};
    for (size_t begin = 0, n = 0; n < length; ++n) {
        size_t end = out.size();
        for (size_t i = begin; i < end; ++i)
            for (char c : alphabet)
                out.push_back(out[i] + c);
        begin = end;
    }
    return out;
}

TEST(Wildcard, AgreesWithTheReferenceOnEveryShortPattern) {
    const std::vector<std::string> patterns = allStrings("ab*?", 5);
    const std::vector<std::string> texts = allStrings("ab*", 5);
    for (const std::string& p : patterns)
        for (const std::string& t : texts)
            ASSERT_EQ(wildcardMatch(p, t), reference(p, t)) << p << " / " << t;
}

TEST(Wildcard, ManyStarsCostLittle) {
    // Exponential backtracking takes minutes here, far past the test's limit.
    const std::string name(40, 'A');
    EXPECT_FALSE(wildcardMatch("*A*A*A*A*A*A*A*A*B", name));
    EXPECT_FALSE(wildcardMatch("*A*A*A*A*A*A*A*A*A*A*A*A*A*A*A*A*B", name));
    EXPECT_TRUE(wildcardMatch("*A*A*A*A*A*A*A*A*", name));
    const std::string longName = std::string(10000, 'A') + "B";
    EXPECT_TRUE(wildcardMatch("*A*A*A*A*B", longName));
}

TEST(Wildcard, FoldsCaseOnlyWhenAsked) {
    EXPECT_TRUE(wildcardMatch("cu?ie*", "CURIE^MARIE", true));
    EXPECT_FALSE(wildcardMatch("cu?ie*", "CURIE^MARIE", false));
}

TEST(KeyMatching, RulesOfEachRepresentation) {
    const MatchRules fold{true}, exact{};
    struct Case {
        DCM_Vr vr;
        const char* key;
        const char* value;
        const MatchRules& rules;
        bool match;
    };
    const Case cases[] = {
        // Universal keys match empty values too, whatever the representation.
        {DCM_PN, "", "", exact, true},
        {DCM_DA, "*", "", exact, true},
        {DCM_UI, "  ", "1.2.3", exact, true},
        // Wildcards in text, never in UIDs, dates or numbers.
        {DCM_PN, "Cu*^M?rie", "Cu^Marie", exact, true},
        {DCM_LO, "DEMO00?", "DEMO001", exact, true},
        {DCM_UI, "1.2.*", "1.2.3", exact, false},
        {DCM_UI, "1.2.*", "1.2.*", exact, true},
        {DCM_DA, "2020*", "20200101", exact, false},
        {DCM_IS, "1?", "12", exact, false},
        // Case: person names may fold, nothing else does.
        {DCM_PN, "curie*", "Curie^Marie", fold, true},
        {DCM_PN, "curie*", "Curie^Marie", exact, false},
        {DCM_LO, "demo001", "DEMO001", fold, false},
        {DCM_CS, "ct", "CT", fold, false},
        // Ranges, bounds included; an empty value lies in none.
        {DCM_DA, "20200101-20201231", "20200101", exact, true},
        {DCM_DA, "20200101-20201231", "20201231", exact, true},
        {DCM_DA, "20200101-20201231", "20210101", exact, false},
        {DCM_DA, "-19000101", "18671107", exact, true},
        {DCM_DA, "19000101-", "18671107", exact, false},
        {DCM_DA, "-19000101", "", exact, false},
        {DCM_DA, "2020.01.01-2020.12.31", "20200615", exact, true},
        {DCM_TM, "1000-1100", "110030", exact, true},
        {DCM_TM, "1000-1100", "110100", exact, false},
        {DCM_TM, "10:00-", "095959", exact, false},
        {DCM_DT, "20200101-", "20200101120000", exact, true},
        {DCM_CS, "A-B", "A-B", exact, true}, // a dash is a range only in dates and times
        // Value lists: any key value against any stored value.
        {DCM_UI, "1.2.3\\1.2.4", "1.2.4", exact, true},
        {DCM_UI, "1.2.3\\1.2.4", "1.2.40", exact, false},
        {DCM_CS, "MR", "CT\\MR", exact, true},
        {DCM_CS, "US\\MR", "CT\\PR", exact, false},
        // Padding is not part of the value; leading spaces of LT are.
        {DCM_LO, "DEMO001 ", "DEMO001", exact, true},
        {DCM_SH, " A1", "A1  ", exact, true},
        {DCM_LT, " note", "note", exact, false},
        {DCM_PN, "Curie", "Curie^Marie", fold, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(keyMatches(c.vr, c.key, c.value, c.rules), c.match)
            << c.vr << " " << c.key << " / " << c.value;
}

TEST(KeyMatching, TakesTheRepresentationFromTheDictionary) {
    EXPECT_FALSE(keyMatches(DCM_MAKETAG(0x0020, 0x000D), "1.2.*", "1.2.3"));   // UI
    EXPECT_TRUE(keyMatches(DCM_MAKETAG(0x0010, 0x0010), "D*", "Doe"));         // PN
    EXPECT_TRUE(keyMatches(DCM_MAKETAG(0x0008, 0x0020), "2020-", "20240312")); // DA
    // A tag the dictionary lacks matches exactly and leaves no condition behind.
    EXPECT_TRUE(keyMatches(DCM_MAKETAG(0x0009, 0x1001), "x*", "x*"));
    EXPECT_FALSE(keyMatches(DCM_MAKETAG(0x0009, 0x1001), "x*", "xy"));
    CONDITION top = 0;
    char text[8];
    EXPECT_EQ(COND_TopCondition(&top, text, sizeof text), COND_NORMAL);
}

} // namespace
