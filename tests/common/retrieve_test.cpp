// C-MOVE and C-GET through the shared acceptor: real C-STORE sub-operations,
// to a destination (another acceptor of ours that takes stores) or back on
// the requestor's association, and the counts each response carries.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <set>

#include "peer_test_util.h"
#include "srv/store_data.h"
#include "support/process.h"

namespace {

using srvtest::dataSetOf;
using srvtest::readBytes;

// Failed SOP Instance UID List, in which a final response names the instances that were not
// stored.
constexpr DCM_Tag kFailedList = DCM_MAKETAG(0x0008, 0x0058);

// A destination that keeps what it receives as <dir>/<uid>.dcm, refuses
// the instances it is told to, and can hold back an instance until let go.
class Keeper : public ldpeer::Provider {
  public:
    explicit Keeper(std::string dir) : dir_(std::move(dir)) {}
    std::set<std::string> refuse;
    // At its default of 0 no store is held, since the count is raised before it is compared.
    size_t holdAt = 0; // the store with this number (from 1) waits for letGo()

    CONDITION store(const ldpeer::Caller&, MSG_CStoreRq* rq, MSG_CStoreRsp* rsp) override {
        std::unique_lock guard(lock_);
        // The originator's title is valid only if its flag is set. A plain C-STORE is recorded as
        // an empty string, so originators_ has one entry for each store.
        const bool moved = (rq->conditionalFields & MSG_K_C_STORE_MOVEAETITLE) != 0;
        originators_.push_back(moved ? rq->moveAETitle : "");
        if (++stores_ == holdAt)
            wake_.wait_for(guard, std::chrono::seconds(20), [&] { return go_; });
        // The received file already lies in dir_, the folder given by storeFolder, so keeping it
        // takes only a rename.
        const std::string name = dir_ + "/" + rq->instanceUID + ".dcm";
        // A refused instance stops at the first test and is never renamed. A rename that fails is
        // answered with the same status, so the sender does not count a lost file as stored.
        if (refuse.count(rq->instanceUID) != 0 || std::rename(rq->fileName, name.c_str()) != 0)
            rsp->status = MSG_DIMSE_OUT_OF_RESOURCES;
        else
            rq->fileName = nullptr; // kept
        // Normal even for a refusal: the sender learns of that from the response status, and the
        // association goes on.
        return SRV_NORMAL;
    }
    std::string storeFolder(const ldpeer::Caller&) override { return dir_; }
    // go_ stays set, so a letGo() that comes before the held store begins to wait is not lost. The
    // wait gives up lock_, without which this could not get in, and ends after 20 s in any case.
    void letGo() {
        std::lock_guard guard(lock_);
        go_ = true;
        wake_.notify_all();
    }
    std::vector<std::string> originators() {
        std::lock_guard guard(lock_);
        return originators_;
    }

  private:
    std::string dir_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool go_ = false;
    size_t stores_ = 0;
    std::vector<std::string> originators_;
};

struct Response {
    uint16_t status, remaining, completed, failed, warning;
    bool hasRemaining;
    std::string failedList;
};

Response summary(MSG_CMoveRsp* rsp) {
    // Copies the numbers out, so that they can still be checked after the callback has returned.
    Response r{rsp->status,
               rsp->remainingSubOperations,
               rsp->completedSubOperations,
               rsp->failedSubOperations,
               rsp->warningSubOperations,
               (rsp->conditionalFields & MSG_K_C_MOVE_REMAINING) != 0,
               ""};
    // The list is read only if the response says it has a data set and one is there; otherwise it
    // stays empty, which the tests take as "no failures named".
    if (rsp->dataSetType != MSG_DATASET_NONE && rsp->dataSet != nullptr)
        r.failedList = ldpeer::valueText(&rsp->dataSet, kFailedList);
    return r;
}

struct Exchange {
    CONDITION cond = 0;
    std::vector<Response> responses; // as the callback saw them
    MSG_CMoveRsp last{};
    Keeper* cancelAfterFirst = nullptr; // cancel at the first response, then let it go
    std::vector<std::string> received;  // C-GET: instances stored on our side
};

// Shared by C-MOVE and C-GET: the C-GET test passes its response through the same type. ctx must
// be the Exchange of the running request.
CONDITION collect(MSG_CMoveRsp* rsp, void* ctx) {
    auto* run = static_cast<Exchange*>(ctx);
    run->responses.push_back(summary(rsp));
    if (run->cancelAfterFirst == nullptr) return SRV_NORMAL;
    // The held store is let go before the cancel is returned for sending, so further instances may
    // pass before the cancel arrives.
    run->cancelAfterFirst->letGo();
    return SRV_OPERATION_CANCELLED;
}

class Retrieve : public testing::Test {
  protected:
    // Two acceptors take part: server_ answers the requestor's C-MOVE or C-GET, and then opens an
    // association of its own to destination_, which stores through keeper_.
    void SetUp() override {
        sourceDir_ = ldtest::makeTempDir("retrieve_source");
        destDir_ = ldtest::makeTempDir("retrieve_dest");
        keeper_ = std::make_unique<Keeper>(destDir_);
        ldpeer::AcceptPolicy policy;
        // The destination accepts only associations that call it DEST, so a move arriving under
        // another title would store nothing.
        policy.calledTitle = "DEST";
        policy.classes = {ldpeer::kVerification};
        policy.storage = true;
        destination_ =
            std::make_unique<ldpeer::Acceptor>(*keeper_, policy, peertest::Server::quiet());
        // A fatal failure in SetUp keeps the test body from running, so no test starts without a
        // destination.
        ASSERT_TRUE(destination_->listen());
        destination_->start();

        ldpeer::AcceptPolicy source;
        // C-GET is added to the policy's default classes instead of replacing them, because the
        // same server has to answer C-MOVE and verification too.
        source.classes.insert(source.classes.end(), {ldpeer::kPatientRootGet});
        server_ = std::make_unique<peertest::Server>(source);
        ldpeer::Endpoint dest;
        dest.port = destination_->port();
        server_->provider.destinations["DEST"] = dest;
    }

    // count CT images (and MR ones after them) in the source folder.
    std::vector<std::string> images(int ct, int mr = 0) {
        std::vector<std::string> files;
        // Numbers start at 1 and run on from CT to MR: images(2, 1) makes 1 and 2 as CT and 3 as
        // MR.
        for (int i = 1; i <= ct + mr; i++) {
            srvtest::ImageSpec spec;
            spec.sopUID = srvtest::kUIDRoot + "7." + std::to_string(i);
            if (i > ct) spec.classUID = srvtest::kMRImage;
            files.push_back(sourceDir_ + "/" + std::to_string(i) + ".dcm");
            EXPECT_TRUE(srvtest::writeImage(files.back(), spec));
        }
        return files;
    }
    // Must build the same UID as images() does, since the tests use it to name files and failures.
    static std::string uidOf(int i) { return srvtest::kUIDRoot + "7." + std::to_string(i); }

    Exchange move(ldpeer::Requestor& r, const char* destination,
                  Keeper* cancelAfterFirst = nullptr) {
        Exchange run;
        run.cancelAfterFirst = cancelAfterFirst;
        // The scope closes the query when this function returns, after the request that refers to
        // it is done.
        DCM_ObjectScope query;
        DCM_CreateObject(query.handle(), 0);
        ldpeer::setAttributes(query.handle(),
                              {{ldpeer::kQueryLevel, "STUDY"}, {peertest::kStudyUID, "1.2.3"}});
        // The study UID matches none of the images, which does not matter: the provider ignores
        // the query and returns the files the test has set.
        MSG_CMoveRq rq = ldpeer::moveRequest(ldpeer::kPatientRootMove, destination, query.get());
        run.cond = SRV_CMoveRequest(
            r.association(), r.params(), &rq, &run.last,
            [](MSG_CMoveRq*, MSG_CMoveRsp* rsp, int, const char*, const char*, void* ctx) {
                return collect(rsp, ctx);
            },
            &run, "");
        return run;
    }

    std::vector<std::string> stored() const {
        std::vector<std::string> out;
        for (const std::string& name : srvtest::filesIn(destDir_))
            if (name[0] != '.') out.push_back(name);
        return out;
    }

    std::string sourceDir_, destDir_;
    // The order matters at the end: members go in reverse, so server_ stops sending first, then
    // the destination shuts down, and the keeper it calls goes last.
    std::unique_ptr<Keeper> keeper_;
    std::unique_ptr<ldpeer::Acceptor> destination_;
    std::unique_ptr<peertest::Server> server_;
};

TEST_F(Retrieve, AMoveSendsEachInstanceToTheDestinationAndCountsInEveryResponse) {
    std::vector<std::string> files = images(3);
    server_->provider.retrieval.files = files;
    ldpeer::Requestor r;
    ASSERT_EQ(r.open(server_->endpoint(), {ldpeer::kPatientRootMove}), ldpeer::Opened::accepted);
    Exchange run = move(r, "DEST");
    EXPECT_EQ(run.cond, SRV_NORMAL);
    ASSERT_EQ(run.responses.size(), 3u);
    // Three instances give two pending responses and a final one. After the first instance 2
    // remain and 1 is complete, after the second 1 remains and 2 are complete.
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(run.responses[i].status, MSG_DIMSE_PENDING);
        EXPECT_TRUE(run.responses[i].hasRemaining);
        EXPECT_EQ(run.responses[i].remaining, 2 - i);
        EXPECT_EQ(run.responses[i].completed, i + 1);
    }
    const Response& final = run.responses[2];
    EXPECT_EQ(final.status, MSG_DIMSE_SUCCESS);
    EXPECT_FALSE(final.hasRemaining);
    EXPECT_EQ(final.completed, 3);
    EXPECT_EQ(final.failed + final.warning, 0);
    EXPECT_TRUE(r.release());

    // Each arrived whole: the data set bytes as the source file holds them,
    // from a C-STORE that names the requestor's C-MOVE.
    ASSERT_EQ(stored().size(), 3u);
    // UIDs count from 1 and the list of files from 0. Only the data sets are compared, since the
    // header in front of them is written anew by the receiver.
    for (int i = 1; i <= 3; i++)
        EXPECT_EQ(dataSetOf(readBytes(destDir_ + "/" + uidOf(i) + ".dcm")),
                  dataSetOf(readBytes(files[size_t(i) - 1])))
            << i;
    // Three entries, each with the requestor's title: the stores name who asked for the move and
    // not the server that sends them.
    EXPECT_EQ(keeper_->originators(), std::vector<std::string>(3, "LDSCU"));
}

TEST_F(Retrieve, OutcomesOfAMoveThatCannotSendEverything) {
    const int closed = ldtest::freePort();
    struct Case {
        const char* what;
        const char* destination;
        bool refuseSecond, thirdMissing, unreachable, providerRefuses;
        uint16_t status, completed, failed;
        std::string failedList, comment;
    } cases[] = {
        {"refused by the destination, unreadable here", "DEST", true, true, false, false,
         MSG_DIMSE_SUBOPERATIONS_FAILED, 1, 2, uidOf(2), ""},
        {"destination not listening", "DEST", false, false, true, false,
         MSG_DIMSE_OUT_OF_RESOURCES_SUBOPERATIONS, 0, 3,
         uidOf(1) + "\\" + uidOf(2) + "\\" + uidOf(3),
         "Cannot send to DEST (127.0.0.1:" + std::to_string(closed) + "): "},
        {"destination unknown", "ELSEWHERE", false, false, false, false,
         MSG_DIMSE_MOVE_DESTINATION_UNKNOWN, 0, 0, "", "Move destination unknown: ELSEWHERE"},
        {"provider refuses", "DEST", false, false, false, true, MSG_DIMSE_IDENTIFIER_DOES_NOT_MATCH,
         0, 0, "", "no such key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> files = images(3);
        // The file was written under its proper name, so the changed path leads nowhere.
        if (c.thirdMissing) files[2] += ".gone";
        // Set anew in each round, because the keeper lives through all cases and would go on
        // refusing.
        keeper_->refuse =
            c.refuseSecond ? std::set<std::string>{uidOf(2)} : std::set<std::string>{};
        ldpeer::Endpoint dest;
        dest.port = c.unreachable ? closed : destination_->port();
        server_->provider.destinations["DEST"] = dest;
        server_->provider.retrieval = {files, MSG_DIMSE_SUCCESS, ""};
        // The provider's own status and comment have to reach the requestor unchanged, with no
        // instance sent.
        if (c.providerRefuses)
            server_->provider.retrieval = {{}, MSG_DIMSE_IDENTIFIER_DOES_NOT_MATCH, "no such key"};

        ldpeer::Requestor r;
        ASSERT_EQ(r.open(server_->endpoint(), {ldpeer::kVerification, ldpeer::kPatientRootMove}),
                  ldpeer::Opened::accepted);
        Exchange run = move(r, c.destination);
        EXPECT_EQ(run.cond, SRV_NORMAL);
        ASSERT_FALSE(run.responses.empty());
        const Response& final = run.responses.back();
        EXPECT_EQ(final.status, c.status);
        EXPECT_EQ(final.completed, c.completed);
        EXPECT_EQ(final.failed, c.failed);
        EXPECT_EQ(final.failedList, c.failedList);
        // Compares only the beginning: after "Cannot send to DEST" and the address comes a cause
        // that is not fixed here. An empty expected comment fits any text.
        EXPECT_EQ(std::string(run.last.errorComment).rfind(c.comment, 0), 0u)
            << run.last.errorComment;
        EXPECT_TRUE(ldpeer::echo(r)) << "the association goes on";
        EXPECT_TRUE(r.release());
    }
}

TEST_F(Retrieve, ACancelStopsTheMoveBetweenTwoInstances) {
    server_->provider.retrieval.files = images(10);
    // Image 1 goes through and brings the first response, on which collect lets the held store go
    // and asks for the cancel. Without the hold, all ten could be sent before the cancel arrives.
    keeper_->holdAt = 2; // the second waits until the cancel is on its way
    ldpeer::Requestor r;
    ASSERT_EQ(r.open(server_->endpoint(), {ldpeer::kVerification, ldpeer::kPatientRootMove}),
              ldpeer::Opened::accepted);
    Exchange run = move(r, "DEST", keeper_.get());
    EXPECT_EQ(run.cond, SRV_OPERATION_CANCELLED);
    EXPECT_EQ(run.last.status, MSG_DIMSE_CANCEL);
    // How many get through depends on timing, so only limits are checked: at least the first, but
    // not all ten.
    EXPECT_GE(run.last.completedSubOperations, 1);
    EXPECT_LT(run.last.completedSubOperations, 10);
    EXPECT_NE(run.last.conditionalFields & MSG_K_C_MOVE_REMAINING, 0u);
    // Every instance is either completed or remaining, for example 2 and 8, so the cancel itself
    // counts none as failed.
    EXPECT_EQ(run.last.remainingSubOperations + run.last.completedSubOperations, 10);
    EXPECT_EQ(stored().size(), run.last.completedSubOperations);
    EXPECT_TRUE(ldpeer::echo(r));
    EXPECT_TRUE(r.release());
}

// Notes the UID and leaves the response as it is, so every instance that arrives here is accepted.
CONDITION keepHere(MSG_CStoreRq* rq, MSG_CStoreRsp*, void* ctx) {
    static_cast<Exchange*>(ctx)->received.push_back(rq->instanceUID);
    return SRV_NORMAL;
}

TEST_F(Retrieve, AGetSendsBackOnTheSameAssociationWhatWeProposedToReceive) {
    // Two CT images and an MR one: we take CT only.
    server_->provider.retrieval.files = images(2, 1);
    ldpeer::Requestor r;
    const char* const ct[] = {srvtest::kCTImage, nullptr};
    // With C-GET the instances come back on our own association, so we must propose their class
    // with ourselves as the receiving side, the SCP. This goes into the parameters before open()
    // sends them.
    ASSERT_EQ(SRV_RequestStorageClasses(ct, DUL_ROLE_SCP, nullptr, r.params()), SRV_NORMAL);
    ASSERT_EQ(r.open(server_->endpoint(), {ldpeer::kPatientRootGet}), ldpeer::Opened::accepted);

    Exchange run;
    DCM_ObjectScope query;
    DCM_CreateObject(query.handle(), 0);
    ldpeer::setAttributes(query.handle(),
                          {{ldpeer::kQueryLevel, "STUDY"}, {peertest::kStudyUID, "1.2.3"}});
    MSG_CGetRq rq = ldpeer::getRequest(ldpeer::kPatientRootGet, query.get());
    const std::string here = ldtest::makeTempDir("retrieve_here");
    // Two callbacks work on the same Exchange: the first gathers the C-GET responses, and keepHere
    // the instances that arrive between them.
    run.cond = SRV_CGetRequest(
        r.association(), r.params(), &rq, &run.last,
        [](MSG_CGetRq*, MSG_CGetRsp* rsp, int, const char*, const char*, void* ctx) {
            return collect(rsp, ctx);
        },
        &run, keepHere, &run, here.c_str());
    EXPECT_EQ(run.cond, SRV_NORMAL);
    // The MR image never gets here: its class was not proposed, so the server has no context to
    // send it on and reports it as failed.
    EXPECT_EQ(run.received, (std::vector<std::string>{uidOf(1), uidOf(2)}));
    ASSERT_EQ(run.responses.size(), 3u);
    EXPECT_EQ(run.responses[0].status, MSG_DIMSE_PENDING);
    // One of three is done and two remain. The MR image counts as remaining until its turn comes,
    // and only then as failed.
    EXPECT_EQ(run.responses[0].remaining, 2);
    const Response& final = run.responses.back();
    EXPECT_EQ(final.status, MSG_DIMSE_SUBOPERATIONS_FAILED);
    EXPECT_EQ(final.completed, 2);
    EXPECT_EQ(final.failed, 1);
    EXPECT_EQ(final.failedList, uidOf(3));
    // A C-GET has no destination title, so the provider is given an empty one.
    EXPECT_EQ(server_->provider.seen().destination, "");
    EXPECT_TRUE(r.release());
}

} // namespace
