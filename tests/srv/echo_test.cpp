// C-ECHO: the acceptor's answer, its refusals, and both sides together.
#include <gtest/gtest.h>

#include <thread>

#include "srv_test_util.h"

using namespace srvtest;

namespace {

// Drives the C-ECHO acceptor and requestor calls, first each side alone and then both against each
// other. The acceptor tests hand a request to SRV_CEchoResponse and read the answer from the
// peer's end of the connection, so what went out is checked as well as the returned condition. A
// refusal is judged by three things together: the condition, the exact texts on the condition
// stack, oldest first, and a peer end with nothing to read. The stack is emptied before each test,
// because a text left over would break those exact comparisons.
constexpr const char* kVerification = "1.2.840.10008.1.1";

MSG_CEchoRq echoRequest(uint16_t id) {
    MSG_CEchoRq rq{MSG_TYPE_C_ECHO_RQ, 0, id, MSG_DATASET_NONE, ""};
    std::snprintf(rq.classUID, sizeof rq.classUID, "%s", kVerification);
    return rq;
}

// Sets the data set type wrongly on purpose: the answer read by the peer must still say
// MSG_DATASET_NONE, while the status set here must get through unchanged.
CONDITION busy(MSG_CEchoRq*, MSG_CEchoRsp* rsp, void*) {
    rsp->status = MSG_DIMSE_OUT_OF_RESOURCES;
    rsp->dataSetType = MSG_DATASET_PRESENT; // an echo answer never carries one
    return SRV_NORMAL;
}

class EchoResponse : public ::testing::Test {
  protected:
    void SetUp() override { COND_PopCondition(1); }
    void TearDown() override { COND_PopCondition(1); }
    PairedAssociation pair_{32768};
    Params params_{{{5, kVerification}}};
};

TEST_F(EchoResponse, AnswersTheRequestWithSuccessOrTheCallbacksStatus) {
    struct Case {
        SRV_CEchoCallback callback;
        uint16_t status;
    };
    // Both cases run over the same association, so each has to read its answer completely before
    // the next one starts.
    for (const Case& c :
         {Case{nullptr, MSG_DIMSE_SUCCESS}, Case{busy, MSG_DIMSE_OUT_OF_RESOURCES}}) {
        // The response call takes the request over and sets the pointer to null, even when it
        // refuses the response record, so these tests never free it themselves.
        MSG_CEchoRq* rq = received(echoRequest(9));
        MSG_CEchoRsp rsp{};
        rsp.type = MSG_TYPE_C_ECHO_RSP;
        EXPECT_EQ(SRV_CEchoResponse(&pair_.association, params_.context(5), &rq, &rsp, c.callback,
                                    nullptr),
                  SRV_NORMAL);
        EXPECT_EQ(rq, nullptr);
        PeerReader peer(pair_.peer);
        auto* sent = peer.nextCommand<MSG_CEchoRsp>();
        ASSERT_NE(sent, nullptr);
        EXPECT_EQ(sent->type, MSG_TYPE_C_ECHO_RSP);
        EXPECT_EQ(sent->messageIDRespondedTo, 9);
        EXPECT_EQ(sent->status, c.status);
        EXPECT_EQ(sent->dataSetType, MSG_DATASET_NONE);
        EXPECT_STREQ(sent->classUID, kVerification);
        MSG_Free(&sent);
        // Nothing may follow the answer. A stray data set here would also be taken for the answer
        // of the second case.
        EXPECT_FALSE(readable(pair_.peer));
    }
    EXPECT_TRUE(stackTexts().empty());
}

TEST_F(EchoResponse, RefusesMissingOrWrongRecords) {
    MSG_CEchoRsp wrong{};
    wrong.type = MSG_TYPE_C_FIND_RSP;
    // Each call needs a new request, because the refused call before it has already consumed the
    // old one.
    MSG_CEchoRq* rq = received(echoRequest(9));
    EXPECT_EQ(
        SRV_CEchoResponse(&pair_.association, params_.context(5), &rq, &wrong, nullptr, nullptr),
        SRV_ILLEGAL_PARAMETER);
    EXPECT_EQ(rq, nullptr);
    rq = received(echoRequest(9));
    EXPECT_EQ(
        SRV_CEchoResponse(&pair_.association, params_.context(5), &rq, nullptr, nullptr, nullptr),
        SRV_ILLEGAL_PARAMETER);
    EXPECT_EQ(rq, nullptr);
    EXPECT_EQ(
        stackTexts(),
        (std::vector<std::string>{
            "SRV Illegal type parameter in ECHO Request structure in SRV_CEchoResponse",
            "SRV Illegal response parameter in ECHO Request structure in SRV_CEchoResponse"}));
    EXPECT_FALSE(readable(pair_.peer));
}

// As the find and move answers: the codec's condition and the failure, no
// line about the object that could not be built.
TEST_F(EchoResponse, ResponseThatCannotBeBuiltPushesOnlyTheFailure) {
    MSG_CEchoRq* rq = received(echoRequest(9));
    MSG_CEchoRsp rsp{};
    rsp.type = MSG_TYPE_C_ECHO_RSP;
    // The callback runs after the response record passed its own type check, so a type spoiled
    // here is first noticed by MSG_BuildCommand, which refuses it with the value 8 in its text.
    auto broken = [](MSG_CEchoRq*, MSG_CEchoRsp* r, void*) {
        r->type = static_cast<MSG_Type>(8);
        return SRV_NORMAL;
    };
    EXPECT_EQ(SRV_CEchoResponse(&pair_.association, params_.context(5), &rq, &rsp, broken, nullptr),
              SRV_RESPONSE_FAILED);
    EXPECT_EQ(stackTexts(),
              (std::vector<std::string>{"MSG Illegal message type (8) in routine MSG_BuildCommand",
                                        "SRV Response failed in SRV_CEchoResponse"}));
    EXPECT_FALSE(readable(pair_.peer));
}

TEST(EchoRequest, BadRequestsSendNothing) {
    COND_PopCondition(1);
    PairedAssociation pair(32768);
    // Verification is not among the accepted contexts. The first request is still refused for its
    // data set type, which shows that the record is checked before a context is looked up; only
    // the plain request gets as far as the missing service.
    Params params({{1, kPatientFind}});
    MSG_CEchoRq withData = echoRequest(1);
    withData.dataSetType = MSG_DATASET_PRESENT;
    MSG_CEchoRq plain = echoRequest(1);
    EXPECT_EQ(SRV_CEchoRequest(&pair.association, &params.p, &withData, nullptr),
              SRV_ILLEGAL_PARAMETER);
    EXPECT_EQ(SRV_CEchoRequest(&pair.association, &params.p, &plain, nullptr),
              SRV_NO_SERVICE_IN_ASSOCIATION);
    EXPECT_EQ(stackTexts(),
              (std::vector<std::string>{
                  "SRV Illegal dataSetType parameter in ECHO Request structure in SRV_CEchoRequest",
                  "SRV Service not supported in Association: 1.2.840.10008.1.1"}));
    EXPECT_FALSE(readable(pair.peer));
    COND_PopCondition(1);
}

TEST(EchoBothSides, RequestorGetsTheAcceptorsAnswer) {
    COND_PopCondition(1);
    JoinedAssociations joined;
    Params params({{5, kVerification}});
    CONDITION acceptorResult = 0;
    // The acceptor needs a thread of its own because the requestor blocks until the answer
    // arrives.
    std::thread acceptor([&] {
        uint8_t id = 0;
        auto* rq = joined.receiveRequest<MSG_CEchoRq>(params, &id);
        if (rq == nullptr) return;
        MSG_CEchoRsp rsp{};
        rsp.type = MSG_TYPE_C_ECHO_RSP;
        acceptorResult =
            SRV_CEchoResponse(&joined.right, params.context(id), &rq, &rsp, nullptr, nullptr);
    });
    MSG_CEchoRq rq = echoRequest(SRV_MessageIDOut());
    MSG_CEchoRsp rsp{};
    EXPECT_EQ(SRV_CEchoRequest(&joined.left, &params.p, &rq, &rsp), SRV_NORMAL);
    // The join comes before acceptorResult is read, so the thread's write to it is finished and
    // visible.
    acceptor.join();
    EXPECT_EQ(acceptorResult, SRV_NORMAL);
    EXPECT_EQ(rsp.messageIDRespondedTo, rq.messageID);
    EXPECT_EQ(rsp.status, MSG_DIMSE_SUCCESS);
    EXPECT_TRUE(stackTexts().empty());
}

} // namespace
