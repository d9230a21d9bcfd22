// C-STORE against DCMTK: our requestor into storescp, storescu into our
// acceptor (several files on one association, and a disk that fills), with
// dcmdump reading every file that was written.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "apps/common/requestor.h"
#include "store_data.h"
#include "store_server.h"
#include "support/command.h"
#include "support/process.h"

using namespace srvtest;

namespace {

// The clients and dcmdump all start here, so each one gets TCP_NODELAY=1. storescp does not: it
// has to keep running beside the test, so it is started with spawnProcess() instead.
ldtest::CommandResult runTool(const std::vector<std::string>& argv) {
    return ldtest::runCommand(argv, {"TCP_NODELAY=1"});
}

// dcmdump's verdict on a file: empty when it read it without a word on
// standard error.
std::string dumpErrors(const std::string& file) {
    ldtest::CommandResult r = runTool({"dcmdump", "-q", file});
    // A nonzero exit always gives a non-empty text, even when the tool printed nothing, so
    // comparing the result with "" also catches a silent failure.
    if (r.exitCode != 0) return "exit " + std::to_string(r.exitCode) + ": " + r.err;
    return r.err;
}

// Each test gets the same four source files, and their order matters. The three uncompressed ones
// come first and the JPEG one last, because the tests pick files by position: files_[1] is
// explicit little endian and files_.back() is JPEG.
class StorageInterop : public ::testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP leaves SetUp() at once and the test body does not run. TearDown() still does,
        // so it must not count on the folders or files_ being there.
        for (const char* program : {"storescp", "storescu", "dcmdump"})
            if (!ldtest::haveProgram(program)) GTEST_SKIP() << program << " not installed";
        // Starts from an empty condition stack, because a test may end by checking that
        // stackTexts() is empty.
        COND_PopCondition(1);
        dir_ = ldtest::makeTempDir("store-interop");
        in_ = dir_ + "/in";
        out_ = dir_ + "/out";
        ::mkdir(in_.c_str(), 0700);
        ::mkdir(out_.c_str(), 0700);
        int n = 0;
        for (const char* syntax :
             {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2"}) {
            ImageSpec spec;
            // The loop gives 20.1, 20.2 and 20.3 in the order of the syntaxes. The UID is also the
            // file name, which lets a test find the source of a stored instance from the meta
            // header alone.
            spec.sopUID = kUIDRoot + "20." + std::to_string(++n);
            spec.syntax = syntax;
            // FullDiskIsToldToStorescuAndTheAcceptorGoesOn depends on this size: 128 x 128 x 2 =
            // 32768 bytes is twice its 16k file system. A much smaller image would fit and nothing
            // would fail.
            spec.rows = spec.columns = 128;
            files_.push_back(in_ + "/" + spec.sopUID + ".dcm");
            ASSERT_TRUE(writeImage(files_.back(), spec));
        }
        std::string jpeg = kUIDRoot + "20.4";
        files_.push_back(in_ + "/" + jpeg + ".dcm");
        writeBytes(files_.back(), encapsulatedFile(jpeg));
    }
    void TearDown() override { COND_PopCondition(1); }

    std::string dir_, in_, out_;
    std::vector<std::string> files_;
};

TEST_F(StorageInterop, OurRequestorIntoStorescp) {
    int port = ldtest::freePort();
    // +xa: storescp takes the compressed syntaxes too, so the JPEG file goes as it is.
    pid_t pid = ldtest::spawnProcess(
        {"storescp", "+xa", "-aet", "STORESCP", "-od", out_, std::to_string(port)}, dir_,
        dir_ + "/storescp.log");
    // The process starts in the background, and an association requested before it listens would
    // be refused.
    ASSERT_TRUE(ldtest::waitForPort(port, pid)) << ldtest::readFile(dir_ + "/storescp.log");

    ldpeer::Requestor requestor;
    // The services must be in the parameters before open(), because presentation contexts are
    // negotiated once, when the association is set up.
    for (const std::string& file : files_)
        ASSERT_EQ(SRV_RequestStorageForFile(file.c_str(), DUL_ROLE_DEFAULT, requestor.params()),
                  SRV_NORMAL);
    ldpeer::Endpoint peer;
    peer.port = port;
    peer.calledTitle = "STORESCP";
    ASSERT_EQ(requestor.open(peer, {}), ldpeer::Opened::accepted);
    for (const std::string& file : files_) {
        MSG_CStoreRq rq{};
        rq.type = MSG_TYPE_C_STORE_RQ;
        rq.messageID = SRV_MessageIDOut();
        rq.dataSetType = MSG_DATASET_PRESENT;
        // The pointer is borrowed from file, which outlives the call. The UIDs stay zeroed from
        // rq{}; the request takes them from the file.
        rq.fileName = const_cast<char*>(file.c_str());
        MSG_CStoreRsp rsp{};
        EXPECT_EQ(SRV_CStoreRequest(requestor.association(), requestor.params(), &rq, &rsp, nullptr,
                                    nullptr),
                  SRV_NORMAL)
            << file;
        // SRV_NORMAL only says that the exchange worked. Whether storescp kept the instance is in
        // the status, so both are checked.
        EXPECT_EQ(rsp.status, MSG_DIMSE_SUCCESS) << file;
    }
    EXPECT_TRUE(requestor.release());
    ldtest::stopProcess(pid);

    std::vector<std::string> written = filesIn(out_);
    // The loop below walks what was written, not what was sent, so a lost file would go unnoticed
    // without this count.
    ASSERT_EQ(written.size(), files_.size()) << ldtest::readFile(dir_ + "/storescp.log");
    for (const std::string& name : written) {
        std::string stored = out_ + "/" + name;
        EXPECT_EQ(dumpErrors(stored), "") << name;
        // storescp chooses explicit little endian for the uncompressed ones,
        // so those were converted; the JPEG one went as it is.
        SRVPRV_FileMeta meta = metaOf(readBytes(stored));
        std::string source = in_ + "/" + meta.instanceUID + ".dcm";
        if (std::string(meta.transferSyntax) == kJPEGBaseline)
            EXPECT_EQ(dataSetOf(readBytes(stored)), dataSetOf(readBytes(source)));
        else
            EXPECT_EQ(pixelsOf(stored), pixelsOf(source)) << name;
    }
    EXPECT_TRUE(stackTexts().empty());
}

TEST_F(StorageInterop, StorescuIntoOurAcceptorOnOneAssociation) {
    StoreServer server(out_);
    std::string port = std::to_string(server.port());
    // The uncompressed files on one association; the JPEG one needs its own
    // syntax proposed (-xy).
    std::vector<std::string> argv{"storescu", "-R", "-aec", "LOOKUP_DESK", "127.0.0.1", port};
    // Leaves out the last file, the JPEG one, which goes on an association of its own below.
    argv.insert(argv.end(), files_.begin(), files_.end() - 1);
    ldtest::CommandResult r = runTool(argv);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(server.associations(), 1);
    r = runTool({"storescu", "-R", "-xy", "-aec", "LOOKUP_DESK", "127.0.0.1", port, files_.back()});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    ASSERT_EQ(server.stored().size(), files_.size()) << r.out << r.err;
    for (const std::string& file : files_) {
        Bytes source = readBytes(file);
        std::string stored = out_ + "/" + metaOf(source).instanceUID + ".dcm";
        EXPECT_EQ(dumpErrors(stored), "") << stored;
        // What came in the file's own syntax is kept byte for byte;
        // storescu converted the others itself.
        Bytes received = readBytes(stored);
        // One side is made a std::string so that == compares the text and not the addresses of two
        // char arrays.
        if (std::string(metaOf(received).transferSyntax) == metaOf(source).transferSyntax)
            EXPECT_EQ(dataSetOf(received), dataSetOf(source)) << file;
        else
            EXPECT_EQ(pixelsOf(stored), pixelsOf(file)) << file;
    }
    // Pins down two files that must have kept their syntax, so the byte for byte branch above is
    // sure to have run for them.
    EXPECT_STREQ(metaOf(readBytes(out_ + "/" + kUIDRoot + "20.2.dcm")).transferSyntax,
                 "1.2.840.10008.1.2.1");
    EXPECT_STREQ(metaOf(readBytes(out_ + "/" + kUIDRoot + "20.4.dcm")).transferSyntax,
                 kJPEGBaseline);
}

TEST_F(StorageInterop, FullDiskIsToldToStorescuAndTheAcceptorGoesOn) {
    std::string small = dir_ + "/small";
    ::mkdir(small.c_str(), 0700);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=16k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (not root?)";
    {
        // The inner scope ends the server and its thread before umount(), which fails while a file
        // there is still open.
        StoreServer server(small);
        // 128 x 128 x 2 bytes of pixels do not fit in 16 KB.
        ldtest::CommandResult full =
            runTool({"storescu", "-v", "-R", "-aec", "LOOKUP_DESK", "127.0.0.1",
                     std::to_string(server.port()), files_[1]});
        // A second association after the failed store shows that the accepting thread is still
        // running; it makes the count of 2 below.
        ldtest::CommandResult echo =
            runTool({"echoscu", "-aec", "LOOKUP_DESK", "127.0.0.1", std::to_string(server.port())});
        EXPECT_EQ(echo.exitCode, 0) << echo.err;
        EXPECT_EQ(server.storeStatuses(), std::vector<uint16_t>{MSG_DIMSE_OUT_OF_RESOURCES});
        EXPECT_NE((full.out + full.err).find("Received Store Response (Refused: OutOfResources)"),
                  std::string::npos)
            << full.out << full.err;
        // The file that was begun before the disk filled must be gone too.
        EXPECT_TRUE(filesIn(small).empty());
        EXPECT_EQ(server.associations(), 2);
    }
    ::umount(small.c_str());
}

} // namespace
