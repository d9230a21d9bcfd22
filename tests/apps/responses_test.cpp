// The find callbacks: which responses become records, and what they print.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "apps/apps_test_util.h"
#include "apps/demo_server/demo_data.h"
#include "apps/lookup_desk/query_interface.h"

namespace {

using demo::Attributes;

// Keys of the patient-level cases; the study and series tests define their own, since their levels
// use other tags.
constexpr DCM_Tag NAME = DCM_MAKETAG(0x0010, 0x0010);
constexpr DCM_Tag PATIENT_ID = DCM_MAKETAG(0x0010, 0x0020);
constexpr DCM_Tag BIRTH = DCM_MAKETAG(0x0010, 0x0030);
constexpr DCM_Tag STUDIES = DCM_MAKETAG(0x0020, 0x1200);

// A response record whose identifier holds the attributes (none: no data set).
struct Response {
    MSG_CFindRsp rsp{};
    // The record starts zeroed, so without attributes the identifier stays null and the type says
    // that no data set follows; that is how the "pending without a data set" case is made. The
    // destructor closes the identifier only if one was created. An object must not be copied, or
    // both copies would close the same one.
    explicit Response(uint16_t status, const Attributes& attributes = {}) {
        rsp.type = MSG_TYPE_C_FIND_RSP;
        rsp.status = status;
        rsp.dataSetType = MSG_DATASET_NONE;
        if (attributes.empty()) return;
        rsp.dataSetType = MSG_DATASET_PRESENT;
        DCM_CreateObject(&rsp.identifier, 0);
        demo::setAttributes(&rsp.identifier, attributes);
    }
    ~Response() {
        if (rsp.identifier != nullptr) DCM_CloseObject(&rsp.identifier);
    }
};

// Owns the list a callback fills. The records are cleared first and the list destroyed after, so
// each case starts with an empty list and leaves nothing behind.
struct List {
    LST_List* handle = LST_Create();
    ~List() {
        clearRecordList(&handle);
        LST_Destroy(&handle);
    }
    // Meant for use after the count has been checked, since the tests read through the pointer
    // without looking for null.
    PatientRecord* first() { return static_cast<PatientRecord*>(LST_Head(&handle)); }
};

// A condition the caller had on the stack must still be on top after any
// response: what a failed parse pushed is the callback's own to remove.
struct StackGuard {
    StackGuard() { COND_PushCondition(0x00990091, "earlier"); }
    ~StackGuard() { COND_PopCondition(1); }
    // Compares by text only; the buffer has ample room for "earlier".
    std::string top() const {
        CONDITION cond;
        char text[32];
        COND_TopCondition(&cond, text, sizeof text);
        return text;
    }
};

// Every response is printed, and none ends the find: a match that cannot
// be read is read again value by value, listed when its Patient ID can be
// used, skipped otherwise.
TEST(PatientResponse, PendingMatchesBecomeRecordsAndNoneEndsTheFind) {
    // The lengths sit around the 64 characters the fields hold. An ID of 64 is kept whole and one
    // of 65 gets the match skipped, while a name of 70 is cut to 64 and the match still listed. A
    // cut name is only a poorer label, but a cut ID could name another patient.
    const std::string id64(64, '7'), id65(65, '7'), name70(70, 'N');
    struct Case {
        const char* what;
        uint16_t status;
        Attributes attributes;
        bool added;
        const char* birth;
        uint32_t flags;
        std::string name;
    };
    // The last three columns are read only when a record is expected, so in skipped cases they are
    // fillers. The flags tell an absent value from a present one: the case with two values too
    // many to read at once, name70 and STUDIES, must still report the study count.
    const Case cases[] = {
        {"full match",
         0xFF00,
         {{NAME, "Doe^Jane"}, {PATIENT_ID, "PAT1"}, {BIRTH, "19800101"}},
         true,
         "19800101",
         LD_BIRTH_DATE_PRESENT,
         "Doe^Jane"},
        {"other pending code",
         0xFF01,
         {{NAME, "Doe^Jane"}, {PATIENT_ID, "PAT1"}, {STUDIES, "3"}},
         true,
         "",
         LD_STUDIES_PRESENT,
         "Doe^Jane"},
        {"no birth date",
         0xFF00,
         {{NAME, "Doe^Jane"}, {PATIENT_ID, "PAT1"}},
         true,
         "",
         0,
         "Doe^Jane"},
        {"ID fills the field", 0xFF00, {{NAME, "X"}, {PATIENT_ID, id64}}, true, "", 0, "X"},
        {"no name",
         0xFF00,
         {{PATIENT_ID, "PAT1"}, {BIRTH, "19800101"}},
         true,
         "19800101",
         LD_BIRTH_DATE_PRESENT,
         ""},
        {"name longer than its field",
         0xFF00,
         {{NAME, name70}, {PATIENT_ID, "PAT1"}, {STUDIES, "2"}},
         true,
         "",
         LD_STUDIES_PRESENT,
         std::string(64, 'N')},
        {"no patient ID", 0xFF00, {{NAME, "Doe^Jane"}, {BIRTH, "19800101"}}, false, "", 0, ""},
        {"ID longer than its field", 0xFF00, {{NAME, "X"}, {PATIENT_ID, id65}}, false, "", 0, ""},
        {"pending without a data set", 0xFF00, {}, false, "", 0, ""},
        {"final", 0x0000, {}, false, "", 0, ""},
        {"final with a stray data set",
         0x0000,
         {{NAME, "Doe^Jane"}, {PATIENT_ID, "PAT1"}},
         false,
         "",
         0,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Response r(c.status, c.attributes);
        List list;
        // Declared after the response and the list, so that "earlier" is pushed last and is on top
        // when the callback begins. Anything the callback leaves behind would then cover it.
        StackGuard stack;
        testing::internal::CaptureStdout();
        CONDITION result = patientResponse(nullptr, &r.rsp, 4, "1.2.840.10008.5.1.4.1.2.1.1",
                                           "PATIENT", list.handle);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(stack.top(), "earlier");
        // Expected of skipped matches and final responses as well: any other result would end the
        // find.
        EXPECT_EQ(result, SRV_NORMAL);
        // Fatal, because the checks below read the first record. It leaves the whole test, so the
        // remaining cases do not run after a wrong count.
        ASSERT_EQ(list.handle->count, c.added ? 1 : 0);
        if (c.added) {
            EXPECT_STREQ(list.first()->birthDate, c.birth);
            EXPECT_EQ(list.first()->presentFlags, c.flags);
            EXPECT_STREQ(list.first()->typedName, "");
            EXPECT_EQ(list.first()->name, c.name);
        }
        // A search from the back limited to position 0 is a prefix test. The heading must be
        // printed for every case, listed or not; what follows it is left open.
        EXPECT_EQ(out.rfind("Query Response:     4\nSOP Class:   1.2.840.10008.5.1.4.1.2.1.1\n"
                            "Query Level: PATIENT\nCFind Response\n",
                            0),
                  0u)
            << out;
    }
}

TEST(StudyResponse, CopiesStartWithoutModalities) {
    // currentStudy is shared by all study responses. The modality left in it here stands for one
    // from an earlier study, and the new record must not inherit it.
    snprintf(currentStudy.modalities[0], LD_SLOT_SIZE, "CT");
    Response r(0xFF00, {{DCM_MAKETAG(0x0008, 0x0020), "20240101"},
                        {DCM_MAKETAG(0x0008, 0x0050), "ACC1"},
                        {DCM_MAKETAG(0x0020, 0x0010), "S1"},
                        {DCM_MAKETAG(0x0020, 0x000D), "1.2.3"}});
    List list;
    testing::internal::CaptureStdout();
    EXPECT_EQ(studyResponse(nullptr, &r.rsp, 1, "", "STUDY", list.handle), SRV_NORMAL);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(list.handle->count, 1);
    auto* s = static_cast<StudyRecord*>(LST_Head(&list.handle));
    EXPECT_STREQ(s->studyInstanceUID, "1.2.3");
    EXPECT_STREQ(s->modalities[0], "");
}

// Only the Study Instance UID is needed: the series finds and a move name it.
TEST(StudyResponse, AStudyNeedsOnlyAUsableUid) {
    const DCM_Tag DATE = DCM_MAKETAG(0x0008, 0x0020), ACCESSION = DCM_MAKETAG(0x0008, 0x0050),
                  UID = DCM_MAKETAG(0x0020, 0x000D);
    struct Case {
        const char* what;
        Attributes attributes;
        bool added;
        const char* accession;
    };
    // An overlong accession number is cut and the study kept, but an overlong UID, here 66
    // characters against the 64 that DICOM allows, gets it skipped: a shortened UID would name
    // some other study in later requests.
    const Case cases[] = {
        {"only the UID", {{UID, "1.2.3"}}, true, ""},
        {"accession longer than its field",
         {{UID, "1.2.3"}, {ACCESSION, std::string(70, 'A')}, {DATE, "20240101"}},
         true,
         "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
        {"no UID", {{ACCESSION, "ACC1"}, {DATE, "20240101"}}, false, ""},
        {"UID longer than its field", {{UID, "1." + std::string(64, '2')}}, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Response r(0xFF00, c.attributes);
        List list;
        StackGuard stack;
        testing::internal::CaptureStdout();
        EXPECT_EQ(studyResponse(nullptr, &r.rsp, 1, "", "STUDY", list.handle), SRV_NORMAL);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(stack.top(), "earlier");
        // Needed before the record is read below, and equally the check that a study without a
        // usable UID left the list empty.
        ASSERT_EQ(list.handle->count, c.added ? 1 : 0);
        if (c.added) {
            EXPECT_STREQ(static_cast<StudyRecord*>(LST_Head(&list.handle))->accessionNumber,
                         c.accession);
        }
    }
}

// A series serves its modality only.
TEST(SeriesResponse, AModalityIsWhatCounts) {
    const DCM_Tag UID = DCM_MAKETAG(0x0020, 0x000E), MODALITY = DCM_MAKETAG(0x0008, 0x0060);
    struct Case {
        const char* what;
        Attributes attributes;
        const char* modality; // null: skipped
    };
    // The reverse of the study rule: a missing UID does no harm, a missing modality gets the
    // series skipped. The 20 letters come back as 16, the longest value of a DICOM code string.
    const Case cases[] = {
        {"both keys", {{UID, "1.2.3.1"}, {MODALITY, "CT"}}, "CT"},
        {"no series UID", {{MODALITY, "MR"}}, "MR"},
        {"modality longer than its field",
         {{UID, "1.2"}, {MODALITY, std::string(20, 'M')}},
         "MMMMMMMMMMMMMMMM"},
        {"no modality", {{UID, "1.2.3.1"}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Response r(0xFF00, c.attributes);
        List list;
        StackGuard stack;
        testing::internal::CaptureStdout();
        EXPECT_EQ(seriesResponse(nullptr, &r.rsp, 1, "", "SERIES", list.handle), SRV_NORMAL);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(stack.top(), "earlier");
        // The null modality doubles as the mark for a skipped series, so no separate flag is
        // needed in the table.
        ASSERT_EQ(list.handle->count, c.modality != nullptr ? 1 : 0);
        if (c.modality != nullptr) {
            EXPECT_STREQ(static_cast<SeriesRecord*>(LST_Head(&list.handle))->modality, c.modality);
        }
    }
}

} // namespace
