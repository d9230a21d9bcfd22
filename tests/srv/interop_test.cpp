// Against DCMTK: our requestor finds and moves on dcmqrscp (moving to
// storescp), and findscu and movescu query a small acceptor built on our
// service functions.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "qr_client.h"
#include "qr_data.h"
#include "srv_test_util.h"
#include "support/command.h"
#include "support/process.h"

using namespace srvtest;

namespace {

// The peers are started once for the suite and shared by its tests, so files moved by one test
// stay in dest_ for the next. ready_ is the only link between suite setup and the tests: while it
// is false, SetUp skips them.
class Dcmqrscp : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!ldtest::haveProgram("dcmqrscp") || !ldtest::haveProgram("storescp") ||
            !ldtest::haveProgram("dcmqridx"))
            return;
        dir_ = ldtest::makeTempDir("srv-dcmqrscp");
        std::string storage = dir_ + "/QRSCP";
        mkdir(storage.c_str(), 0700);
        dest_ = dir_ + "/dest";
        mkdir(dest_.c_str(), 0700);
        // dcmqridx takes the storage area first and then the files to register, so the vector
        // starts with the program and directory and grows by one path per instance. The index has
        // to exist before dcmqrscp starts answering from it.
        std::vector<std::string> index{"dcmqridx", storage};
        int n = 0;
        for (const Instance& in : sampleInstances()) {
            // The counter is incremented before use, so the names run im1.dcm, im2.dcm and so on,
            // without clashes.
            std::string file = storage + "/im" + std::to_string(++n) + ".dcm";
            ASSERT_EQ(writeInstance(in, file), DCM_NORMAL);
            index.push_back(file);
        }
        ldtest::CommandResult indexed = ldtest::runCommand(index);
        ASSERT_EQ(indexed.exitCode, 0) << indexed.err;

        // storescp is brought up before dcmqrscp, so the move destination is already listening
        // when the configuration naming its port is written and used.
        ASSERT_TRUE(
            store_.start({"storescp", "-od", dest_, std::to_string(store_.port)}, dir_, "storescp"))
            << ldtest::readFile(store_.log);
        writeQRConfig(dir_ + "/dcmqrscp.cfg", qr_.port, storage, store_.port);
        ASSERT_TRUE(qr_.start({"dcmqrscp", "-c", dir_ + "/dcmqrscp.cfg"}, dir_, "dcmqrscp"))
            << ldtest::readFile(qr_.log);
        // Set last on purpose: a failed ASSERT above returns from this function, which leaves the
        // flag false and the tests skipped instead of running against half-started peers.
        ready_ = true;
    }
    static void TearDownTestSuite() {
        qr_.stop();
        store_.stop();
    }
    void SetUp() override {
        if (!ready_) GTEST_SKIP() << "DCMTK peers not available";
        // The condition stack outlives a single test, so entries left by an earlier one are
        // dropped here.
        COND_PopCondition(1);
    }
    static inline std::string dir_, dest_;
    static inline Peer qr_, store_;
    static inline bool ready_ = false;
};

// Runs three finds at descending levels over one association. Results go into maps keyed by ID, so
// the checks don't depend on the order in which the peer returns its matches.
TEST_F(Dcmqrscp, PatientStudyAndSeriesLevels) {
    Client client(qr_.port, "QRSCP", {kPatientFind});
    ASSERT_NE(client.association, nullptr) << ldtest::readFile(qr_.log);

    FindLog patients;
    // The wildcard name selects all patients, while the keys with empty values match anything and
    // ask for that attribute to be returned.
    ASSERT_EQ(find(client,
                   {{kLevel, "PATIENT"}, {kPatientName, "*"}, {kPatientID, ""}, {kBirthDate, ""}},
                   &patients),
              SRV_NORMAL);
    EXPECT_EQ(patients.lastStatus, MSG_DIMSE_SUCCESS);
    std::map<std::string, std::string> names;
    for (Match& m : patients.matches)
        names[m[kPatientID]] = m[kPatientName] + " " + m[kBirthDate];
    EXPECT_EQ(names, (std::map<std::string, std::string>{{"P1", "DOE^JOHN 19500101"},
                                                         {"P2", "ROE^JANE 19601231"}}));

    // Study and series levels on the same association, as the client does.
    FindLog studies;
    // In the patient root model a study query names the patient above it, so P1 is given as a
    // fixed key and the studies of P2 must not show up in the result.
    ASSERT_EQ(find(client,
                   {{kLevel, "STUDY"},
                    {kPatientID, "P1"},
                    {kStudyUID, ""},
                    {kStudyDate, ""},
                    {kStudyID, ""}},
                   &studies),
              SRV_NORMAL);
    std::map<std::string, std::string> dates;
    for (Match& m : studies.matches)
        dates[m[kStudyID]] = m[kStudyDate];
    EXPECT_EQ(dates, (std::map<std::string, std::string>{{"1", "20200101"}, {"2", "20210202"}}));

    // The first sample instance supplies the study for the series query. That study has to belong
    // to P1 and hold exactly two series for the checks below to pass.
    const std::string study1 = sampleInstances().front().studyUID;
    FindLog series;
    ASSERT_EQ(find(client,
                   {{kLevel, "SERIES"},
                    {kPatientID, "P1"},
                    {kStudyUID, study1},
                    {kSeriesUID, ""},
                    {kModality, ""}},
                   &series),
              SRV_NORMAL);
    ASSERT_EQ(series.matches.size(), 2u);
    for (Match& m : series.matches) {
        EXPECT_EQ(m[kModality], "CT");
        // rfind with position 0 can match only at the start of the string, so a result of 0 means
        // the series UID begins with the study UID and a dot.
        EXPECT_EQ(m[kSeriesUID].rfind(study1 + ".", 0), 0u);
    }
}

// The second find is the real check. Responses of the cancelled find left unread on the
// association would be taken for answers to it, so getting just P2 shows that the first exchange
// was read to its end.
TEST_F(Dcmqrscp, CancelledFindLeavesTheAssociationUsable) {
    Client client(qr_.port, "QRSCP", {kPatientFind});
    ASSERT_NE(client.association, nullptr);
    FindLog first;
    first.cancelFirst = true;
    EXPECT_EQ(find(client, {{kLevel, "PATIENT"}, {kPatientName, "*"}, {kPatientID, ""}}, &first),
              SRV_OPERATION_CANCELLED);
    EXPECT_EQ(first.matches.size(), 1u);
    FindLog second;
    EXPECT_EQ(find(client, {{kLevel, "PATIENT"}, {kPatientID, "P2"}, {kPatientName, ""}}, &second),
              SRV_NORMAL);
    ASSERT_EQ(second.matches.size(), 1u);
    EXPECT_EQ(second.matches[0][kPatientName], "ROE^JANE");
}

TEST_F(Dcmqrscp, EchoIsAnswered) {
    Client client(qr_.port, "QRSCP", {"1.2.840.10008.1.1"});
    ASSERT_NE(client.association, nullptr);
    // The record is filled by position: type, conditional fields, message ID, data set type and
    // class UID. The response has to repeat the generated message ID, which is checked below.
    MSG_CEchoRq rq{MSG_TYPE_C_ECHO_RQ, 0, SRV_MessageIDOut(), MSG_DATASET_NONE,
                   "1.2.840.10008.1.1"};
    MSG_CEchoRsp rsp{};
    EXPECT_EQ(SRV_CEchoRequest(&client.association, &client.params, &rq, &rsp), SRV_NORMAL);
    EXPECT_EQ(rsp.messageIDRespondedTo, rq.messageID);
    EXPECT_EQ(rsp.status, MSG_DIMSE_SUCCESS);
}

TEST_F(Dcmqrscp, MoveOfAStudyReachesStorescp) {
    Client client(qr_.port, "QRSCP", {kPatientFind, kPatientMove});
    ASSERT_NE(client.association, nullptr);
    // dest_ is shared by the suite, so only the growth during this test counts, not the total
    // number of files.
    size_t before = filesBelow(dest_);
    MoveLog log;
    MSG_CMoveRsp last{};
    ASSERT_EQ(moveStudy(client, sampleInstances().front(), "DESTAE", &log, &last), SRV_NORMAL)
        << ldtest::readFile(qr_.log);
    EXPECT_EQ(last.status, MSG_DIMSE_SUCCESS);
    // Three sub-operations correspond to the three instances of the first sample study, and the
    // same number of new files is expected in the destination directory.
    EXPECT_EQ(last.completedSubOperations, 3);
    EXPECT_EQ(last.failedSubOperations, 0);
    ASSERT_FALSE(log.responses.empty());
    EXPECT_EQ(log.responses.back().status, MSG_DIMSE_SUCCESS);
    // Writing the bound as i + 1 < size leaves out the final response without subtracting from an
    // unsigned size. With four responses, indexes 0 to 2 must be pending.
    for (size_t i = 0; i + 1 < log.responses.size(); i++)
        EXPECT_EQ(log.responses[i].status, MSG_DIMSE_PENDING);
    EXPECT_EQ(filesBelow(dest_) - before, 3u) << ldtest::readFile(store_.log);
}

TEST_F(Dcmqrscp, MoveToAnUnknownDestinationIsRefused) {
    Client client(qr_.port, "QRSCP", {kPatientMove});
    ASSERT_NE(client.association, nullptr);
    MoveLog log;
    MSG_CMoveRsp last{};
    // The call returns SRV_NORMAL because the exchange itself worked; the refusal is reported only
    // in the status of the response. A single response means no pending one came before it.
    EXPECT_EQ(moveStudy(client, sampleInstances().front(), "NOWHERE", &log, &last), SRV_NORMAL);
    EXPECT_EQ(last.status, MSG_DIMSE_MOVE_DESTINATION_UNKNOWN);
    EXPECT_EQ(log.responses.size(), 1u);
}

// A small acceptor on our service functions, answering finds from a table
// and moves with made-up progress.
class TestSCP {
  public:
    struct Patient {
        std::string id, name;
    };
    // Two names share the prefix DOE and one doesn't, so a query for DOE* can show both that
    // matches are returned and that the rest is held back.
    std::vector<Patient> table{{"P1", "DOE^JOHN"}, {"P2", "DOE^JANE"}, {"P3", "ROE^JIM"}};
    // What the acceptor saw.
    std::atomic<int> cancelCalls{0};
    // Written by the serving thread without a lock and overwritten by each find, move or echo.
    // Read it, and the strings below, only after join().
    CONDITION lastResult = 0;
    std::string moveDestination, moveLevel, moveStudy;
    // Has to be set before serveOne(), because the serving thread reads it without
    // synchronization.
    bool waitForPeerAfterFirst = false;

    TestSCP() {
        int port = 0;
        // Port 0 lets the system pick a free port, which is then read back from the network
        // record. EXPECT is used because ASSERT returns from the function and can't be used in a
        // constructor.
        EXPECT_EQ(DUL_OpenNetwork(DUL_NETWORK_TCP, DUL_AEACCEPTOR, &port, 30, 0, &network_),
                  DUL_NORMAL);
        port_ = network_->listenPort;
    }
    ~TestSCP() {
        // The thread uses network_, so it has to end before the network is dropped. Destroying a
        // std::thread that is still joinable would also terminate the program.
        if (thread_.joinable()) thread_.join();
        DUL_DropNetwork(&network_);
    }
    int port() const { return port_; }
    // Serves a single association and then ends. The port is valid before this call, since the
    // constructor opened the network. A second call needs a join() in between, because assigning
    // to a joinable std::thread terminates the program.
    void serveOne() {
        thread_ = std::thread([this] { serve(); });
    }
    void join() { thread_.join(); }

  private:
    // Lives for one find request. It keeps the matches found at the first callback call, so that
    // the later calls can hand them out one at a time.
    struct FindState {
        TestSCP* scp;
        DUL_AssociationHandle* association;
        std::vector<Patient> matches;
    };

    // Produces one response per call, with count starting at 1. For DOE* the first call collects
    // P1 and P2 and returns P1, the second returns P2, and the third finds the list used up and
    // reports success. A count of 0 announces a cancel and fills in nothing.
    static CONDITION answerFind(MSG_CFindRq* rq, MSG_CFindRsp* rsp, int count, const char*,
                                const char*, void* ctx) {
        auto* state = static_cast<FindState*>(ctx);
        if (count == 0) {
            state->scp->cancelCalls++;
            return SRV_NORMAL;
        }
        if (count == 1) {
            // The returned text belongs to the caller, so it is copied into a string before being
            // freed. A missing name gives an empty prefix, which matches the whole table.
            char* pattern = DCM_GetValueText(&rq->identifier, kPatientName);
            std::string prefix = pattern ? pattern : "";
            std::free(pattern);
            // Only a star at the end is understood: DOE* becomes the prefix DOE, and a lone star
            // becomes the empty prefix. A name without a star is compared as a prefix too.
            if (!prefix.empty() && prefix.back() == '*') prefix.pop_back();
            for (const Patient& p : state->scp->table)
                if (p.name.rfind(prefix, 0) == 0) state->matches.push_back(p);
        } else if (state->scp->waitForPeerAfterFirst) {
            // Give the peer's cancel time to arrive before the next match.
            pollfd p{(*state->association)->connection, POLLIN, 0};
            ::poll(&p, 1, 30000);
        }
        // count is one-based, so with two matches count 2 still returns the element at index 1 and
        // count 3 ends the find.
        if (size_t(count) > state->matches.size()) {
            rsp->status = MSG_DIMSE_SUCCESS;
            return SRV_NORMAL;
        }
        const Patient& p = state->matches[size_t(count) - 1];
        // The two attributes are removed first so that adding them can't collide with values
        // already in the identifier. Conditions left by the removal are cleared, to keep them from
        // being mixed up with those of the service functions.
        DCM_RemoveElement(&rsp->identifier, kPatientName);
        DCM_RemoveElement(&rsp->identifier, kPatientID);
        COND_PopCondition(1);
        addText(&rsp->identifier, kPatientName, p.name);
        addText(&rsp->identifier, kPatientID, p.id);
        rsp->status = MSG_DIMSE_PENDING;
        rsp->dataSetType = MSG_DATASET_PRESENT;
        return SRV_NORMAL;
    }

    // Moves nothing and derives the numbers from count alone: call 1 reports one remaining and one
    // completed, call 2 none remaining and two completed, both pending, and call 3 reports success
    // with two completed. The request is copied at the first call for the test to inspect.
    static CONDITION answerMove(MSG_CMoveRq* rq, MSG_CMoveRsp* rsp, int count, const char*,
                                const char* level, void* ctx) {
        auto* scp = static_cast<TestSCP*>(ctx);
        if (count == 1) {
            scp->moveDestination = rq->moveDestination;
            scp->moveLevel = level;
            char* study = DCM_GetValueText(&rq->identifier, kStudyUID);
            scp->moveStudy = study ? study : "";
            std::free(study);
        }
        rsp->status = count < 3 ? MSG_DIMSE_PENDING : MSG_DIMSE_SUCCESS;
        rsp->remainingSubOperations = uint16_t(count < 3 ? 2 - count : 0);
        rsp->completedSubOperations = uint16_t(count < 3 ? count : 2);
        // The flags mark which optional counts go into the response. They are added with OR, so
        // bits that were set before the call are kept.
        rsp->conditionalFields |= MSG_K_C_MOVE_REMAINING | MSG_K_C_MOVE_COMPLETED |
                                  MSG_K_C_MOVE_FAILED | MSG_K_C_MOVE_WARNING;
        return SRV_NORMAL;
    }

    // Accepts one association, then answers commands until the peer releases it or a receive
    // fails. Requests are passed to the service functions by the address of their pointer, and
    // results reach the test through lastResult.
    void serve() {
        DUL_AssociationParameters params;
        DUL_InitParameters(&params);
        std::snprintf(params.acceptorClassUID, sizeof params.acceptorClassUID, "%s",
                      "1.2.826.0.1.3680043.10.1021");
        std::snprintf(params.acceptorVersion, sizeof params.acceptorVersion, "LDSCP");
        DUL_AssociationHandle association = nullptr;
        if (DUL_ReceiveAssociationRQ(&network_, DUL_BLOCKING, &params, &association) !=
            DUL_NORMAL) {
            // A failed receive can still leave an association behind, so it is dropped when the
            // handle is set.
            if (association != nullptr) DUL_DropAssociation(&association);
            return;
        }
        // The contexts have to be decided before the acknowledgement, which carries the outcome of
        // each to the peer. Conditions raised on the way are cleared afterwards.
        DULPRV_forEach<DUL_PresentationContext>(
            params.requestedContexts, [&](DUL_PresentationContext& rq) {
                SRV_AcceptServiceClass(&rq, DUL_ROLE_DEFAULT, &params);
            });
        COND_PopCondition(1);
        if (DUL_AcknowledgeAssociationRQ(&association, &params) == DUL_NORMAL) {
            for (;;) {
                uint8_t id = 0;
                MSG_Type type = MSG_TYPE_ANY;
                void* message = nullptr;
                CONDITION cond = SRV_ReceiveCommand(&association, &params, DUL_BLOCKING, 0, &id,
                                                    nullptr, &type, &message);
                // A release arrives as a condition, not as a message, and the peer waits for its
                // acknowledgement. Other conditions end the loop without an answer.
                if (cond == SRV_PEER_REQUESTED_RELEASE) {
                    DUL_AcknowledgeRelease(&association);
                    break;
                }
                if (cond != SRV_NORMAL) break;
                DUL_PresentationContext* ctx = contextByID(params, id);
                if (type == MSG_TYPE_C_FIND_RQ) {
                    auto* rq = static_cast<MSG_CFindRq*>(message);
                    MSG_CFindRsp rsp{};
                    rsp.type = MSG_TYPE_C_FIND_RSP;
                    // A fresh state per request keeps the matches of one find out of the next. It
                    // holds the address of the association so that the callback can poll its
                    // socket.
                    FindState state{this, &association, {}};
                    lastResult =
                        SRV_CFindResponse(&association, ctx, &rq, &rsp, answerFind, &state, "");
                } else if (type == MSG_TYPE_C_MOVE_RQ) {
                    auto* rq = static_cast<MSG_CMoveRq*>(message);
                    MSG_CMoveRsp rsp{};
                    rsp.type = MSG_TYPE_C_MOVE_RSP;
                    lastResult =
                        SRV_CMoveResponse(&association, ctx, &rq, &rsp, answerMove, this, "");
                    // The data set of the move response stays with the caller, so it is closed
                    // here after the exchange.
                    if (rsp.dataSet != nullptr) DCM_CloseObject(&rsp.dataSet);
                } else if (type == MSG_TYPE_C_ECHO_RQ) {
                    auto* rq = static_cast<MSG_CEchoRq*>(message);
                    MSG_CEchoRsp rsp{};
                    rsp.type = MSG_TYPE_C_ECHO_RSP;
                    lastResult = SRV_CEchoResponse(&association, ctx, &rq, &rsp, nullptr, nullptr);
                } else {
                    MSG_Free(&message);
                }
            }
        }
        // Reached after the command loop and also when the acknowledgement fails. The lists are
        // freed last because the context pointers used in the loop point into them.
        DUL_DropAssociation(&association);
        DUL_FreeParameterLists(&params);
    }

    // Returns a pointer into the accepted list, not a copy, so it is valid only until the
    // parameter lists are freed. An ID that wasn't accepted gives null.
    static DUL_PresentationContext* contextByID(DUL_AssociationParameters& p, uint8_t id) {
        DUL_PresentationContext* found = nullptr;
        DULPRV_forEach<DUL_PresentationContext>(p.acceptedContexts,
                                                [&](DUL_PresentationContext& c) {
                                                    if (c.contextID == id) found = &c;
                                                });
        return found;
    }

    DUL_NetworkHandle network_ = nullptr;
    int port_ = 0;
    std::thread thread_;
};

bool haveDcmtkClients() {
    return ldtest::haveProgram("findscu") && ldtest::haveProgram("movescu");
}

// Blocks until the tool exits, so serveOne() has to be called first; otherwise the client would
// wait for an acceptor that isn't running.
ldtest::CommandResult runTool(std::vector<std::string> argv) {
    return ldtest::runCommand(argv, {"TCP_NODELAY=1"});
}

TEST(OurAcceptor, FindscuGetsTheMatchingPatients) {
    if (!haveDcmtkClients()) GTEST_SKIP() << "findscu not installed";
    COND_PopCondition(1);
    TestSCP scp;
    scp.serveOne();
    ldtest::CommandResult r =
        runTool({"findscu", "-v", "-P", "-aet", "FINDSCU", "-aec", "LDSCP", "127.0.0.1",
                 std::to_string(scp.port()), "-k", "QueryRetrieveLevel=PATIENT", "-k",
                 "PatientName=DOE*", "-k", "PatientID"});
    // Joining first makes the thread's results readable here. Both output streams are searched
    // together, so it doesn't matter which one the tool logs to.
    scp.join();
    std::string out = r.out + r.err;
    EXPECT_EQ(r.exitCode, 0) << out;
    EXPECT_EQ(scp.lastResult, SRV_NORMAL);
    EXPECT_NE(out.find("DOE^JOHN"), std::string::npos) << out;
    EXPECT_NE(out.find("DOE^JANE"), std::string::npos) << out;
    EXPECT_EQ(out.find("ROE^JIM"), std::string::npos) << out;
    EXPECT_NE(out.find("Received Final Find Response (Success)"), std::string::npos) << out;
}

// The acceptor holds back its second answer until the cancel has arrived. DOE^JANE may still go
// out after that wait, but the cancel is then noticed before a third match, so ROE^JIM must not
// appear.
TEST(OurAcceptor, FindscuCancelIsAnswered) {
    if (!haveDcmtkClients()) GTEST_SKIP() << "findscu not installed";
    COND_PopCondition(1);
    TestSCP scp;
    scp.waitForPeerAfterFirst = true;
    scp.serveOne();
    ldtest::CommandResult r =
        runTool({"findscu", "-v", "-P", "--cancel", "1", "-aec", "LDSCP", "127.0.0.1",
                 std::to_string(scp.port()), "-k", "QueryRetrieveLevel=PATIENT", "-k",
                 "PatientName=*", "-k", "PatientID"});
    scp.join();
    std::string out = r.out + r.err;
    EXPECT_EQ(scp.lastResult, SRV_OPERATION_CANCELLED) << out;
    EXPECT_EQ(scp.cancelCalls, 1);
    // The search text stops inside the parenthesis, so only the start of the status wording has to
    // match.
    EXPECT_NE(out.find("Received Final Find Response (Cancel"), std::string::npos) << out;
    EXPECT_EQ(out.find("ROE^JIM"), std::string::npos) << out;
}

TEST(OurAcceptor, EchoscuIsAnswered) {
    if (!ldtest::haveProgram("echoscu")) GTEST_SKIP() << "echoscu not installed";
    COND_PopCondition(1);
    TestSCP scp;
    scp.serveOne();
    // Two echoes on one association check that the acceptor returns to its loop after an answer.
    // lastResult holds the outcome of the second one only.
    ldtest::CommandResult r = runTool({"echoscu", "-v", "-aec", "LDSCP", "127.0.0.1",
                                       std::to_string(scp.port()), "--repeat", "2"});
    scp.join();
    std::string out = r.out + r.err;
    EXPECT_EQ(r.exitCode, 0) << out;
    EXPECT_EQ(scp.lastResult, SRV_NORMAL);
    EXPECT_NE(out.find("Received Echo Response (Success)"), std::string::npos) << out;
}

TEST(OurAcceptor, MovescuSeesTheProgress) {
    if (!haveDcmtkClients()) GTEST_SKIP() << "movescu not installed";
    COND_PopCondition(1);
    TestSCP scp;
    scp.serveOne();
    ldtest::CommandResult r =
        runTool({"movescu", "-v", "-P", "-aet", "MOVESCU", "-aec", "LDSCP", "-aem", "DESTAE",
                 "127.0.0.1", std::to_string(scp.port()), "-k", "QueryRetrieveLevel=STUDY", "-k",
                 "StudyInstanceUID=1.2.3.4"});
    scp.join();
    std::string out = r.out + r.err;
    EXPECT_EQ(r.exitCode, 0) << out;
    EXPECT_EQ(scp.lastResult, SRV_NORMAL);
    EXPECT_EQ(scp.moveDestination, "DESTAE");
    EXPECT_EQ(scp.moveLevel, "STUDY");
    EXPECT_EQ(scp.moveStudy, "1.2.3.4");
    // Response 2 comes from the second call of answerMove, the last pending one; the third call
    // gives the final success.
    EXPECT_NE(out.find("Received Move Response 2 (Pending)"), std::string::npos) << out;
    EXPECT_NE(out.find("Received Final Move Response (Success)"), std::string::npos) << out;
}

} // namespace
