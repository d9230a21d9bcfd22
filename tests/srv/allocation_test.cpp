// Every allocation of the service layer and the message codec made to fail
// in turn on the main paths: a command and its data set received, a data set
// sent, a command queued by the cancel poll, and a whole find. Each failure
// is reported with a text that names the allocation, the path never crashes,
// and nothing leaks (the sanitizer build checks).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "msg/msg_private.h"
#include "srv_test_util.h"

using namespace srvtest;

namespace {

int allowed = 0;
int calls = 0;

void* failingMalloc(size_t size) {
    if (calls++ >= allowed) return nullptr;
    return std::malloc(size);
}
void* failingCalloc(size_t count, size_t size) {
    if (calls++ >= allowed) return nullptr;
    return std::calloc(count, size);
}

bool mallocOnStack() {
    for (const std::string& t : stackTexts())
        if (t.find("malloc") != std::string::npos) return true;
    return false;
}

class Allocation : public ::testing::Test {
  protected:
    void SetUp() override { COND_PopCondition(1); }
    void TearDown() override {
        SRVPRV_malloc = [](size_t size) { return std::malloc(size); };
        MSGPRV_calloc = [](size_t count, size_t size) { return std::calloc(count, size); };
        COND_PopCondition(1);
    }
    // Runs the path with the first n allocations allowed, n = 0, 1, ... until
    // it succeeds; returns how many allocations the path makes.
    int failEachInTurn(const std::function<CONDITION()>& path, CONDITION success = SRV_NORMAL) {
        for (allowed = 0;; allowed++) {
            SCOPED_TRACE(allowed);
            calls = 0;
            SRVPRV_malloc = failingMalloc;
            MSGPRV_calloc = failingCalloc;
            CONDITION cond = path();
            SRVPRV_malloc = [](size_t size) { return std::malloc(size); };
            MSGPRV_calloc = [](size_t count, size_t size) { return std::calloc(count, size); };
            if (calls <= allowed) {
                EXPECT_EQ(cond, success);
                COND_PopCondition(1);
                return allowed;
            }
            EXPECT_NE(cond, success);
            EXPECT_TRUE(mallocOnStack());
            COND_PopCondition(1);
            if (allowed > 100) {
                ADD_FAILURE() << "no end to the allocations";
                return allowed;
            }
        }
    }
    Params params_{{{1, kPatientFind}}};
};

TEST_F(Allocation, CommandAndGrowingDataSetReceived) {
    MSG_CFindRq rq = findRequest(3);
    Bytes set = element(0x0040, 0xA160, std::string(70000, 'v')); // the buffer grows thrice
    int made = failEachInTurn([&] {
        PairedAssociation pair(131072);
        pair.send(messagePDU(1, &rq));
        pair.send(pdataPDU({{1, kDataMore, Bytes(set.begin(), set.begin() + 40000)}}));
        pair.send(pdataPDU({{1, kDataLast, Bytes(set.begin() + 40000, set.end())}}));
        uint8_t id = 0;
        MSG_Type type = MSG_TYPE_ANY;
        void* message = nullptr;
        CONDITION cond = SRV_ReceiveCommand(&pair.association, &params_.p, DUL_BLOCKING, 0, &id,
                                            nullptr, &type, &message);
        if (cond != SRV_NORMAL) return cond;
        MSG_Free(&message);
        DCM_Object object = nullptr;
        cond = SRV_ReceiveDataSet(&pair.association, nullptr, DUL_BLOCKING, 0, "", &object);
        if (object != nullptr) DCM_CloseObject(&object);
        return cond;
    });
    EXPECT_GE(made, 3); // the record and two sizes of buffer
}

TEST_F(Allocation, DataSetSentAndCommandQueued) {
    DCM_Object query = identifier({{kLevel, "PATIENT"}, {kPatientName, "DOE*"}});
    EXPECT_EQ(failEachInTurn([&] {
                  PairedAssociation pair(32768);
                  return SRV_SendDataSet(&pair.association, params_.context(1), &query, nullptr,
                                         nullptr, 0);
              }),
              1);
    DCM_CloseObject(&query);

    // A parsed record and its queue entry.
    MSG_CFindRq rq = findRequest(5);
    EXPECT_EQ(failEachInTurn(
                  [&] {
                      PairedAssociation pair(32768);
                      pair.send(messagePDU(1, &rq));
                      uint16_t command = 0;
                      MSG_Type type = MSG_TYPE_ANY;
                      void* message = nullptr;
                      CONDITION cond = SRV_TestForCancel(&pair.association, DUL_BLOCKING, 0, 1,
                                                         &command, &type, &message);
                      QueuedCommand entry{};
                      while (dequeCommand(pair.association, 0, MSG_TYPE_ANY, &entry) == SRV_NORMAL)
                          MSG_Free(&entry.message);
                      return cond;
                  },
                  SRV_NO_MATCHING_COMMAND),
              2); // the record and the entry
}

CONDITION countMatch(MSG_CFindRq*, MSG_CFindRsp*, int, const char*, const char*, void* ctx) {
    ++*static_cast<int*>(ctx);
    return SRV_NORMAL;
}

// A failure part way through a find leaves no response behind and no memory.
TEST_F(Allocation, WholeFind) {
    DCM_Object query = identifier({{kLevel, "PATIENT"}, {kPatientName, "DOE*"}});
    DCM_Object match = identifier({{kLevel, "PATIENT"}, {kPatientName, "DOE^JOHN"}});
    MSG_CFindRsp pending{};
    pending.type = MSG_TYPE_C_FIND_RSP;
    pending.messageIDRespondedTo = 6;
    pending.dataSetType = MSG_DATASET_PRESENT;
    pending.status = MSG_DIMSE_PENDING;
    std::snprintf(pending.classUID, sizeof pending.classUID, "%s", kPatientFind);
    MSG_CFindRsp done = pending;
    done.dataSetType = MSG_DATASET_NONE;
    done.status = MSG_DIMSE_SUCCESS;
    int made = failEachInTurn([&] {
        PairedAssociation pair(32768);
        pair.send(messagePDU(1, &pending, &match));
        pair.send(messagePDU(1, &pending, &match));
        pair.send(messagePDU(1, &done));
        // The abort after a failure waits for the peer to close.
        ::shutdown(pair.peer, SHUT_WR);
        MSG_CFindRq rq = findRequest(6);
        rq.identifier = query;
        int matches = 0;
        return SRV_CFindRequest(&pair.association, &params_.p, &rq, nullptr, countMatch, &matches,
                                "");
    });
    // The request's data set buffer, then per response its record (an
    // identifier in one fragment is decoded where it arrived).
    EXPECT_GE(made, 4);
    DCM_CloseObject(&query);
    DCM_CloseObject(&match);
}

} // namespace
