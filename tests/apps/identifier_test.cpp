// Identifiers built from the client's records, and the list rows.
#include <cstring>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "apps/apps_test_util.h"
#include "apps/lookup_desk/query_interface.h"
#include "cond/condition.h"

using apptest::elements;
using apptest::Object;
using Elements = std::map<DCM_Tag, std::string>;

namespace {

// elements() gives back a map from tag to value, and these tags are its expected keys. The tests
// compare whole maps, so an element that a builder adds or leaves out fails them just as a wrong
// value does.
constexpr DCM_Tag LEVEL = DCM_MAKETAG(0x0008, 0x0052);
constexpr DCM_Tag STUDY_DATE = DCM_MAKETAG(0x0008, 0x0020);
constexpr DCM_Tag ACCESSION = DCM_MAKETAG(0x0008, 0x0050);
constexpr DCM_Tag MODALITY = DCM_MAKETAG(0x0008, 0x0060);
constexpr DCM_Tag NAME = DCM_MAKETAG(0x0010, 0x0010);
constexpr DCM_Tag PATIENT_ID = DCM_MAKETAG(0x0010, 0x0020);
constexpr DCM_Tag BIRTH = DCM_MAKETAG(0x0010, 0x0030);
constexpr DCM_Tag STUDY_UID = DCM_MAKETAG(0x0020, 0x000D);
constexpr DCM_Tag SERIES_UID = DCM_MAKETAG(0x0020, 0x000E);
constexpr DCM_Tag STUDY_ID = DCM_MAKETAG(0x0020, 0x0010);

// The typed name goes into typedName, the field from which the builder derives its name key; name
// stays empty because the record starts zeroed. snprintf cuts a value that is too long and still
// terminates it.
PatientRecord keys(const char* id, const char* typed, const char* birth) {
    PatientRecord p{};
    snprintf(p.patientID, sizeof p.patientID, "%s", id);
    snprintf(p.typedName, sizeof p.typedName, "%s", typed);
    snprintf(p.birthDate, sizeof p.birthDate, "%s", birth);
    return p;
}

// Leaves the modality slots zeroed, and the row tests below rely on that: they fill just the slots
// they need, and the first empty slot ends the list.
StudyRecord study(const char* accession, const char* id, const char* date, const char* uid) {
    StudyRecord s{};
    snprintf(s.accessionNumber, sizeof s.accessionNumber, "%s", accession);
    snprintf(s.studyID, sizeof s.studyID, "%s", id);
    snprintf(s.studyDate, sizeof s.studyDate, "%s", date);
    snprintf(s.studyInstanceUID, sizeof s.studyInstanceUID, "%s", uid);
    return s;
}

// nameKey is a std::string because two of the cases compute it at run time; the plain pointers
// refer to literals or to n63 and n64, which outlive the table.
struct PatientCase {
    const char* id;
    const char* typed;
    const char* birth;
    std::string nameKey;
};

TEST(PatientIdentifier, KeysGoOutAsTypedWithTheNameAsPrefixMatch) {
    const std::string n63(63, 'N'), n64(64, 'N');
    const PatientCase cases[] = {
        {"", "", "", "*"},                              // every field empty: universal name
        {"Pat-7 x", "Smith^J", "19700101", "Smith^J*"}, // case and inner space kept
        {"", n63.c_str(), "", n63 + "*"},               // 63 typed: 64-character key
        {"", n64.c_str(), "", n63 + "*"},               // a full field keeps room for the "*"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        Object id;
        PatientRecord k = keys(c.id, c.typed, c.birth);
        ASSERT_TRUE(buildPatientIdentifier(&k, &id));
        EXPECT_EQ(
            elements(&id),
            (Elements{
                {LEVEL, "PATIENT"}, {NAME, c.nameKey}, {PATIENT_ID, c.id}, {BIRTH, c.birth}}));
        // The builder leaves the key it made in the shared currentPatient record as well, with the
        // "*" appended, so the global changes with every call.
        EXPECT_EQ(std::string(currentPatient.name), c.nameKey);
    }
}

// Asks the object for the element sizes directly. DCM_NORMAL shows that the element is there, and
// length 0 that it has no value, which in a DICOM query requests the attribute without restricting
// the match.
TEST(PatientIdentifier, EmptyKeysAreZeroLength) {
    Object id;
    PatientRecord k = keys("", "", "");
    ASSERT_TRUE(buildPatientIdentifier(&k, &id));
    // Starts at a value other than zero, so that a call which left it untouched could not pass for
    // an empty element.
    uint32_t length = 99;
    ASSERT_EQ(DCM_GetElementSize(&id, PATIENT_ID, &length), DCM_NORMAL);
    EXPECT_EQ(length, 0u);
    ASSERT_EQ(DCM_GetElementSize(&id, BIRTH, &length), DCM_NORMAL);
    EXPECT_EQ(length, 0u);
}

TEST(StudyIdentifier, ReturnKeysEmptyWhateverTheWorkingRecordHeld) {
    // Puts stale values into the shared working record. If the builder took its return keys from
    // there without clearing them, "left over" and "1.2.3" would go out as matching keys and
    // narrow the search.
    snprintf(currentStudy.studyDate, sizeof currentStudy.studyDate, "left over");
    snprintf(currentStudy.studyInstanceUID, sizeof currentStudy.studyInstanceUID, "1.2.3");
    Object id;
    PatientRecord p = keys("PID1", "", "");
    ASSERT_TRUE(buildStudyIdentifier(&p, &id));
    EXPECT_EQ(elements(&id), (Elements{{STUDY_DATE, ""},
                                       {ACCESSION, ""},
                                       {LEVEL, "STUDY"},
                                       {PATIENT_ID, "PID1"},
                                       {STUDY_UID, ""},
                                       {STUDY_ID, ""}}));
}

TEST(SeriesIdentifier, MatchesPatientAndStudyAndIsPrinted) {
    Object id;
    PatientRecord p = keys("PID1", "", "");
    // Accession, study ID and date are filled in on purpose: none of them may reach the series
    // identifier, which names the study by its UID alone.
    StudyRecord s = study("A1", "S1", "20240101", "1.2.840.99.1");
    // The builder prints the identifier to stdout, so the capture has to begin before the call and
    // be collected before the output is searched. Only two substrings are looked for; the layout
    // of the print is left open.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(buildSeriesIdentifier(&p, &s, &id));
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(elements(&id), (Elements{{LEVEL, "SERIES"},
                                       {MODALITY, ""},
                                       {PATIENT_ID, "PID1"},
                                       {STUDY_UID, "1.2.840.99.1"},
                                       {SERIES_UID, ""}}));
    EXPECT_NE(printed.find("1.2.840.99.1"), std::string::npos) << printed;
    EXPECT_NE(printed.find("SERIES"), std::string::npos) << printed;
}

// The records also hold a name, a birth date, an accession number and a study date. The exact map
// comparison shows that a move sends none of these, just the level and the two identifying keys.
TEST(MoveIdentifier, LevelPatientAndStudyOnly) {
    Object id;
    PatientRecord p = keys("PID1", "Smith", "19700101");
    StudyRecord s = study("A1", "S1", "20240101", "1.2.840.99.1");
    ASSERT_TRUE(buildMoveIdentifier(&p, &s, &id));
    EXPECT_EQ(elements(&id),
              (Elements{{LEVEL, "STUDY"}, {PATIENT_ID, "PID1"}, {STUDY_UID, "1.2.840.99.1"}}));
}

TEST(IdentifierBuilders, RefusedHandleGivesFalse) {
    // The builders receive a valid pointer to a null handle, not a null pointer.
    DCM_Object none = nullptr;
    PatientRecord p = keys("PID1", "", "");
    StudyRecord s = study("", "", "", "1.2");
    EXPECT_FALSE(buildPatientIdentifier(&p, &none));
    EXPECT_FALSE(buildStudyIdentifier(&p, &none));
    EXPECT_FALSE(buildMoveIdentifier(&p, &s, &none));
    // The argument 1 clears the whole condition stack instead of its top entry, so whatever the
    // refused calls pushed does not stay for a later test in this process.
    COND_PopCondition(1);
}

// Fills name, the field that the row shows, which keys() leaves empty.
PatientRecord result(const char* id, const char* name, const char* birth) {
    PatientRecord p = keys(id, "", birth);
    snprintf(p.name, sizeof p.name, "%s", name);
    return p;
}

TEST(ListRows, PatientRowColumns) {
    char row[LD_PATIENT_ROW_SIZE];
    PatientRecord p = result("PID1", "Smith^John", "19700101");
    formatPatientRow(&p, 1, row);
    // Columns are padded to 16 and 30 characters with a blank after each; the date is followed by
    // four blanks, which belong to the row.
    EXPECT_STREQ(row, "PID1             Smith^John                     19700101    ");

    // Three full fields make a row longer than its buffer: it is cut there.
    const std::string full(64, 'x');
    p = result(full.c_str(), full.c_str(), full.c_str());
    // Overwrites the terminator of the first row, so strlen can stop at the last byte only if this
    // call wrote a zero there.
    memset(row, '#', sizeof row);
    formatPatientRow(&p, 1, row);
    EXPECT_EQ(strlen(row), LD_PATIENT_ROW_SIZE - 1);
    // Column widths are minimums: a 64-character ID is kept whole and pushes the later columns to
    // the right.
    EXPECT_EQ(std::string(row, 65), full + " ");
}

TEST(ListRows, StudyRowEndsInItsModalities) {
    struct Case {
        std::vector<const char*> modalities;
        const char* tail; // what follows the date column
    };
    // The tail is three blanks, then one blank before each modality: CT and MR give "   " + " CT"
    // + " MR". Repeated values are shown as they stand, not merged.
    const Case cases[] = {
        {{}, "   "},
        {{"CT", "MR"}, "    CT MR"},
        {{"CT", "CT", "CT"}, "    CT CT CT"},
        {{"CT", "", "MR"}, "    CT"}, // the first empty slot ends the list
    };
    for (const auto& c : cases) {
        StudyRecord s = study("ACC1", "S1", "20240101", "1.2");
        for (size_t i = 0; i < c.modalities.size(); ++i)
            snprintf(s.modalities[i], LD_SLOT_SIZE, "%s", c.modalities[i]);
        char row[LD_STUDY_ROW_SIZE];
        formatStudyRow(&s, 1, row);
        EXPECT_EQ(std::string(row),
                  std::string("ACC1             S1               20240101  ") + c.tail);
    }
}

// With no empty slot to stop at, the formatter has to end by the slot count. The row is 44 + 3 +
// 10 * 10 = 147 characters, so LD_STUDY_ROW_SIZE must be at least 148 for it to come out uncut.
TEST(ListRows, StudyRowWithAllTenSlotsFull) {
    StudyRecord s = study("", "", "", "");
    std::string tail = "   ";
    for (auto& slot : s.modalities) {
        snprintf(slot, LD_SLOT_SIZE, "%s", "ABCDEFGHI");
        tail += " ABCDEFGHI";
    }
    char row[LD_STUDY_ROW_SIZE];
    formatStudyRow(&s, 1, row);
    EXPECT_EQ(std::string(row), std::string(16 + 1 + 16 + 1 + 10, ' ') + tail);
}

} // namespace
