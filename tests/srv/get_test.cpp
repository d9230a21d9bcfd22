// C-GET in one process: the sub-operations come back on the retrieve's own
// association between its responses, the counts the server sends reach the
// requestor, a cancel stops the sub-operations, and a C-STORE on a context
// that is not ours is refused without losing step.
#include <gtest/gtest.h>

#include <thread>

#include "srv/requestor.h"
#include "store_data.h"
#include "support/process.h"

using namespace srvtest;

namespace {

// Presentation context IDs are odd numbers in DICOM, hence 1 and 3.
constexpr uint8_t kGetContext = 1, kCTContext = 3;

// Both ends share one record: context 1 retrieves, context 3 stores CT in
// explicit little endian, proposed by the requestor as SCP.
struct GetParams : Params {
    GetParams() : Params({{kGetContext, kPatientGet}, {kCTContext, kCTImage, 0, kExplicitLE}}) {
        // The requestor opened the association but receives the C-STOREs, so it must hold the SCP
        // role on the CT context. StoreOnAContextThatIsNotOursIsRefusedAndTheGetGoesOn takes this
        // role away and gets a refusal.
        context(kCTContext)->proposedRole = DUL_ROLE_SCP;
    }
};

// The acceptor's side: one sub-operation per response.
struct Server {
    DUL_AssociationHandle* association;
    DUL_AssociationParameters* params;
    std::vector<std::string> files;
    // Index of the file to send next, and so also the number of sub-operations attempted so far.
    size_t next = 0;
    int cancelledAt = -1; // the response count when the cancel was seen
};

// Called for each response that is to go out. It runs one sub-operation, then sets the status:
// pending while files remain, otherwise the final result. The server must hold at least one file,
// because the first call takes files[0].
CONDITION sendNext(MSG_CGetRq*, MSG_CGetRsp* rsp, int count, const char*, const char*, void* ctx) {
    auto* s = static_cast<Server*>(ctx);
    // The total goes in before the first sub-operation, which counts it down. With three files the
    // first response therefore reports 2 remaining, the second 1.
    if (count == 1) rsp->remainingSubOperations = uint16_t(s->files.size());
    // A count of 0 reports a cancel. No file is sent then, and next tells how many were attempted
    // before it.
    if (count == 0) {
        s->cancelledAt = int(s->next);
        return SRV_NORMAL;
    }
    // next moves on whatever the outcome, so a file that fails is not tried again. The counts in
    // rsp are updated by the call.
    CONDITION cond =
        SRV_CGetSubOperation(s->association, s->params, s->files[s->next++].c_str(), rsp);
    // An instance that fails on its own is counted in rsp and does not come through here. This
    // path is for errors that end the whole retrieve.
    if (cond != SRV_NORMAL) return cond;
    if (s->next < s->files.size()) {
        rsp->status = MSG_DIMSE_PENDING;
    } else {
        rsp->status =
            rsp->failedSubOperations > 0 ? MSG_DIMSE_SUBOPERATIONS_FAILED : MSG_DIMSE_SUCCESS;
        // The final response carries no remaining count, so its bit is cleared.
        // InstancesComeBackBetweenTheResponses checks for that.
        rsp->conditionalFields &= ~MSG_K_C_MOVE_REMAINING;
    }
    return SRV_NORMAL;
}

CONDITION serveGet(DUL_AssociationHandle* association, GetParams& params, Server& server) {
    uint8_t id = 0;
    MSG_Type type = MSG_TYPE_ANY;
    void* message = nullptr;
    // The wait is bounded to 10 seconds. If the requestor never sends its request, the thread
    // still ends and the join in retrieve() returns.
    CONDITION cond =
        SRV_ReceiveCommand(association, &params.p, DUL_TIMED, 10, &id, nullptr, &type, &message);
    if (cond != SRV_NORMAL) return cond;
    if (type != MSG_TYPE_C_GET_RQ) return SRV_UNEXPECTED_COMMAND;
    auto* rq = static_cast<MSG_CGetRq*>(message);
    MSG_CGetRsp rsp{};
    rsp.type = MSG_TYPE_C_GET_RSP;
    // Answers on the context that the request arrived on. sendNext drives the sub-operations and
    // gets the server as its context.
    cond = SRV_CGetResponse(association, params.context(id), &rq, &rsp, sendNext, &server, nullptr);
    // A data set may be left in rsp when the response is done, and it belongs to this function to
    // close.
    if (rsp.dataSet != nullptr) DCM_CloseObject(&rsp.dataSet);
    return cond;
}

class GetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        COND_PopCondition(1);
        in_ = ldtest::makeTempDir("get-in");
        out_ = ldtest::makeTempDir("get-out");
        for (int i = 1; i <= 3; i++) {
            ImageSpec spec;
            spec.sopUID = kUIDRoot + "30." + std::to_string(i);
            files_.push_back(in_ + "/" + spec.sopUID + ".dcm");
            ASSERT_TRUE(writeImage(files_.back(), spec));
        }
    }
    void TearDown() override { COND_PopCondition(1); }

    // Runs one C-GET of the files between the two ends.
    CONDITION retrieve(Retrieval& got, std::vector<std::string> files, CONDITION* served,
                       MSG_CGetRsp* last, int* cancelledAt = nullptr) {
        JoinedAssociations joined;
        GetParams params;
        Server server{&joined.right, &params.p, std::move(files), 0, -1};
        // The server needs its own thread: SRV_CGetRequest blocks until the final response, and in
        // between both ends have to take turns on the same association.
        std::thread acceptor([&] { *served = serveGet(&joined.right, params, server); });
        DCM_Object query = studyKeys();
        MSG_CGetRq rq = getRequest(kPatientGet, query);
        CONDITION cond = SRV_CGetRequest(&joined.left, &params.p, &rq, last, noteGetResponse, &got,
                                         keepInstance, &got, out_.c_str());
        // Joined before anything the thread writes is read. That covers *served, set inside the
        // thread, and server.cancelledAt, copied below.
        acceptor.join();
        DCM_CloseObject(&query);
        if (cancelledAt != nullptr) *cancelledAt = server.cancelledAt;
        return cond;
    }

    std::string in_, out_;
    std::vector<std::string> files_;
};

TEST_F(GetTest, InstancesComeBackBetweenTheResponses) {
    Retrieval got(out_);
    CONDITION served = 0;
    MSG_CGetRsp last{};
    ASSERT_EQ(retrieve(got, files_, &served, &last), SRV_NORMAL);
    EXPECT_EQ(served, SRV_NORMAL);
    ASSERT_EQ(got.seen.size(), 3u);
    for (const std::string& file : files_) {
        Bytes source = readBytes(file);
        Bytes stored = readBytes(out_ + "/" + metaOf(source).instanceUID + ".dcm");
        // The meta header is left out of the comparison, since the receiving side writes its own.
        EXPECT_EQ(dataSetOf(stored), dataSetOf(source)) << file;
    }
    // Pending with 2, 1 remaining, then the final one with all completed.
    ASSERT_EQ(got.responses.size(), 3u);
    EXPECT_EQ(got.responses[0].status, MSG_DIMSE_PENDING);
    EXPECT_EQ(got.responses[0].remainingSubOperations, 2);
    EXPECT_EQ(got.responses[1].remainingSubOperations, 1);
    EXPECT_EQ(last.status, MSG_DIMSE_SUCCESS);
    EXPECT_EQ(last.completedSubOperations, 3);
    EXPECT_EQ(last.failedSubOperations, 0);
    EXPECT_FALSE(last.conditionalFields & MSG_K_C_MOVE_REMAINING);
    EXPECT_TRUE(stackTexts().empty());
}

TEST_F(GetTest, FailedSubOperationsAreCountedAsTheServerSentThem) {
    // The second instance is refused by the requestor; an MR file has no
    // context and fails at the server without a byte sent.
    std::string mr = in_ + "/mr.dcm";
    // GetParams has a storage context for CT only, so this MR image finds none to travel on.
    ImageSpec spec;
    spec.sopUID = kUIDRoot + "31.1";
    spec.classUID = kMRImage;
    ASSERT_TRUE(writeImage(mr, spec));
    Retrieval got(out_);
    got.refuse = 2;
    CONDITION served = 0;
    MSG_CGetRsp last{};
    // In order: the first file is kept, the second refused, the MR file fails at the server, the
    // last is kept. That makes 2 completed and 2 failed.
    ASSERT_EQ(retrieve(got, {files_[0], files_[1], mr, files_[2]}, &served, &last), SRV_NORMAL);
    EXPECT_EQ(served, SRV_NORMAL);
    EXPECT_EQ(last.status, MSG_DIMSE_SUBOPERATIONS_FAILED);
    EXPECT_EQ(last.completedSubOperations, 2);
    EXPECT_EQ(last.failedSubOperations, 2);
    EXPECT_EQ(last.warningSubOperations, 0);
    // Three and not four, because the MR image never reached the requestor. The refused instance
    // is included: seen counts what was offered, not what was kept.
    EXPECT_EQ(got.seen.size(), 3u);
    EXPECT_EQ(filesIn(out_).size(), 2u); // the refused one is not kept
    EXPECT_TRUE(stackTexts().empty());
}

TEST_F(GetTest, CancelOrStopEndsTheSubOperationsWithTheCountsSoFar) {
    for (bool byStop : {false, true}) {
        // Both rounds use the same output directory, and the file count below would include the
        // first round's files.
        for (const std::string& f : filesIn(out_))
            std::remove((out_ + "/" + f).c_str());
        Retrieval got(out_);
        // The callback cancels on the first response, or the stop check
        // asks to stop once the first instance is in.
        got.cancelFirst = !byStop;
        // The check is polled by the library and receives got as its context. It asks to stop as
        // soon as one instance has been seen.
        if (byStop)
            SRV_SetStopCheck([](void* r) { return int(!static_cast<Retrieval*>(r)->seen.empty()); },
                             &got);
        CONDITION served = 0;
        MSG_CGetRsp last{};
        int cancelledAt = -1;
        EXPECT_EQ(retrieve(got, files_, &served, &last, &cancelledAt), SRV_OPERATION_CANCELLED);
        // The check holds a pointer to got, which goes out of scope at the end of this round, so
        // it is removed first.
        SRV_SetStopCheck(nullptr, nullptr);
        EXPECT_EQ(served, SRV_OPERATION_CANCELLED);
        // The cancel came during or after the second sub-operation: what was
        // sent is stored, the rest never goes.
        EXPECT_GE(cancelledAt, 1) << byStop;
        // The server runs in its own thread and may have started the second file before it notices
        // the cancel, so 1 and 2 are both right. The checks below are made against the value
        // actually reached: with 2, two instances are seen, completed and stored.
        EXPECT_LE(cancelledAt, 2) << byStop;
        EXPECT_EQ(last.status, MSG_DIMSE_CANCEL);
        EXPECT_EQ(got.seen.size(), size_t(cancelledAt));
        EXPECT_EQ(last.completedSubOperations, cancelledAt);
        EXPECT_EQ(filesIn(out_).size(), size_t(cancelledAt));
        EXPECT_TRUE(stackTexts().empty());
    }
}

TEST_F(GetTest, StoreOnAContextThatIsNotOursIsRefusedAndTheGetGoesOn) {
    PairedAssociation pair;
    GetParams params;
    // This one change makes context 3 unusable for storing to us, although it is still an accepted
    // CT context.
    params.context(kCTContext)->proposedRole = DUL_ROLE_DEFAULT; // not proposed as SCP
    DCM_Object query = studyKeys();
    MSG_CGetRq rq = getRequest(kPatientGet, query);
    // The server: one C-STORE on context 3, then the final response.
    MSG_CStoreRq sub{};
    sub.type = MSG_TYPE_C_STORE_RQ;
    sub.messageID = 77;
    sub.dataSetType = MSG_DATASET_PRESENT;
    std::snprintf(sub.classUID, sizeof sub.classUID, "%s", kCTImage);
    std::snprintf(sub.instanceUID, sizeof sub.instanceUID, "1.2.3");
    // The refused C-STORE brings a data set along. It has to be read off the association all the
    // same, or the C-GET response behind it would be misread.
    DCM_Object data = identifier({{kPatientID, "P1"}});
    MSG_CGetRsp done{};
    done.type = MSG_TYPE_C_GET_RSP;
    // Must repeat the request's message ID, otherwise the requestor would take it for an answer to
    // another request.
    done.messageIDRespondedTo = rq.messageID;
    done.dataSetType = MSG_DATASET_NONE;
    done.status = MSG_DIMSE_SUBOPERATIONS_FAILED;
    done.failedSubOperations = 1;
    // Marks which of the counts are present in the message. Remaining is left out, as this is the
    // final response.
    done.conditionalFields = MSG_K_C_MOVE_FAILED | MSG_K_C_MOVE_COMPLETED;
    std::snprintf(done.classUID, sizeof done.classUID, "%s", kPatientGet);
    // Both messages are written before the request is even sent and wait in the socket, so the
    // test needs no second thread.
    pair.send(concat({messagePDU(kCTContext, &sub, &data), messagePDU(kGetContext, &done)}));
    DCM_CloseObject(&data);

    Retrieval got(out_);
    MSG_CGetRsp last{};
    EXPECT_EQ(SRV_CGetRequest(&pair.association, &params.p, &rq, &last, noteGetResponse, &got,
                              keepInstance, &got, out_.c_str()),
              SRV_NORMAL);
    DCM_CloseObject(&query);
    // The refusal happens before the store callback, so keepInstance was not called.
    EXPECT_TRUE(got.seen.empty());
    EXPECT_EQ(last.failedSubOperations, 1);
    // Reads in the order that the requestor wrote: the C-GET command, its identifier, then the
    // C-STORE response.
    PeerReader peer(pair.peer);
    auto* request = peer.nextCommand<MSG_CGetRq>();
    ASSERT_NE(request, nullptr);
    MSG_Free(&request);
    peer.next(); // its identifier
    auto* answer = peer.nextCommand<MSG_CStoreRsp>();
    ASSERT_NE(answer, nullptr);
    // The response has to name the C-STORE's own message ID, 77, and not that of the C-GET.
    EXPECT_EQ(answer->messageIDRespondedTo, 77);
    EXPECT_EQ(answer->status, MSG_DIMSE_SOP_CLASS_NOT_SUPPORTED);
    EXPECT_STREQ(answer->errorComment, "Not a storage context of this retrieve");
    MSG_Free(&answer);
    EXPECT_TRUE(filesIn(out_).empty());
    // State 6 of the DICOM upper layer protocol is an established association ready for data
    // transfer, so the refusal did not end it.
    EXPECT_EQ(pair.state(), 6);
    EXPECT_TRUE(stackTexts().empty());
}

TEST(GetRequest, BadRequestsSendNothing) {
    COND_PopCondition(1);
    PairedAssociation pair;
    GetParams params;
    Retrieval got(".");
    // Has a patient ID but no query/retrieve level, without which the request cannot be checked.
    DCM_Object noLevel = identifier({{kPatientID, "P1"}});
    DCM_Object query = studyKeys();
    MSG_CGetRq wrongClass = getRequest(kPatientGet, query);
    // The Study Root class has no context in GetParams, so there is nothing to send this request
    // on.
    std::snprintf(wrongClass.classUID, sizeof wrongClass.classUID, "%s", kStudyGet);
    struct Case {
        MSG_CGetRq rq;
        SRV_CStoreCallback store;
        std::string text;
    } cases[] = {
        {getRequest(kPatientGet, query), nullptr,
         "SRV No callback function defined in routine SRV_CGetRequest"},
        {getRequest(kPatientGet, noLevel), keepInstance,
         "SRV Failed to access object of type Query Identifier in SRV_CGetRequest"},
        {wrongClass, keepInstance,
         std::string("SRV Service not supported in Association: ") + kStudyGet},
    };
    for (Case& c : cases) {
        EXPECT_NE(SRV_CGetRequest(&pair.association, &params.p, &c.rq, nullptr, noteGetResponse,
                                  &got, c.store, &got, nullptr),
                  SRV_NORMAL);
        ASSERT_FALSE(stackTexts().empty());
        // The last text on the stack is the one pushed by the outermost routine, which is the one
        // named in the expected messages.
        EXPECT_EQ(stackTexts().back(), c.text);
        // Cleared so that the next case is judged by its own messages.
        COND_PopCondition(1);
    }
    DCM_CloseObject(&noLevel);
    DCM_CloseObject(&query);
    // The bytes of a request sent in spite of the error would be waiting here at the peer's end.
    EXPECT_FALSE(readable(pair.peer));
}

} // namespace
