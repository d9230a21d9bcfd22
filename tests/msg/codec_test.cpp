// Building command objects from records and parsing them back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "msg/messages.h"
#include "msg/msg_private.h"
#include "msg/msg_test_util.h"
#include "thr/vktthread.h"

using namespace msgtest;

namespace {

// Checks the command codec in both directions: a record is filled, MSG_BuildCommand turns it into
// a DICOM object, the object is inspected element by element, and MSG_ParseCommand reads it back.
// Other tests add elements by hand, to parse objects with missing, oversized or unsupported
// content, and compare the returned condition and the text on top of the condition stack. The
// parser takes the address of a record pointer: a null pointer makes it allocate the record, which
// MSG_Free releases, and a non-null one is filled in place. The condition stack and the allocation
// hook outlive a single call, so tests clear or restore them between steps.
constexpr char VERIFICATION[] = "1.2.840.10008.1.1";
constexpr char PATIENT_FIND[] = "1.2.840.10008.5.1.4.1.2.1.1";
constexpr char PATIENT_MOVE[] = "1.2.840.10008.5.1.4.1.2.1.2";

// Adds nothing to ObjectTest, which supplies the object handle used below; it gives these tests a
// suite name of their own.
class MsgCodec : public msgtest::ObjectTest {};

TEST_F(MsgCodec, EchoRequestHoldsExactlyItsFourElements) {
    // Zeroed first, so that whatever the test does not set is zero or empty and cannot add an
    // element by accident.
    MSG_CEchoRq rq{};
    rq.type = MSG_TYPE_C_ECHO_RQ;
    rq.messageID = 1;
    rq.dataSetType = MSG_DATASET_NONE;
    strcpy(rq.classUID, VERIFICATION);
    ASSERT_EQ(MSG_BuildCommand(&rq, &object), MSG_NORMAL);

    std::vector<Element> elements = elementsOf(&object);
    std::vector<DCM_Tag> tags;
    // Comparing the whole tag list, not asking for single tags, also catches an extra element or a
    // wrong order.
    for (const Element& e : elements)
        tags.push_back(e.tag);
    // (0000,0000) is the object's own group length element.
    EXPECT_EQ(tags,
              (std::vector<DCM_Tag>{0x00000000, 0x00000002, 0x00000100, 0x00000110, 0x00000800}));
    // The UID has 17 characters, an odd length, which DICOM pads to an even one with a NUL; the
    // comparison is with the text without that pad.
    EXPECT_EQ(textValue(&object, 0x00000002), VERIFICATION);
    EXPECT_EQ(usValue(&object, 0x00000100), MSG_CMD_C_ECHO_RQ);
    EXPECT_EQ(usValue(&object, 0x00000110), 1);
    EXPECT_EQ(usValue(&object, 0x00000800), MSG_DATASET_NONE);
}

TEST_F(MsgCodec, FindResponseAlwaysCarriesClassUidAndParsesWithItsBit) {
    MSG_CFindRsp rsp{};
    rsp.type = MSG_TYPE_C_FIND_RSP;
    rsp.messageIDRespondedTo = 12;
    rsp.dataSetType = MSG_DATASET_PRESENT;
    rsp.status = MSG_DIMSE_PENDING;
    strcpy(rsp.classUID, PATIENT_FIND);
    // Filled in, but conditionalFields stays 0, so the comment must be left out of the object,
    // while the class UID is written without needing its bit.
    strcpy(rsp.errorComment, "not written");
    ASSERT_EQ(MSG_BuildCommand(&rsp, &object), MSG_NORMAL);
    EXPECT_TRUE(hasElement(&object, 0x00000002));
    EXPECT_FALSE(hasElement(&object, 0x00000902));

    // Null asks the parser to allocate the record; the pointer is passed by address so that it can
    // be set.
    MSG_CFindRsp* parsed = nullptr;
    ASSERT_EQ(MSG_ParseCommand(&object, &parsed), MSG_NORMAL);
    EXPECT_EQ(parsed->type, MSG_TYPE_C_FIND_RSP);
    // The round trip does not preserve the flags: 0 went into the build, and the class UID bit
    // comes out because the element was found.
    EXPECT_EQ(parsed->conditionalFields, MSG_K_C_FINDRSP_CLASSUID);
    EXPECT_EQ(parsed->messageIDRespondedTo, 12);
    EXPECT_EQ(parsed->dataSetType, MSG_DATASET_PRESENT);
    EXPECT_EQ(parsed->status, MSG_DIMSE_PENDING);
    EXPECT_STREQ(parsed->classUID, PATIENT_FIND);
    EXPECT_STREQ(parsed->errorComment, "");
    // The data set type only announces a data set. Parsing the command does not supply one, so the
    // identifier stays null even with MSG_DATASET_PRESENT.
    EXPECT_EQ(parsed->identifier, nullptr);
    EXPECT_EQ(MSG_Free(&parsed), MSG_NORMAL);
    EXPECT_EQ(parsed, nullptr);
}

TEST_F(MsgCodec, MoveResponseWritesOnlyTheFlaggedCounts) {
    MSG_CMoveRsp rsp{};
    rsp.type = MSG_TYPE_C_MOVE_RSP;
    rsp.conditionalFields = MSG_K_C_MOVE_REMAINING | MSG_K_C_MOVE_COMPLETED;
    rsp.status = MSG_DIMSE_PENDING;
    // Four different numbers, so that a count written to or read from its neighbour's element
    // would show. The last two are set without their bits.
    rsp.remainingSubOperations = 3;
    rsp.completedSubOperations = 4;
    rsp.failedSubOperations = 5;
    rsp.warningSubOperations = 6;
    ASSERT_EQ(MSG_BuildCommand(&rsp, &object), MSG_NORMAL);
    EXPECT_EQ(usValue(&object, 0x00001020), 3);
    EXPECT_EQ(usValue(&object, 0x00001021), 4);
    EXPECT_FALSE(hasElement(&object, 0x00001022));
    EXPECT_FALSE(hasElement(&object, 0x00001023));
    // Unlike the find response, a move response writes its class UID only under a bit, which is
    // not set here.
    EXPECT_FALSE(hasElement(&object, 0x00000002));

    MSG_CMoveRsp* parsed = nullptr;
    ASSERT_EQ(MSG_ParseCommand(&object, &parsed), MSG_NORMAL);
    EXPECT_EQ(parsed->conditionalFields, MSG_K_C_MOVE_REMAINING | MSG_K_C_MOVE_COMPLETED);
    EXPECT_EQ(parsed->remainingSubOperations, 3);
    EXPECT_EQ(parsed->completedSubOperations, 4);
    // The 5 in the built record was not flagged and so did not travel; an absent count is read
    // back as 0.
    EXPECT_EQ(parsed->failedSubOperations, 0);
    EXPECT_EQ(parsed->warningSubOperations, 0);
    MSG_Free(&parsed);
}

// Requests as the query desk sends them, through a caller-supplied record.
TEST_F(MsgCodec, MoveRequestRoundTripsIntoCallersRecord) {
    MSG_CMoveRq rq{};
    rq.type = MSG_TYPE_C_MOVE_RQ;
    // The largest 16-bit message ID, to show that it survives without being cut or turned
    // negative.
    rq.messageID = 65535;
    rq.dataSetType = MSG_DATASET_PRESENT;
    rq.priority = 0;
    strcpy(rq.moveDestination, "DESTAE");
    strcpy(rq.classUID, PATIENT_MOVE);
    ASSERT_EQ(MSG_BuildCommand(&rq, &object), MSG_NORMAL);

    MSG_CMoveRq back;
    // Fills the record with a nonzero pattern. The checks for zero flags and a null identifier
    // below then prove that the parser sets those fields itself and does not rely on a cleared
    // record.
    memset(&back, 0x5A, sizeof back);
    void* record = &back;
    ASSERT_EQ(MSG_ParseCommand(&object, &record), MSG_NORMAL);
    // The record passed in was used and not replaced by an allocated one. It lies on the stack, so
    // it must not go to MSG_Free.
    EXPECT_EQ(record, &back);
    EXPECT_EQ(back.type, MSG_TYPE_C_MOVE_RQ);
    EXPECT_EQ(back.conditionalFields, 0u);
    EXPECT_EQ(back.messageID, 65535);
    EXPECT_STREQ(back.moveDestination, "DESTAE");
    EXPECT_STREQ(back.classUID, PATIENT_MOVE);
    EXPECT_EQ(back.identifier, nullptr);
}

struct ParseFailure {
    const char* name;
    // Adds the elements of the faulty object to an empty one that the test has just created.
    std::function<void(DCM_Object*)> fill;
    CONDITION expected;
    // The full text expected on top of the condition stack. It quotes the message kind by number,
    // so renumbering MSG_Type changes it.
    const char* text;
};

TEST_F(MsgCodec, ParseFailuresNameTheirCause) {
    const ParseFailure cases[] = {
        {"find response without status",
         [](DCM_Object* o) {
             // Leaves out just the status (0000,0900). The same elements with a status parse
             // successfully in ReceivedOffendingElementsAreBounded.
             addUS(o, 0x00000100, MSG_CMD_C_FIND_RSP);
             addText(o, 0x00000002, DCM_UI, PATIENT_FIND);
             addUS(o, 0x00000120, 1);
             addUS(o, 0x00000800, MSG_DATASET_NONE);
         },
         MSG_PARSE_FAILED, "MSG Failed to parse object of type 3 parseCommand"},
        {"no command field", [](DCM_Object* o) { addUS(o, 0x00000110, 1); }, MSG_COMMAND_MISSING,
         "MSG COMMAND element missing in Information Object in MSG_ParseCommand"},
        {"unsupported command", [](DCM_Object* o) { addUS(o, 0x00000100, 0x0005); },
         MSG_UNSUPPORTED_COMMAND,
         "MSG DICOM command not supported by MSG facility (0005) in MSG_ParseCommand"},
        {"referenced SOP without instance",
         [](DCM_Object* o) {
             // A Command Field of zero selects the referenced SOP item, which needs the instance
             // UID (0008,1155) as well as the class UID given here.
             addUS(o, 0x00000100, MSG_CMD_NONE);
             addText(o, 0x00081150, DCM_UI, "1.2.3");
         },
         MSG_PARSE_FAILED, "MSG Failed to parse object of type 25 parseCommand"},
    };
    for (const ParseFailure& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what earlier cases left behind, so that the top condition and its text come from
        // this parse.
        COND_PopCondition(1);
        DCM_Object o = nullptr;
        ASSERT_EQ(DCM_CreateObject(&o, 0), DCM_NORMAL);
        c.fill(&o);
        void* record = nullptr;
        EXPECT_EQ(MSG_ParseCommand(&o, &record), c.expected);
        EXPECT_EQ(topCondition(), c.expected);
        EXPECT_EQ(topText(), c.text);
        EXPECT_EQ(MSG_Free(&record), MSG_NORMAL); // allocated or not, it can be freed
        DCM_CloseObject(&o);
    }
}

TEST_F(MsgCodec, CommandFieldZeroIsAReferencedSopItem) {
    ASSERT_EQ(DCM_CreateObject(&object, 0), DCM_NORMAL);
    // The parser needs a Command Field to choose the kind, even for this item, so the zero is
    // added by hand; the built item further down has none.
    addUS(&object, 0x00000100, MSG_CMD_NONE);
    addText(&object, 0x00081150, DCM_UI, "1.2.840.10008.5.1.4.1.1.2");
    addText(&object, 0x00081155, DCM_UI, "1.2.3.4.5");
    MSG_ReferencedSop* sop = nullptr;
    ASSERT_EQ(MSG_ParseCommand(&object, &sop), MSG_NORMAL);
    EXPECT_EQ(sop->type, MSG_TYPE_REFERENCED_SOP);
    EXPECT_STREQ(sop->classUID, "1.2.840.10008.5.1.4.1.1.2");
    EXPECT_STREQ(sop->instanceUID, "1.2.3.4.5"); // NUL padding removed
    MSG_Free(&sop);

    // Built, it carries the two UIDs and no Command Field.
    DCM_Object built = nullptr;
    // Initialised by position: type, conditional fields, class UID, instance UID. The check that
    // \"1.2.3\" lands in (0008,1155) depends on this order.
    MSG_ReferencedSop item{MSG_TYPE_REFERENCED_SOP, 0, "1.2", "1.2.3"};
    ASSERT_EQ(MSG_BuildCommand(&item, &built), MSG_NORMAL);
    EXPECT_FALSE(hasElement(&built, 0x00000100));
    EXPECT_EQ(textValue(&built, 0x00081155), "1.2.3");
    DCM_CloseObject(&built);
}

MSG_NGetRq nGetRequest(DCM_Tag* tags, uint32_t count) {
    MSG_NGetRq rq{};
    rq.type = MSG_TYPE_N_GET_RQ;
    strcpy(rq.requestedClassUID, "1.2.840.10008.5.1.1.16");
    strcpy(rq.requestedInstanceUID, "1.2.3");
    // The record borrows the caller's array and does not copy it, so the array must outlive the
    // returned record.
    rq.attributeList = tags;
    rq.attributeCount = count;
    return rq;
}

TEST_F(MsgCodec, AttributeListTravelsByCount) {
    DCM_Tag tags[] = {0x00100010, 0x00100020};
    MSG_NGetRq rq = nGetRequest(tags, 2);
    ASSERT_EQ(MSG_BuildCommand(&rq, &object), MSG_NORMAL);
    uint32_t size = 0;
    ASSERT_EQ(DCM_GetElementSize(&object, 0x00001005, &size), DCM_NORMAL);
    // Two tags of four bytes each make 2 * 4 = 8.
    EXPECT_EQ(size, 8u);

    // A request's list sets no bit.
    MSG_NGetRq* parsed = nullptr;
    ASSERT_EQ(MSG_ParseCommand(&object, &parsed), MSG_NORMAL);
    ASSERT_EQ(parsed->attributeCount, 2u);
    EXPECT_EQ(parsed->attributeList[0], 0x00100010u);
    EXPECT_EQ(parsed->attributeList[1], 0x00100020u);
    EXPECT_EQ(parsed->conditionalFields, 0u);
    free(parsed->attributeList); // the list is the caller's, not MSG_Free's
    MSG_Free(&parsed);
    // The handle is about to receive a second build, so the first object is closed before it.
    DCM_CloseObject(&object);

    // The list pointer still points at the two tags. With the count at 0 no element may appear, so
    // the count decides and not the pointer.
    rq.attributeCount = 0;
    ASSERT_EQ(MSG_BuildCommand(&rq, &object), MSG_NORMAL);
    EXPECT_FALSE(hasElement(&object, 0x00001005));
}

// The record, then its attribute list, made to fail in turn: each failure
// names its size, and the caller's MSG_Free and list free leak nothing.
TEST_F(MsgCodec, ParseReportsEachFailedAllocation) {
    DCM_Tag tags[] = {0x00100010, 0x00100020};
    MSG_NGetRq rq = nGetRequest(tags, 2);
    // Built before the hook is installed, so that nothing allocated by the build is counted.
    ASSERT_EQ(MSG_BuildCommand(&rq, &object), MSG_NORMAL);
    // Static because the hook is a plain function pointer: a lambda converted to one cannot
    // capture locals.
    static int allowed = 0, calls = 0;
    MSGPRV_calloc = [](size_t count, size_t size) {
        // Lets the first \"allowed\" calls through and fails the rest. With 0 the record itself
        // fails; with 1 the record succeeds and the second call, for the tag list, fails.
        return calls++ < allowed ? std::calloc(count, size) : nullptr;
    };
    // Indexed by \"allowed\": first the size of the record, then that of the list, two tags of
    // four bytes.
    const std::string texts[] = {
        "MSG Failed to malloc " + std::to_string(sizeof(MSG_NGetRq)) +
            " bytes in routine parseCommand",
        "MSG Failed to malloc 8 bytes in routine parseCommand",
    };
    for (allowed = 0; allowed < 2; allowed++) {
        calls = 0;
        MSG_NGetRq* parsed = nullptr;
        EXPECT_EQ(MSG_ParseCommand(&object, &parsed), MSG_MALLOC_FAILED);
        EXPECT_EQ(topText(), texts[allowed]);
        // Guards the pass in which there is no record to look into. When only the list failed, the
        // record is still handed back and must be freed by the caller.
        if (parsed != nullptr) free(parsed->attributeList);
        MSG_Free(&parsed);
        COND_PopCondition(1);
    }
    // The hook is global. After the loop \"allowed\" is 2 and at least two calls have been
    // counted, so if left in place it would refuse the allocations of later tests.
    MSGPRV_calloc = [](size_t count, size_t size) { return std::calloc(count, size); };
}

TEST_F(MsgCodec, ResponseAttributeListSetsItsBitOnlyWhenPresent) {
    MSG_NGetRsp rsp{};
    rsp.type = MSG_TYPE_N_GET_RSP;
    rsp.dataSetType = MSG_DATASET_NONE;
    ASSERT_EQ(MSG_BuildCommand(&rsp, &object), MSG_NORMAL);
    // A known entry on top of the condition stack. If it is still on top after the parse, the
    // absent list left no condition of its own there.
    COND_PushCondition(DCM_NORMAL, "marker");
    MSG_NGetRsp* parsed = nullptr;
    ASSERT_EQ(MSG_ParseCommand(&object, &parsed), MSG_NORMAL);
    EXPECT_EQ(parsed->attributeList, nullptr);
    EXPECT_EQ(parsed->attributeCount, 0u);
    EXPECT_EQ(parsed->conditionalFields & MSG_K_N_GETRSP_ATTRIBUTELIST, 0u);
    EXPECT_EQ(topText(), "marker");
    MSG_Free(&parsed);
    DCM_CloseObject(&object);

    DCM_Tag tag = 0x00080018;
    // The copy carries the N-GET type with it, so the type must be changed before building. The
    // list's bit is not set here: for this list a nonzero count is enough to have it written.
    MSG_NSetRsp set = rsp;
    set.type = MSG_TYPE_N_SET_RSP;
    set.attributeList = &tag;
    set.attributeCount = 1;
    ASSERT_EQ(MSG_BuildCommand(&set, &object), MSG_NORMAL);
    MSG_NSetRsp* back = nullptr;
    ASSERT_EQ(MSG_ParseCommand(&object, &back), MSG_NORMAL);
    EXPECT_EQ(back->type, MSG_TYPE_N_SET_RSP);
    // Compared whole, not masked: the list sets its bit, and the UIDs and comment left empty set
    // none. The set response uses the get response's constant.
    EXPECT_EQ(back->conditionalFields, MSG_K_N_GETRSP_ATTRIBUTELIST);
    ASSERT_EQ(back->attributeCount, 1u);
    EXPECT_EQ(back->attributeList[0], tag);
    // Has to come before MSG_Free, which releases the record but not the list. It also resets the
    // pointer and the count, as checked next.
    MSG_FreeAttributeList(back);
    EXPECT_EQ(back->attributeList, nullptr);
    EXPECT_EQ(back->attributeCount, 0u);
    MSG_Free(&back);
}

// Offending Element (0000,0901) in each response kind that may carry it:
// written and read back only under the kind's bit.
template <class Rsp> void offendingRoundTrip(MSG_Type type, uint32_t bit) {
    // The kinds share this function, so a failure is labelled with the type number.
    SCOPED_TRACE(int(type));
    Rsp rsp{};
    rsp.type = type;
    rsp.status = MSG_DIMSE_IDENTIFIER_DOES_NOT_MATCH;
    // Deliberately not in ascending order, so that sorting or swapping the tags would show.
    rsp.offendingElements[0] = 0x00100020;
    rsp.offendingElements[1] = 0x00080052;
    rsp.offendingElementCount = 2;
    for (bool flagged : {false, true}) {
        // Both tags and the count of 2 stay in the record in both passes. Only the bit changes, so
        // it alone decides whether the element is written, unlike the attribute list, which goes
        // by its count.
        rsp.conditionalFields = flagged ? bit : 0;
        DCM_Object o = nullptr;
        ASSERT_EQ(MSG_BuildCommand(&rsp, &o), MSG_NORMAL);
        std::vector<unsigned char> value;
        for (const Element& e : elementsOf(&o))
            if (e.tag == 0x00000901) value = e.value;
        EXPECT_EQ(value.size(), flagged ? 8u : 0u);

        Rsp* back = nullptr;
        ASSERT_EQ(MSG_ParseCommand(&o, &back), MSG_NORMAL);
        // Masked, because a find response also comes back with its class UID bit set.
        EXPECT_EQ(back->conditionalFields & bit, rsp.conditionalFields);
        EXPECT_EQ(back->offendingElementCount, flagged ? 2u : 0u);
        EXPECT_EQ(back->offendingElements[0], flagged ? 0x00100020u : 0u);
        EXPECT_EQ(back->offendingElements[1], flagged ? 0x00080052u : 0u);
        MSG_Free(&back);
        DCM_CloseObject(&o);
    }
}

TEST_F(MsgCodec, OffendingElementsTravelUnderTheirBit) {
    offendingRoundTrip<MSG_CFindRsp>(MSG_TYPE_C_FIND_RSP, MSG_K_C_FINDRSP_OFFENDINGELEMENT);
    offendingRoundTrip<MSG_CMoveRsp>(MSG_TYPE_C_MOVE_RSP, MSG_K_C_MOVE_OFFENDINGELEMENT);
    // A get response has no constant of its own here; it is tested with the move response's bit.
    offendingRoundTrip<MSG_CGetRsp>(MSG_TYPE_C_GET_RSP, MSG_K_C_MOVE_OFFENDINGELEMENT);
    offendingRoundTrip<MSG_CStoreRsp>(MSG_TYPE_C_STORE_RSP, MSG_K_C_STORERSP_OFFENDINGELEMENT);
}

// A received list is kept up to the record's array, whatever its length,
// and its absence costs no condition.
TEST_F(MsgCodec, ReceivedOffendingElementsAreBounded) {
    struct Case {
        const char* name;
        std::vector<DCM_Tag> tags; // empty: the element is absent
        uint32_t strayBytes;       // after the tags, short of one more
        bool present;
        // How many tags the parsed record must hold, counted from the start of the list.
        uint32_t kept;
    };
    // Twelve tags, (0010,0001) to (0010,000c). MSG_OFFENDING_ELEMENTS_MAX must stay below twelve,
    // or the last case no longer exceeds the record and the one before it could read past this
    // vector.
    std::vector<DCM_Tag> twelve;
    for (uint16_t i = 1; i <= 12; i++)
        twelve.push_back(DCM_MAKETAG(0x0010, i));
    const Case cases[] = {
        {"absent", {}, 0, false, 0},
        {"empty value", {}, 0, true, 0},
        {"one tag", {0x00080052}, 0, true, 1},
        {"one tag and two stray bytes", {0x00080052}, 2, true, 1},
        {"as many as the record holds",
         std::vector<DCM_Tag>(twelve.begin(), twelve.begin() + MSG_OFFENDING_ELEMENTS_MAX), 0, true,
         MSG_OFFENDING_ELEMENTS_MAX},
        {"more than it holds", twelve, 0, true, MSG_OFFENDING_ELEMENTS_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DCM_Object o = nullptr;
        ASSERT_EQ(DCM_CreateObject(&o, 0), DCM_NORMAL);
        addUS(&o, 0x00000100, MSG_CMD_C_FIND_RSP);
        addText(&o, 0x00000002, DCM_UI, PATIENT_FIND);
        addUS(&o, 0x00000120, 1);
        addUS(&o, 0x00000800, MSG_DATASET_NONE);
        addUS(&o, 0x00000900, MSG_DIMSE_IDENTIFIER_DOES_NOT_MATCH);
        if (c.present) {
            // Room for the whole tags plus the stray bytes. One tag and two stray bytes give 1 * 4
            // + 2 = 6 bytes, of which one full tag can be kept.
            std::vector<unsigned char> bytes(c.tags.size() * 4 + c.strayBytes, 0);
            // Skipped for an empty list, whose data() may be null, which memcpy does not allow
            // even for zero bytes.
            if (!c.tags.empty()) std::memcpy(bytes.data(), c.tags.data(), c.tags.size() * 4);
            DCM_ElementSpec e{};
            e.tag = 0x00000901;
            e.representation = DCM_AT;
            e.multiplicity = 1;
            e.length = uint32_t(bytes.size());
            e.value = bytes.data();
            ASSERT_EQ(DCM_AddElement(&o, &e), DCM_NORMAL);
        }
        static int pushes;
        // Reset apart from the declaration, because a static is initialised once and not on each
        // pass of the loop.
        pushes = 0;
        // Installed around the parse alone, so that conditions pushed while the object is prepared
        // or closed are not counted.
        COND_EstablishCallback([](CONDITION, const char*) { pushes++; });
        void* record = nullptr; // allocated to the kind's exact size
        EXPECT_EQ(MSG_ParseCommand(&o, &record), MSG_NORMAL);
        COND_EstablishCallback(nullptr);
        EXPECT_EQ(pushes, 0);
        auto* rsp = static_cast<MSG_CFindRsp*>(record);
        // The bit tells that the element was there, not that it held a tag: the empty value sets
        // it with a count of 0.
        EXPECT_EQ((rsp->conditionalFields & MSG_K_C_FINDRSP_OFFENDINGELEMENT) != 0, c.present);
        ASSERT_EQ(rsp->offendingElementCount, c.kept);
        for (uint32_t i = 0; i < c.kept; i++)
            EXPECT_EQ(rsp->offendingElements[i], c.tags[i]);
        MSG_Free(&record);
        DCM_CloseObject(&o);
    }
}

// Received texts that do not fit their field with its terminator count as
// absent, and never run past the field.
struct LongText {
    const char* name;
    uint16_t command;
    // How many bytes of the parsed record are searched for the long text.
    size_t recordSize;
    DCM_Tag tag;
    DCM_Vr vr;
    size_t length;
    CONDITION expected;
    bool kept; // the whole value is in the record
};

TEST_F(MsgCodec, OversizedTextsCountAsAbsent) {
    const size_t findRsp = sizeof(MSG_CFindRsp), moveRq = sizeof(MSG_CMoveRq);
    // The class UID field takes 64 characters and refuses 65. An oversized text fails the parse
    // when its element is required; when it is optional, the parse succeeds without it.
    const LongText cases[] = {
        {"64-character class UID fits", MSG_CMD_C_FIND_RSP, findRsp, 0x00000002, DCM_UI, 64,
         MSG_NORMAL, true},
        {"65-character class UID", MSG_CMD_C_FIND_RSP, findRsp, 0x00000002, DCM_UI, 65,
         MSG_PARSE_FAILED, false},
        {"70-character class UID", MSG_CMD_C_FIND_RSP, findRsp, 0x00000002, DCM_UI, 70,
         MSG_PARSE_FAILED, false},
        {"70-character optional comment", MSG_CMD_C_FIND_RSP, findRsp, 0x00000902, DCM_LO, 70,
         MSG_NORMAL, false},
        {"19-character move destination fits", MSG_CMD_C_MOVE_RQ, moveRq, 0x00000600, DCM_AE, 19,
         MSG_NORMAL, true},
        {"30-character move destination", MSG_CMD_C_MOVE_RQ, moveRq, 0x00000600, DCM_AE, 30,
         MSG_PARSE_FAILED, false},
        {"30-character move originator", MSG_CMD_C_STORE_RQ, sizeof(MSG_CStoreRq), 0x00001030,
         DCM_AE, 30, MSG_NORMAL, false},
    };
    for (const LongText& c : cases) {
        SCOPED_TRACE(c.name);
        COND_PopCondition(1);
        DCM_Object o = nullptr;
        ASSERT_EQ(DCM_CreateObject(&o, 0), DCM_NORMAL);
        // Every element the three kinds need, then the long one in its place.
        addUS(&o, 0x00000100, c.command);
        for (DCM_Tag t : {0x00000110u, 0x00000120u, 0x00000700u, 0x00000800u, 0x00000900u})
            addUS(&o, t, 1);
        for (DCM_Tag t : {0x00000002u, 0x00001000u})
            addText(&o, t, DCM_UI, "1.2.3.4");
        addText(&o, 0x00000600, DCM_AE, "DEST");
        // Makes way for the long value. The error comment and the move originator were not added
        // above, so removing them fails, and the next line clears the condition that may leave.
        DCM_RemoveElement(&o, c.tag);
        COND_PopCondition(1);
        // None of the other texts contains a 7, so a run of sevens in the record can come only
        // from this value.
        std::string value(c.length, '7');
        addText(&o, c.tag, c.vr, value);

        void* message = nullptr; // allocated to the kind's exact size
        EXPECT_EQ(MSG_ParseCommand(&o, &message), c.expected);
        // The record is handed back even when the parse fails, so the caller has to free it in
        // both outcomes.
        ASSERT_NE(message, nullptr);
        // Copies the whole record, so that text spilling into a neighbouring field is found as
        // well as text in its own.
        std::string bytes(static_cast<char*>(message), c.recordSize);
        if (c.kept)
            EXPECT_NE(bytes.find(value + '\0'), std::string::npos);
        else
            EXPECT_EQ(bytes.find("77777777"), std::string::npos);
        MSG_Free(&message);
        DCM_CloseObject(&o);
    }
}

TEST_F(MsgCodec, IllegalTypesAreRefused) {
    // A bare header is enough, because the type is refused before any field of a full record is
    // needed.
    MSG_Header bad{static_cast<MSG_Type>(8), 0};
    EXPECT_EQ(MSG_BuildCommand(&bad, &object), MSG_ILLEGAL_MESSAGE_TYPE);
    EXPECT_EQ(topText(), "MSG Illegal message type (8) in routine MSG_BuildCommand");
    EXPECT_EQ(object, nullptr);

    // MSG_Free is more lenient than the build: it releases a record of type 8 and clears the
    // pointer.
    void* eight = calloc(1, sizeof(MSG_Header));
    static_cast<MSG_Header*>(eight)->type = static_cast<MSG_Type>(8);
    EXPECT_EQ(MSG_Free(&eight), MSG_NORMAL);
    EXPECT_EQ(eight, nullptr);

    void* any = calloc(1, sizeof(MSG_Header));
    static_cast<MSG_Header*>(any)->type = MSG_TYPE_ANY;
    // MSG_TYPE_ANY is refused, and the pointer must be left as it was. The memory still belongs to
    // the caller, who frees it directly.
    void* kept = any;
    EXPECT_EQ(MSG_Free(&any), MSG_ILLEGAL_MESSAGE_TYPE);
    EXPECT_EQ(any, kept);
    EXPECT_EQ(topText(), "MSG Illegal message type (26) in routine MSG_Free");
    free(any);
}

// The Command Field of every kind, as the DIMSE standard numbers them.
TEST_F(MsgCodec, CommandFieldsOfEveryKind) {
    // A response has its request's number with the top bit set: 0x0021 | 0x8000 = 0x8021. The last
    // two entries, an unassigned number and the top bit alone, map to MSG_TYPE_ANY.
    const std::pair<uint16_t, MSG_Type> kinds[] = {
        {0x0001, MSG_TYPE_C_STORE_RQ},
        {0x8001, MSG_TYPE_C_STORE_RSP},
        {0x0010, MSG_TYPE_C_GET_RQ},
        {0x8010, MSG_TYPE_C_GET_RSP},
        {0x0020, MSG_TYPE_C_FIND_RQ},
        {0x8020, MSG_TYPE_C_FIND_RSP},
        {0x0021, MSG_TYPE_C_MOVE_RQ},
        {0x8021, MSG_TYPE_C_MOVE_RSP},
        {0x0030, MSG_TYPE_C_ECHO_RQ},
        {0x8030, MSG_TYPE_C_ECHO_RSP},
        {0x0FFF, MSG_TYPE_C_CANCEL_RQ},
        {0x0100, MSG_TYPE_N_EVENT_REPORT_RQ},
        {0x8100, MSG_TYPE_N_EVENT_REPORT_RSP},
        {0x0110, MSG_TYPE_N_GET_RQ},
        {0x8110, MSG_TYPE_N_GET_RSP},
        {0x0120, MSG_TYPE_N_SET_RQ},
        {0x8120, MSG_TYPE_N_SET_RSP},
        {0x0130, MSG_TYPE_N_ACTION_RQ},
        {0x8130, MSG_TYPE_N_ACTION_RSP},
        {0x0140, MSG_TYPE_N_CREATE_RQ},
        {0x8140, MSG_TYPE_N_CREATE_RSP},
        {0x0150, MSG_TYPE_N_DELETE_RQ},
        {0x8150, MSG_TYPE_N_DELETE_RSP},
        {0x0000, MSG_TYPE_REFERENCED_SOP},
        {0x0005, MSG_TYPE_ANY},
        {0x8000, MSG_TYPE_ANY},
    };
    for (auto [command, type] : kinds)
        EXPECT_EQ(MSG_CommandType(command), type) << std::hex << command;
}

TEST_F(MsgCodec, ConcurrentCallsDoNotInterfere) {
    THR_Init(); // the condition stack needs its lock between threads
    // Takes what it needs as arguments and keeps its records and objects local, so the threads
    // share nothing but the library's own state.
    auto worker = [](uint16_t id, const char* uid, bool* ok) {
        for (int i = 0; i < 2000 && *ok; i++) {
            MSG_CFindRsp rsp{};
            rsp.type = MSG_TYPE_C_FIND_RSP;
            rsp.messageIDRespondedTo = id;
            rsp.status = MSG_DIMSE_PENDING;
            strcpy(rsp.classUID, uid);
            DCM_Object o = nullptr;
            // Both handles start null, so the cleanup below can run whichever step failed. The &&
            // chain stops before \"back\" is read if the parse did not succeed.
            MSG_CFindRsp* back = nullptr;
            *ok = MSG_BuildCommand(&rsp, &o) == MSG_NORMAL &&
                  MSG_ParseCommand(&o, &back) == MSG_NORMAL && back->messageIDRespondedTo == id &&
                  strcmp(back->classUID, uid) == 0;
            MSG_Free(&back);
            DCM_CloseObject(&o);
        }
    };
    // One flag per thread, read only after both joins, so the flags need no lock.
    bool firstOk = true;
    bool secondOk = true;
    std::thread first(worker, 1, PATIENT_FIND, &firstOk);
    // As long as the other UID and different in a single digit, so text mixed between the threads
    // would fail the comparison.
    std::thread second(worker, 2, "1.2.840.10008.5.1.4.1.2.2.1", &secondOk);
    first.join();
    second.join();
    EXPECT_TRUE(firstOk);
    EXPECT_TRUE(secondOk);
}

} // namespace
