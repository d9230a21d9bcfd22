// Parsing received A-ASSOCIATE-RQ/AC PDUs and converting them into
// association parameters.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dul/dulstructures.h"
#include "support/script_peer.h"

namespace {

using ldtest::Bytes;
using ldtest::concat;
// The characters alone, with no terminator and no padding.
Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Item or sub-item: type, reserved, 2-byte length, body.
Bytes item(uint8_t type, const Bytes& body) {
    // The length goes high byte first and counts the body only: a 17-byte body gives 00 11, one of
    // 300 bytes gives 01 2C. Two bytes hold at most 65535, so larger bodies cannot be described.
    return concat({{type, 0, uint8_t(body.size() >> 8), uint8_t(body.size())}, body});
}
// Serves for every item whose body is plain text, including the version name 0x55, which is no
// UID.
Bytes uidItem(uint8_t type, const std::string& uid) {
    return item(type, text(uid));
}
// Presentation context: id, reserved, result, reserved, sub-items.
Bytes context(uint8_t type, uint8_t id, uint8_t result, const Bytes& subItems) {
    // The four fixed bytes count towards the item length. Type 0x20 is a proposal and 0x21 an
    // answer; the result byte matters only in the answer.
    return item(type, concat({{id, 0, result, 0}, subItems}));
}
Bytes maxLength(uint32_t v) {
    // High byte first: 32768 becomes 00 00 80 00.
    return item(0x51, {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}
// Role selection: UID length, UID, SCU role, SCP role.
Bytes role(const std::string& uid, uint8_t scu, uint8_t scp) {
    // The UID has a length of its own inside the item, so two lengths must agree. A 17-character
    // UID gives an inner length of 17 and an item length of 21: 2 for the inner length, 17 for the
    // UID, 2 for the roles.
    return item(0x54,
                concat({{uint8_t(uid.size() >> 8), uint8_t(uid.size())}, text(uid), {scu, scp}}));
}

const std::string verification = "1.2.840.10008.1.1";
const std::string findPatient = "1.2.840.10008.5.1.4.1.2.1.1";
const std::string implicitLE = "1.2.840.10008.1.2";
const std::string explicitLE = "1.2.840.10008.1.2.1";

// A whole PDU: head, protocol version, reserved, titles, 32 reserved, items.
Bytes pdu(uint8_t type, const Bytes& items, uint16_t version = 1,
          const std::string& called = "SERVER          ",
          const std::string& calling = "CLIENT          ") {
    // Titles are written as given, so a caller must pad them to 16 characters; a shorter one would
    // shift everything after it. The called title comes before the calling one.
    Bytes body = concat({{uint8_t(version >> 8), uint8_t(version), 0, 0},
                         text(called),
                         text(calling),
                         Bytes(32, 0),
                         items});
    // Counts what follows the 6-byte head. With no items that is 68, and the whole PDU is 74
    // bytes.
    uint32_t n = uint32_t(body.size());
    return concat(
        {{type, 0, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}, body});
}

// extra lands inside the user information item, after the version name. That is where role items
// and unknown sub-items belong.
Bytes userInfo(const Bytes& extra = {}) {
    return item(0x50, concat({maxLength(32768), uidItem(0x52, "1.2.826.0.1.3680043.2.1"),
                              uidItem(0x55, "PEER_1"), extra}));
}

// Contexts 1 and 3 differ in abstract syntax and in the number of transfer syntaxes, so a mix-up
// between them shows. The role items follow the contexts they refer to, so they can only be
// matched once both have been read.
Bytes requestItems(const Bytes& roles = {}) {
    return concat(
        {uidItem(0x10, "1.2.840.10008.3.1.1.1"),
         context(0x20, 1, 0,
                 concat({uidItem(0x30, verification), uidItem(0x40, implicitLE),
                         uidItem(0x40, explicitLE)})),
         context(0x20, 3, 0, concat({uidItem(0x30, findPatient), uidItem(0x40, implicitLE)})),
         userInfo(roles)});
}

std::span<const std::byte> span(const Bytes& b) {
    return std::as_bytes(std::span(b));
}
// The value the length field should carry, for a PDU that has its full 6-byte head.
uint32_t length(const Bytes& b) {
    return uint32_t(b.size() - 6);
}

// Only the text is returned; the tests check the condition code through the return value of the
// call under test.
std::string topText() {
    CONDITION cond = 0;
    char text[300];
    COND_TopCondition(&cond, text, sizeof text);
    return text;
}

std::vector<std::string> stackTexts() {
    // COND_ExtractConditions takes a plain function, so the lambda may not capture. The static
    // pointer carries the vector to it and is valid only during the call, which rules out use from
    // two threads at once.
    static std::vector<std::string>* out;
    std::vector<std::string> texts;
    out = &texts;
    COND_ExtractConditions([](CONDITION, const char* t) {
        // The conditions arrive newest first, and inserting each at the front turns the order
        // round.
        out->insert(out->begin(), t);
        return 1;
    });
    return texts; // oldest first
}

// Every helper parses into the one assoc and converts into the one params. A test that parses
// twice must destroy assoc in between, or the first result's storage is lost. TearDown destroys it
// once more, so the tests also rely on a destroyed PDU being fit to destroy again.
class Parse : public ::testing::Test {
  protected:
    void SetUp() override {
        COND_PopCondition(1);
        DUL_InitParameters(&params);
    }
    void TearDown() override {
        destroyAssociatePDU(&assoc);
        DUL_FreeParameterLists(&params);
    }
    CONDITION parse(const Bytes& b) { return parseAssociate(span(b), length(b), &assoc); }
    // The acceptor's path: parse, then turn the request into parameters. A failed parse returns at
    // once, so the conversion never sees a half-filled PDU. The name passed last turns up in the
    // text of a translation failure.
    CONDITION acceptorConversion(const Bytes& b, uint32_t* sendLimit = nullptr) {
        CONDITION cond = parse(b);
        if (cond != DUL_NORMAL) return cond;
        return DULPRV_convertAssociateRQ(&assoc, &params, sendLimit,
                                         "AE_6_ExamineAssociateRequest");
    }
    // The requestor's path. The answer is matched against params.requestedContexts, so a test
    // calls propose first for each context it wants recognised.
    CONDITION requestorConversion(const Bytes& b) {
        CONDITION cond = parse(b);
        if (cond != DUL_NORMAL) return cond;
        return DULPRV_convertAssociateAC(&assoc, &params, nullptr);
    }
    // Stands in for having sent a request. A failed ASSERT leaves only this helper, not the
    // calling test. The list takes over the context, and TearDown frees both.
    void propose(uint8_t id, const std::string& abstract, int role) {
        if (params.requestedContexts == nullptr) params.requestedContexts = LST_Create();
        DUL_PresentationContext* ctx = nullptr;
        ASSERT_EQ(DUL_MakePresentationCtx(&ctx, role, 0, id, 0, abstract.c_str(), "",
                                          implicitLE.c_str(), nullptr),
                  DUL_NORMAL);
        LST_Enqueue(&params.requestedContexts, ctx);
    }
    DUL_PresentationContext* nth(int index, LST_List* list) {
        return static_cast<DUL_PresentationContext*>(LST_SeekIndex(&list, index));
    }

    // Zeroed, so TearDown can destroy it even if a test never parses.
    PRV_AssociatePDU assoc{};
    DUL_AssociationParameters params{};
};

// One complete request, checked field by field. The sender's maximum length must reach both
// params.peerMaxPDU and the separate sendLimit.
TEST_F(Parse, RequestBecomesParameters) {
    uint32_t sendLimit = 0;
    ASSERT_EQ(acceptorConversion(pdu(0x01, requestItems()), &sendLimit), DUL_NORMAL);
    EXPECT_STREQ(params.calledTitle, "SERVER");
    EXPECT_STREQ(params.callingTitle, "CLIENT");
    EXPECT_STREQ(params.applicationContext, "1.2.840.10008.3.1.1.1");
    EXPECT_EQ(params.peerMaxPDU, 32768);
    EXPECT_EQ(sendLimit, 32768u);
    EXPECT_STREQ(params.requestorClassUID, "1.2.826.0.1.3680043.2.1");
    EXPECT_STREQ(params.requestorVersion, "PEER_1");
    EXPECT_EQ(params.acceptedContexts, nullptr);
    EXPECT_EQ(params.maxPDU, 16384); // own fields untouched

    ASSERT_EQ(LST_Count(&params.requestedContexts), 2);
    DUL_PresentationContext* first = nth(1, params.requestedContexts);
    EXPECT_EQ(first->contextID, 1);
    // The right side is a std::string, so this compares characters and not pointers.
    EXPECT_EQ(first->abstractSyntax, verification);
    EXPECT_STREQ(first->acceptedTransferSyntax, "");
    EXPECT_EQ(first->proposedRole, DUL_ROLE_DEFAULT);
    ASSERT_EQ(LST_Count(&first->proposedTransferSyntaxes), 2);
    LST_List* ts = first->proposedTransferSyntaxes;
    EXPECT_EQ(static_cast<DUL_TransferSyntax*>(LST_SeekIndex(&ts, 1))->uid, implicitLE);
    EXPECT_EQ(static_cast<DUL_TransferSyntax*>(LST_SeekIndex(&ts, 2))->uid, explicitLE);
    EXPECT_EQ(nth(2, params.requestedContexts)->abstractSyntax, findPatient);
}

// Sends parameters through the builder and reads them back. A mistake made alike in builder and
// parser would pass here; the tests on hand-made bytes are there to catch it.
TEST_F(Parse, BuiltRequestParsesBack) {
    DUL_AssociationParameters sent;
    DUL_InitParameters(&sent);
    // Leading spaces belong to the title and must survive, while the padding added on the wire
    // must go.
    std::strcpy(sent.calledTitle, "  QR");
    std::strcpy(sent.callingTitle, "DESK");
    sent.requestedContexts = LST_Create();
    DUL_PresentationContext* ctx = nullptr;
    DUL_MakePresentationCtx(&ctx, DUL_ROLE_SCP, 0, 7, 0, findPatient.c_str(), "",
                            implicitLE.c_str(), explicitLE.c_str(), nullptr);
    LST_Enqueue(&sent.requestedContexts, ctx);
    PRV_AssociatePDU built{};
    ASSERT_EQ(constructAssociatePDU(&sent, DUL_TYPEASSOCIATERQ, &built), DUL_NORMAL);
    Bytes wire(built.length + 6);
    size_t written = 0;
    ASSERT_EQ(streamAssociatePDU(&built, wire.data(), wire.size(), &written), DUL_NORMAL);
    // wire has its own bytes by now, so the structure is no longer needed.
    destroyAssociatePDU(&built);

    ASSERT_EQ(DULPRV_translateAssocReq(span(wire), length(wire), &params), DUL_NORMAL);
    EXPECT_STREQ(params.calledTitle, "  QR");
    EXPECT_STREQ(params.callingTitle, "DESK");
    EXPECT_STREQ(params.requestorClassUID, sent.requestorClassUID);
    EXPECT_STREQ(params.requestorVersion, sent.requestorVersion);
    // The limit one side states for itself is the peer's limit on the other side.
    EXPECT_EQ(params.peerMaxPDU, sent.maxPDU);
    DUL_PresentationContext* got = nth(1, params.requestedContexts);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->contextID, 7);
    EXPECT_EQ(got->abstractSyntax, findPatient);
    // A role other than the default travels as a role item in the user information, so this covers
    // that item too.
    EXPECT_EQ(got->proposedRole, DUL_ROLE_SCP);
    EXPECT_EQ(LST_Count(&got->proposedTransferSyntaxes), 2);
    DUL_FreeParameterLists(&sent);
}

// The version is a set of bits, of which bit 0 stands for version 1. 0003 has it and passes; 0002
// lacks it and is refused, although it is the higher number.
TEST_F(Parse, ProtocolVersion) {
    EXPECT_EQ(parse(pdu(0x01, requestItems(), 0x0003)), DUL_NORMAL);
    destroyAssociatePDU(&assoc);
    EXPECT_EQ(parse(pdu(0x01, requestItems(), 0x0002)), DUL_UNSUPPORTED_PROTOCOL);
    EXPECT_EQ(topText(), "DUL Unsupported peer protocol 0002; expected 0001 in parseAssociate");
}

TEST_F(Parse, TitlesLoseTrailingSpacesOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"ABC             ", "ABC"},
        {"  ABC           ", "  ABC"},
        {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP"},
        {"                ", ""},
    };
    // The same text goes into both titles, so each field meets every case. The 16-character title
    // fills its field with no blank to trim, and the blank one shrinks to nothing.
    for (const auto& [wire, stored] : cases) {
        ASSERT_EQ(parse(pdu(0x01, requestItems(), 1, wire, wire)), DUL_NORMAL);
        EXPECT_EQ(assoc.calledAPTitle, stored);
        EXPECT_EQ(assoc.callingAPTitle, stored);
        destroyAssociatePDU(&assoc);
    }
    // Trimming stops at the first character from the end that is not a space, so the tab stays and
    // shields what is before it.
    char tabs[] = "A\t  ";
    trimBlanks(tabs); // only spaces go
    EXPECT_STREQ(tabs, "A\t");
}

// Unknown items stand before the known ones, inside the user information and at the very end. The
// parser must move on by 4 plus the item's length: 9 bytes for the first, just 4 for the empty
// last one.
TEST_F(Parse, UnknownItemsAreSteppedOver) {
    Bytes items = concat(
        {item(0x60, {1, 2, 3, 4, 5}), requestItems(item(0x53, {0, 1, 0, 1})), item(0x60, {})});
    ASSERT_EQ(acceptorConversion(pdu(0x01, items)), DUL_NORMAL);
    EXPECT_EQ(LST_Count(&params.requestedContexts), 2);
    EXPECT_STREQ(params.requestorVersion, "PEER_1");
}

// The PDU is well formed and parses; the conversion refuses it. Two conditions are left, the cause
// first and then the caller's summary, and the summary names the function that asked.
TEST_F(Parse, RequestContextWithoutTransferSyntax) {
    Bytes items = concat({uidItem(0x10, "1.2.840.10008.3.1.1.1"),
                          context(0x20, 1, 0, uidItem(0x30, verification)), userInfo()});
    EXPECT_EQ(acceptorConversion(pdu(0x01, items)), DUL_PC_TRANSLATION_FAILED);
    std::vector<std::string> texts = stackTexts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "DUL Peer supplied illegal number of transfer syntaxes (0)");
    EXPECT_EQ(texts[1],
              "DUL Presentation Context translation failure in AE_6_ExamineAssociateRequest");

    // The second route parses and converts in one call, so the stack and the lists of the first
    // attempt are cleared before it.
    COND_PopCondition(1);
    DUL_FreeParameterLists(&params);
    Bytes wire = pdu(0x01, items);
    EXPECT_EQ(DULPRV_translateAssocReq(span(wire), length(wire), &params),
              DUL_PC_TRANSLATION_FAILED);
    EXPECT_EQ(topText(),
              "DUL Presentation Context translation failure in DULPRV_translateAssocReq");
}

// Fixes the result for unusual pairs as well: 0,0 is read as both roles, and a value of 2 is not
// taken for a 1, so 2,0 gives SCP.
TEST_F(Parse, RoleItemsGiveRoles) {
    struct Case {
        uint8_t scu, scp;
        int role;
    } cases[] = {{1, 1, DUL_ROLE_SCUSCP},
                 {1, 0, DUL_ROLE_SCU},
                 {0, 1, DUL_ROLE_SCP},
                 {0, 0, DUL_ROLE_SCUSCP},
                 {2, 0, DUL_ROLE_SCP}};
    for (const Case& c : cases) {
        // The first matching item counts; one for a class no context has changes nothing.
        Bytes roles = concat(
            {role("1.2.3.4", 1, 0), role(findPatient, c.scu, c.scp), role(findPatient, 1, 0)});
        ASSERT_EQ(acceptorConversion(pdu(0x01, requestItems(roles))), DUL_NORMAL);
        // The first context has no role item of its own and must not pick up one meant for another
        // class.
        EXPECT_EQ(nth(1, params.requestedContexts)->proposedRole, DUL_ROLE_DEFAULT);
        EXPECT_EQ(nth(2, params.requestedContexts)->proposedRole, c.role)
            << int(c.scu) << "," << int(c.scp);
        // The next row fills the same params and assoc, so both are emptied here.
        DUL_FreeParameterLists(&params);
        destroyAssociatePDU(&assoc);
    }
}

// An answer identifies its contexts by ID alone. ID 1 finds verification and is accepted, ID 3
// finds findPatient and is refused with result 3, and ID 9 finds nothing, so its abstract syntax
// stays empty. All three are kept, in the order received.
TEST_F(Parse, AnswerBecomesAcceptedList) {
    propose(1, verification, DUL_ROLE_SCU);
    propose(3, findPatient, DUL_ROLE_DEFAULT);
    Bytes items = concat({uidItem(0x10, "1.2.840.10008.3.1.1.1"),
                          context(0x21, 1, 0, uidItem(0x40, implicitLE)),
                          context(0x21, 3, 3, {}),                        // abstract syntax refused
                          context(0x21, 9, 0, uidItem(0x40, explicitLE)), // never proposed
                          userInfo(role(verification, 0, 1))});
    ASSERT_EQ(requestorConversion(pdu(0x02, items, 1, "QR              ")), DUL_NORMAL);
    // The called title of an accept PDU is stored as the responding title. The title that was
    // asked for is left alone.
    EXPECT_STREQ(params.respondingTitle, "QR");
    EXPECT_STREQ(params.calledTitle, "Called AP Title"); // what the requestor asked for
    EXPECT_STREQ(params.acceptorClassUID, "1.2.826.0.1.3680043.2.1");
    EXPECT_STREQ(params.acceptorVersion, "PEER_1");
    EXPECT_EQ(params.peerMaxPDU, 32768);

    ASSERT_EQ(LST_Count(&params.acceptedContexts), 3);
    DUL_PresentationContext* accepted = nth(1, params.acceptedContexts);
    EXPECT_EQ(accepted->abstractSyntax, verification);
    EXPECT_EQ(accepted->acceptedTransferSyntax, implicitLE);
    // The proposed role comes from our own request and the accepted one from the peer's role item
    // 0,1, so the two may differ.
    EXPECT_EQ(accepted->proposedRole, DUL_ROLE_SCU);
    EXPECT_EQ(accepted->acceptedRole, DUL_ROLE_SCP);
    // The proposed syntaxes stay with the requested context and are not repeated in the answer.
    EXPECT_EQ(accepted->proposedTransferSyntaxes, nullptr);

    DUL_PresentationContext* refused = nth(2, params.acceptedContexts);
    EXPECT_EQ(refused->result, 3);
    EXPECT_EQ(refused->abstractSyntax, findPatient);
    EXPECT_STREQ(refused->acceptedTransferSyntax, "");

    DUL_PresentationContext* stranger = nth(3, params.acceptedContexts);
    EXPECT_EQ(stranger->contextID, 9);
    EXPECT_STREQ(stranger->abstractSyntax, "");
    EXPECT_EQ(stranger->proposedRole, DUL_ROLE_DEFAULT);
    EXPECT_EQ(stranger->acceptedTransferSyntax, explicitLE);
}

// A context with result 0 must name exactly one transfer syntax, so both two and none are refused.
// A refused context needs none, as the test before this one shows.
TEST_F(Parse, AcceptedAnswerNeedsOneTransferSyntax) {
    propose(1, verification, DUL_ROLE_DEFAULT);
    const std::pair<Bytes, int> cases[] = {
        {concat({uidItem(0x40, implicitLE), uidItem(0x40, explicitLE)}), 2},
        {{}, 0},
    };
    for (const auto& [subItems, count] : cases) {
        Bytes items = concat({context(0x21, 1, 0, subItems), userInfo()});
        EXPECT_EQ(requestorConversion(pdu(0x02, items)), DUL_ILLEGAL_TS_COUNT);
        EXPECT_EQ(topText(), "DUL Peer supplied illegal number of transfer syntaxes (" +
                                 std::to_string(count) + ")");
        destroyAssociatePDU(&assoc);
    }
}

// Converting a second answer must free the first accepted list and start anew; appending would
// give a count of 2.
TEST_F(Parse, RepeatedAnswerReplacesAcceptedList) {
    propose(1, verification, DUL_ROLE_DEFAULT);
    Bytes answer = pdu(0x02, concat({context(0x21, 1, 0, uidItem(0x40, implicitLE)), userInfo()}));
    ASSERT_EQ(requestorConversion(answer), DUL_NORMAL);
    // Only the parsed PDU is dropped. params keeps its accepted list on purpose, because replacing
    // that list is what is tested.
    destroyAssociatePDU(&assoc);
    ASSERT_EQ(requestorConversion(answer), DUL_NORMAL);
    EXPECT_EQ(LST_Count(&params.acceptedContexts), 1);
}

// Every case would read past its PDU or item, or store more than a field holds.
TEST_F(Parse, MalformedLengthsAreRefused) {
    const Bytes ac = uidItem(0x10, "1.2.840.10008.3.1.1.1");
    const Bytes ts = uidItem(0x40, implicitLE);
    // Rows with a wrong length spell out the bytes by hand, since the helpers always compute
    // matching lengths. The first role row claims a UID of 17 in an item of 9 bytes. In the second
    // the UID fits but the two role bytes are missing. The last rows have correct lengths but are
    // one character over the limit: 65 for a UID, 17 for a version name.
    struct Case {
        const char* name;
        Bytes wire;
    } cases[] = {
        {"PDU shorter than its fixed part",
         {0x01, 0, 0, 0, 0, 40, 0, 1, 0, 0, 'S', 'E', 'R', 'V', 'E', 'R'}},
        {"PDU of two bytes", {0x01, 0, 0, 0, 0, 2, 0, 1}},
        {"item head cut short", pdu(0x01, concat({ac, {0x20, 0, 0}}))},
        {"item longer than the PDU", pdu(0x01, concat({ac, {0x10, 0, 0, 30}, text("1.2")}))},
        {"unknown item longer than the PDU", pdu(0x01, {0x60, 0, 0xFF, 0xFF, 1, 2})},
        {"context item shorter than its fixed bytes", pdu(0x01, item(0x20, {1, 0, 0}))},
        {"sub-item overruns its context item",
         // the context item ends after the 0x30 head; the 17 value bytes lie outside it
         pdu(0x01, concat({{0x20, 0, 0, 8, 1, 0, 0, 0, 0x30, 0, 0, 17}, text(verification), ts}))},
        {"sub-item overruns user information",
         pdu(0x01, concat({{0x50, 0, 0, 4}, {0x52, 0, 0, 5}, text("1.2.3")}))},
        {"maximum length item of 2 bytes", pdu(0x01, item(0x50, item(0x51, {0, 0})))},
        {"role UID longer than the role item",
         pdu(0x01, item(0x50, item(0x54, concat({{0, 17}, text("1.2.3"), {1, 1}}))))},
        {"role item without role bytes",
         pdu(0x01, item(0x50, item(0x54, concat({{0, 5}, text("1.2.3")}))))},
        {"role UID of 65 characters", pdu(0x01, item(0x50, role(std::string(65, '1'), 1, 1)))},
        {"UID of 65 characters", pdu(0x01, uidItem(0x10, std::string(65, '1')))},
        {"transfer syntax of 65 characters",
         pdu(0x01, context(0x20, 1, 0, uidItem(0x40, std::string(65, '2'))))},
        {"version name of 17 characters",
         pdu(0x01, item(0x50, uidItem(0x55, std::string(17, 'V'))))},
    };
    for (const Case& c : cases) {
        // Takes the length from the PDU's own head, so a row can claim more than it holds.
        uint32_t n = uint32_t(c.wire[2] << 24 | c.wire[3] << 16 | c.wire[4] << 8 | c.wire[5]);
        // The first row claims 40 bytes but has 16 in all, so n becomes 10. This leaves the fault
        // in the contents for the parser to find, and not in the length handed over.
        if (n > c.wire.size() - 6) n = uint32_t(c.wire.size() - 6); // the bytes that arrived
        // Which error is returned is left open, but it must come with a text on the stack.
        EXPECT_NE(parseAssociate(span(c.wire), n, &assoc), DUL_NORMAL) << c.name;
        EXPECT_NE(topText(), "") << c.name;
        destroyAssociatePDU(&assoc);
        // Without this the text of one row could satisfy the check of the next.
        COND_PopCondition(1);
    }
}

// The largest values that fit, one below those refused above: 64 characters for a UID, also in a
// role item, and 16 for a version name. They show that the refusal does not begin one character
// too early.
TEST_F(Parse, LimitsAreAccepted) {
    Bytes items = concat({uidItem(0x10, std::string(64, '1')),
                          item(0x50, concat({uidItem(0x55, std::string(16, 'V')),
                                             role(std::string(64, '2'), 1, 0)}))});
    ASSERT_EQ(parse(pdu(0x01, items)), DUL_NORMAL);
    EXPECT_EQ(assoc.applicationContext.data, std::string(64, '1'));
    EXPECT_EQ(assoc.userInfo.implementationVersionName.data, std::string(16, 'V'));
}

TEST_F(Parse, LengthTellsTheParserWhereToStop) {
    // Bytes after the PDU's own length belong to the next PDU.
    Bytes wire = pdu(0x01, requestItems());
    // Taken before the append, so it still describes the first PDU alone.
    uint32_t n = length(wire);
    wire.insert(wire.end(), {0x05, 0, 0, 0, 0, 4, 0, 0, 0, 0});
    ASSERT_EQ(parseAssociate(span(wire), n, &assoc), DUL_NORMAL);

    // A length beyond the bytes handed over is refused, not read.
    destroyAssociatePDU(&assoc);
    // wire.size() includes the 6-byte head, so this claims 6 bytes more than follow the head.
    EXPECT_EQ(parseAssociate(span(wire), uint32_t(wire.size()), &assoc), DUL_CODING_ERROR);
}

} // namespace
