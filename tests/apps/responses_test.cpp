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

constexpr DCM_Tag NAME = DCM_MAKETAG(0x0010, 0x0010);
constexpr DCM_Tag PATIENT_ID = DCM_MAKETAG(0x0010, 0x0020);
constexpr DCM_Tag BIRTH = DCM_MAKETAG(0x0010, 0x0030);
constexpr DCM_Tag STUDIES = DCM_MAKETAG(0x0020, 0x1200);

// A response record whose identifier holds the attributes (none: no data set).
struct Response {
    MSG_CFindRsp rsp{};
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

struct List {
    LST_List* handle = LST_Create();
    ~List() {
        clearRecordList(&handle);
        LST_Destroy(&handle);
    }
    PatientRecord* first() { return static_cast<PatientRecord*>(LST_Head(&handle)); }
};

TEST(PatientResponse, PendingMatchesBecomeRecords) {
    const std::string id64(64, '7'), id65(65, '7');
    struct Case {
        const char* what;
        uint16_t status;
        Attributes attributes;
        CONDITION result;
        bool added;
        const char* birth;
        uint32_t flags;
    };
    const Case cases[] = {
        {"full match",
         0xFF00,
         {{NAME, "Doe^Jane"}, {PATIENT_ID, "PAT1"}, {BIRTH, "19800101"}},
         SRV_NORMAL,
         true,
         "19800101",
         LD_BIRTH_DATE_PRESENT},
        {"other pending code",
         0xFF01,
         {{NAME, "Doe^Jane"}, {PATIENT_ID, "PAT1"}, {STUDIES, "3"}},
         SRV_NORMAL,
         true,
         "",
         LD_STUDIES_PRESENT},
        {"no birth date",
         0xFF00,
         {{NAME, "Doe^Jane"}, {PATIENT_ID, "PAT1"}},
         SRV_NORMAL,
         true,
         "",
         0},
        {"ID fills the field", 0xFF00, {{NAME, "X"}, {PATIENT_ID, id64}}, SRV_NORMAL, true, "", 0},
        {"no patient ID", 0xFF00, {{NAME, "Doe^Jane"}, {BIRTH, "19800101"}}, 0, false, "", 0},
        {"ID longer than its field", 0xFF00, {{NAME, "X"}, {PATIENT_ID, id65}}, 0, false, "", 0},
        {"pending without a data set", 0xFF00, {}, 0, false, "", 0},
        {"final", 0x0000, {}, SRV_NORMAL, false, "", 0},
        {"final with a stray data set",
         0x0000,
         {{NAME, "Doe^Jane"}, {PATIENT_ID, "PAT1"}},
         SRV_NORMAL,
         false,
         "",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Response r(c.status, c.attributes);
        List list;
        testing::internal::CaptureStdout();
        CONDITION result = patientResponse(nullptr, &r.rsp, 4, "1.2.840.10008.5.1.4.1.2.1.1",
                                           "PATIENT", list.handle);
        std::string out = testing::internal::GetCapturedStdout();
        COND_PopCondition(1);
        EXPECT_EQ(result, c.result);
        ASSERT_EQ(list.handle->count, c.added ? 1 : 0);
        if (c.added) {
            EXPECT_STREQ(list.first()->birthDate, c.birth);
            EXPECT_EQ(list.first()->presentFlags, c.flags);
            EXPECT_STREQ(list.first()->typedName, "");
        }
        if (c.result == SRV_NORMAL)
            EXPECT_EQ(out.rfind("Query Response:     4\nSOP Class:   1.2.840.10008.5.1.4.1.2.1.1\n"
                                "Query Level: PATIENT\nCFind Response\n",
                                0),
                      0u)
                << out;
        else
            EXPECT_EQ(out, "");
    }
}

TEST(StudyResponse, CopiesStartWithoutModalities) {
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

TEST(StudyResponse, MissingStudyKeyStopsTheFind) {
    Response r(0xFF00, {{DCM_MAKETAG(0x0020, 0x000D), "1.2.3"}});
    List list;
    EXPECT_EQ(studyResponse(nullptr, &r.rsp, 1, "", "STUDY", list.handle), 0u);
    EXPECT_EQ(list.handle->count, 0);
    COND_PopCondition(1);
}

} // namespace
