// The receiver against our own sender and hostile ones: what it keeps and
// where, who it refuses, and that a bad sender leaves nothing behind and
// does not stop it serving the next.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#include "apps/common/requestor.h"
#include "apps/lookup_desk/receiver/receiver.h"
#include "srv/store_data.h"
#include "support/command.h"
#include "support/process.h"

using namespace srvtest;

namespace {

// Every regular file below dir, as paths.
void walk(const std::string& dir, std::vector<std::string>* out) {
    // A folder that cannot be opened, one not yet made included, adds nothing. So a test that
    // expects filesBelow(folder_) to be empty holds whether or not the receiver has created the
    // folder.
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + name;
        struct stat st {};
        // lstat looks at a link itself, so a link is listed by its own path and not followed. The
        // walk therefore stays below dir and cannot run in circles. Whatever is not a directory
        // lands in the list.
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            walk(path, out);
        else
            out->push_back(path);
    }
    closedir(d);
}

std::vector<std::string> filesBelow(const std::string& dir) {
    std::vector<std::string> out;
    walk(dir, &out);
    std::sort(out.begin(), out.end());
    return out;
}

// cond is how the request went on our side, rsp what the receiver answered. The status in rsp
// means something only when cond is SRV_NORMAL: after a broken connection rsp may still hold the
// zeros it started with.
struct Sent {
    CONDITION cond = SRV_NORMAL;
    MSG_CStoreRsp rsp{};
};

class ReceiverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        COND_PopCondition(1);
        dir_ = ldtest::makeTempDir("receiver");
        in_ = dir_ + "/in";
        // Only the path is set here: the folder itself is not created, so the tests also run the
        // receiver on a folder that does not exist yet. The full disk test makes it first, to
        // mount on it.
        folder_ = dir_ + "/store";
        ::mkdir(in_.c_str(), 0700);
    }
    void TearDown() override {
        // The receiver's callback uses lock_ and events_, which are declared after receiver_ and
        // so would be destroyed before it. Ending the receiver here keeps both alive for as long
        // as it can call back.
        receiver_.reset();
        COND_PopCondition(1);
    }

    void startReceiver(const std::string& folder = "") {
        receiver::Settings s;
        // Port 0 lets the system pick a free port; endpoint() asks the running receiver which one
        // it got. So startReceiver() has to come before any send() or endpoint().
        s.port = 0;
        s.folder = folder.empty() ? folder_ : folder;
        s.allowed = {"SENDER"};
        s.idleSeconds = 5;
        // The callback takes lock_ because events need not arrive on the test's own thread.
        // Whoever reads events_ while the receiver runs must hold the lock too.
        receiver_ = std::make_unique<receiver::Receiver>(s, [this](const receiver::Event& e) {
            std::lock_guard guard(lock_);
            events_.push_back(e);
        });
        std::string error;
        ASSERT_TRUE(receiver_->start(&error)) << error;
    }

    std::string image(const std::string& sop, ImageSpec spec = {}) {
        spec.sopUID = sop;
        // The file is named by a running number, not by its SOP UID. A UID such as "../../evil"
        // can then be written into the data set without changing where the test's own source file
        // goes.
        std::string path = in_ + "/" + std::to_string(++files_) + ".dcm";
        EXPECT_TRUE(writeImage(path, spec));
        return path;
    }

    ldpeer::Endpoint endpoint(const std::string& calling = "SENDER") const {
        ldpeer::Endpoint e;
        e.port = receiver_->port();
        e.calledTitle = "LOOKUP_DESK";
        e.callingTitle = calling;
        return e;
    }

    // Each file on one association; instanceUID replaces the file's own when given.
    std::vector<Sent> send(const std::vector<std::string>& files,
                           const std::string& instanceUID = "",
                           SRV_ProgressCallback progress = nullptr, bool* opened = nullptr) {
        ldpeer::Requestor requestor;
        // What may be sent is negotiated when the association opens, so the contexts for every
        // file are requested before open(). A file added later would have no accepted context to
        // travel on.
        for (const std::string& file : files)
            SRV_RequestStorageForFile(file.c_str(), DUL_ROLE_DEFAULT, requestor.params());
        std::vector<Sent> out;
        const bool ok =
            requestor.open(endpoint(), {ldpeer::kVerification}) == ldpeer::Opened::accepted;
        if (opened != nullptr) *opened = ok;
        // A refused association gives an empty list, which the callers' check on the size catches
        // before they look at sent[0].
        if (!ok) return out;
        for (const std::string& file : files) {
            MSG_CStoreRq rq{};
            rq.type = MSG_TYPE_C_STORE_RQ;
            rq.messageID = SRV_MessageIDOut();
            rq.dataSetType = MSG_DATASET_PRESENT;
            rq.fileName = const_cast<char*>(file.c_str());
            // An empty instanceUID leaves the field empty, and the file's own UID is used. A
            // longer one than the field holds is cut, with the closing NUL kept.
            std::snprintf(rq.instanceUID, sizeof rq.instanceUID, "%s", instanceUID.c_str());
            Sent s;
            // The association is also the callback's context: dropConnection casts it back to a
            // DUL_AssociationHandle pointer to reach the socket, so the two must change together.
            s.cond = SRV_CStoreRequest(requestor.association(), requestor.params(), &rq, &s.rsp,
                                       progress, requestor.association());
            out.push_back(s);
            // After a failure the association is not in a state to be released in order, so it is
            // dropped and the remaining files are not tried. The result is then shorter than the
            // list of files, its last entry the failed one.
            if (s.cond != SRV_NORMAL) {
                requestor.drop();
                COND_PopCondition(1);
                return out;
            }
        }
        requestor.release();
        return out;
    }

    // The receiver still takes a good instance, and nothing of the sender's
    // is left outside the folder or half written.
    void expectStillServingAndClean(const std::string& what) {
        // The number is read before image() raises files_, and files_ only grows, so each call
        // sends a UID not used before. With files_ at 1 it sends 99.1 below the root; a repeated
        // UID would count as a duplicate and not as stored.
        std::vector<Sent> good = send({image(kUIDRoot + "99." + std::to_string(files_))});
        ASSERT_EQ(good.size(), 1u) << what;
        EXPECT_EQ(good[0].rsp.status, MSG_DIMSE_SUCCESS) << what;
        // The walk starts at dir_, one level above the receiver's folder, so that a file which
        // climbed out of the folder shows up as well. The sources in in_ are the only other files
        // expected there.
        for (const std::string& f : filesBelow(dir_)) {
            if (f.rfind(in_ + "/", 0) == 0) continue;
            EXPECT_EQ(f.rfind(folder_ + "/", 0), 0u) << what << ": " << f;
            // Unfinished files have names that begin with a dot. The search covers the whole path,
            // so the temporary directory must not itself lie below a dot folder.
            EXPECT_EQ(f.find("/."), std::string::npos) << what << ": " << f;
        }
    }

    std::string dir_, in_, folder_;
    int files_ = 0;
    std::unique_ptr<receiver::Receiver> receiver_;
    std::mutex lock_;
    std::vector<receiver::Event> events_;
};

TEST_F(ReceiverTest, KeepsEachInstanceUnderPatientAndStudyAsItCame) {
    startReceiver();
    std::vector<std::string> files;
    int n = 0;
    for (const char* syntax : {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2"}) {
        ImageSpec spec;
        spec.syntax = syntax;
        files.push_back(image(kUIDRoot + "1.1.1." + std::to_string(++n), spec));
    }
    files.push_back(in_ + "/jpeg.dcm");
    writeBytes(files.back(), encapsulatedFile(kUIDRoot + "1.1.1.4"));

    std::vector<Sent> sent = send(files);
    ASSERT_EQ(sent.size(), files.size());
    const std::string study = folder_ + "/P1/" + kUIDRoot + "1";
    for (size_t i = 0; i < files.size(); i++) {
        EXPECT_EQ(sent[i].rsp.status, MSG_DIMSE_SUCCESS) << files[i];
        Bytes source = readBytes(files[i]);
        Bytes kept = readBytes(study + "/" + metaOf(source).instanceUID + ".dcm");
        // Proposed in its own syntax first, each goes and stays as it is.
        EXPECT_STREQ(metaOf(kept).transferSyntax, metaOf(source).transferSyntax) << files[i];
        // The data sets must match byte for byte. Of the meta header only the transfer syntax is
        // compared, since the receiver writes a header of its own.
        EXPECT_EQ(dataSetOf(kept), dataSetOf(source)) << files[i];
    }
    EXPECT_EQ(filesBelow(folder_).size(), files.size());
    EXPECT_EQ(receiver_->folderOfStudy(kUIDRoot + "1"), study);

    // Sent again: all there already, answered success, nothing added.
    sent = send(files);
    for (const Sent& s : sent)
        EXPECT_EQ(s.rsp.status, MSG_DIMSE_SUCCESS);
    // Four files sent twice: the first round gives 4 stored, the second 4 duplicates, and the
    // folder still holds 4 files.
    receiver::Counts c = receiver_->counts();
    EXPECT_EQ(c.stored, 4);
    EXPECT_EQ(c.duplicates, 4);
    EXPECT_EQ(filesBelow(folder_).size(), files.size());
    struct stat st {};
    ASSERT_EQ(::stat((study + "/" + kUIDRoot + "1.1.1.1.dcm").c_str(), &st), 0);
    // Kept images hold patient data, so only the owner may read or write them.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ReceiverTest, CallersNotAllowedAreRejectedUntilAllowed) {
    startReceiver();
    auto openAs = [&](const std::string& calling, DUL_AssociationParameters* rejected) {
        ldpeer::Requestor requestor;
        ldpeer::Opened o = requestor.open(endpoint(calling), {ldpeer::kVerification});
        // The parameters are copied while the requestor lives, because the reject result, source
        // and reason are read from them after it has gone.
        if (rejected != nullptr) *rejected = *requestor.params();
        if (o == ldpeer::Opened::accepted) {
            EXPECT_TRUE(requestor.release());
        }
        COND_PopCondition(1);
        return o;
    };
    DUL_AssociationParameters p{};
    EXPECT_EQ(openAs("STRANGER", &p), ldpeer::Opened::rejected);
    EXPECT_EQ(p.rejectResult, 1); // permanent
    EXPECT_EQ(p.rejectSource, 1); // service user
    EXPECT_EQ(p.rejectReason, 3); // calling AE title not recognised
    EXPECT_EQ(openAs("SENDER", nullptr), ldpeer::Opened::accepted);
    EXPECT_EQ(receiver_->counts().refusedCallers, 1);
    {
        std::lock_guard guard(lock_);
        ASSERT_EQ(events_.size(), 1u);
        EXPECT_EQ(events_[0].kind, receiver::Event::Kind::refusedCaller);
        EXPECT_EQ(events_[0].callingTitle, "STRANGER");
    }
    // allow() replaces the list and does not add to it: SENDER, accepted a moment ago, is now
    // rejected. With true as its second argument any title gets in, even with an empty list.
    receiver_->allow({"STRANGER"}, false);
    EXPECT_EQ(openAs("STRANGER", nullptr), ldpeer::Opened::accepted);
    EXPECT_EQ(openAs("SENDER", nullptr), ldpeer::Opened::rejected);
    receiver_->allow({}, true);
    EXPECT_EQ(openAs("ANYONE", nullptr), ldpeer::Opened::accepted);
    EXPECT_TRUE(filesBelow(folder_).empty());
}

TEST_F(ReceiverTest, ValuesThatLookLikePathsNeverLeaveTheFolder) {
    startReceiver();
    // UIDs that are not UIDs are refused, but a patient ID may be any text and is escaped instead.
    // A leading dot becomes %2E and each slash %2F, so "../../etc" turns into the single folder
    // name "%2E.%2F..%2Fetc"; the dots left inside it no longer climb.
    struct Case {
        const char* name;
        std::string instanceUID, patientID, studyUID;
        uint16_t status;
        std::string where; // below the folder, for a stored one
    } cases[] = {
        {"instance UID climbing out", "../../evil", "P1", kUIDRoot + "1",
         MSG_DIMSE_UNABLE_TO_PROCESS, ""},
        {"instance UID with a slash", "1.2/3", "P1", kUIDRoot + "1", MSG_DIMSE_UNABLE_TO_PROCESS,
         ""},
        {"study UID climbing out", kUIDRoot + "3.1", "P1", "../..", MSG_DIMSE_UNABLE_TO_PROCESS,
         ""},
        {"patient ID climbing out", kUIDRoot + "3.2", "../../etc", kUIDRoot + "1",
         MSG_DIMSE_SUCCESS, "%2E.%2F..%2Fetc/" + kUIDRoot + "1/" + kUIDRoot + "3.2.dcm"},
        {"patient ID an absolute path", kUIDRoot + "3.3", "/tmp/x", kUIDRoot + "1",
         MSG_DIMSE_SUCCESS, "%2Ftmp%2Fx/" + kUIDRoot + "1/" + kUIDRoot + "3.3.dcm"},
        {"patient ID a hidden name", kUIDRoot + "3.4", ".ssh", kUIDRoot + "1", MSG_DIMSE_SUCCESS,
         "%2Essh/" + kUIDRoot + "1/" + kUIDRoot + "3.4.dcm"},
    };
    for (const Case& c : cases) {
        ImageSpec spec;
        spec.patientID = c.patientID;
        spec.studyUID = c.studyUID;
        std::string file = image(c.instanceUID, spec);
        std::vector<Sent> sent = send({file}, c.instanceUID);
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0].rsp.status, c.status) << c.name;
        if (c.status != MSG_DIMSE_SUCCESS) {
            // The comment is an optional field of the response, so the flag is checked before its
            // text.
            EXPECT_TRUE(sent[0].rsp.conditionalFields & MSG_K_C_STORERSP_ERRORCOMMENT) << c.name;
            EXPECT_NE(std::string(sent[0].rsp.errorComment).find("is not a UID"), std::string::npos)
                << c.name << ": " << sent[0].rsp.errorComment;
        } else {
            EXPECT_EQ(dataSetOf(readBytes(folder_ + "/" + c.where)), dataSetOf(readBytes(file)))
                << c.name;
        }
        expectStillServingAndClean(c.name);
    }
}

// Drops the connection under the sender once the first piece has gone.
CONDITION dropConnection(uint32_t sent, uint32_t, void* ctx) {
    // shutdown ends the traffic but leaves the descriptor open, so the library can still close it
    // itself. Returning SRV_NORMAL makes the failure come from the connection and not from the
    // callback.
    if (sent > 0) ::shutdown((*static_cast<DUL_AssociationHandle*>(ctx))->connection, SHUT_RDWR);
    return SRV_NORMAL;
}

// Aborts the association once the first piece has gone.
CONDITION abortMidway(uint32_t sent, uint32_t, void*) {
    return sent > 0 ? SRV_SYSTEM_ERROR : SRV_NORMAL;
}

TEST_F(ReceiverTest, BrokenDataSetsLeaveNoFileAndTheReceiverGoesOn) {
    startReceiver();
    ImageSpec big;
    big.rows = big.columns = 512; // 512 KB of pixels: several pieces
    struct Case {
        const char* name;
        SRV_ProgressCallback progress;
    } breaks[] = {{"connection dropped mid-data-set", dropConnection},
                  {"association aborted mid-data-set", abortMidway}};
    for (const Case& c : breaks) {
        std::vector<Sent> sent = send({image(kUIDRoot + "4.1", big)}, "", c.progress);
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_NE(sent[0].cond, SRV_NORMAL) << c.name;
        expectStillServingAndClean(c.name);
    }
    EXPECT_EQ(::access((folder_ + "/P1/" + kUIDRoot + "1/" + kUIDRoot + "4.1.dcm").c_str(), F_OK),
              -1);

    // A data set whose last element claims more bytes than it carries.
    Bytes file = readBytes(image(kUIDRoot + "4.2"));
    Bytes tail = explicitElement(0x0020, 0x0013, "IS", "1");
    // In an explicit little endian element bytes 0 to 3 are the tag, 4 and 5 the VR, 6 and 7 the
    // length. Changing byte 6 turns the length from 2 into 200.
    tail[6] = 200; // length 200, 2 bytes follow
    file.insert(file.end(), tail.begin(), tail.end());
    std::string lying = in_ + "/lying.dcm";
    writeBytes(lying, file);
    std::vector<Sent> sent = send({lying});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].rsp.status, MSG_DIMSE_UNABLE_TO_PROCESS);
    EXPECT_STREQ(sent[0].rsp.errorComment, "Data set cannot be decoded");
    expectStillServingAndClean("length beyond the data");
    // The three are the good instances sent after each broken one; none of the broken ones is
    // counted.
    EXPECT_EQ(receiver_->counts().stored, 3);
}

TEST_F(ReceiverTest, FullDiskIsOutOfResourcesAndTheHalfFileIsRemoved) {
    ::mkdir(folder_.c_str(), 0700);
    // The mount has to be in place before the receiver starts, so that everything it writes lands
    // on the small disk. Mounting needs root, hence the skip.
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (not root?)";
    startReceiver();
    ImageSpec big;
    big.rows = big.columns = 256; // 128 KB of pixels do not fit
    std::vector<Sent> sent = send({image(kUIDRoot + "5.1", big)});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].rsp.status, MSG_DIMSE_OUT_OF_RESOURCES);
    EXPECT_STREQ(sent[0].rsp.errorComment, "Instance not written: No space left on device");
    // filesBelow lists hidden files too, so this also shows that no unfinished file stays and
    // takes up room.
    EXPECT_TRUE(filesBelow(folder_).empty());
    expectStillServingAndClean("full disk"); // a small one still fits
    EXPECT_EQ(filesBelow(folder_).size(), 1u);
    // The receiver ends before the unmount, as a file or folder it still held open there would
    // keep the mount busy.
    receiver_.reset();
    ::umount(folder_.c_str());
}

} // namespace
