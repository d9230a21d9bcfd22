// Commands and data sets as PDVs: fragment sizes and flags out, fragment
// collection, limits and faults in, spill files, and cancel polling.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "srv_test_util.h"
#include "support/process.h"

using namespace srvtest;

namespace {

// Exercises the layer that carries commands and data sets as PDVs, with the test playing the peer
// at the other end of a paired association. Sending tests read back the PDUs and check fragment
// sizes, control flags and joined bytes; receiving tests write hand-made fragments first and then
// call the receive function, which finds them waiting. Data sets may spill to files, so those
// tests count the files in a folder of their own while the object is open and after it is closed.
// Hooks such as SRVPRV_write and the spill threshold are process-wide and are put back after use.
// The last tests cover the command queue, which the cancel poll fills and the next receive
// empties.
constexpr DCM_Tag kTextValue = DCM_MAKETAG(0x0040, 0xA160); // UT
constexpr DCM_Tag kPixelData = DCM_MAKETAG(0x7FE0, 0x0010);

class Exchange : public ::testing::Test {
  protected:
    void SetUp() override { COND_PopCondition(1); }
    void TearDown() override {
        // Catches an object left open when a failed assertion ends a test early. A test that
        // closes its object itself leaves null here.
        if (object_ != nullptr) DCM_CloseObject(&object_);
        COND_PopCondition(1);
    }
    PairedAssociation pair_{65536};
    // Two contexts with different classes let a test send a find command on the move context, or
    // change context in the middle of a command.
    Params params_{{{1, kPatientFind}, {3, kPatientMove}}};
    DCM_Object object_ = nullptr;

    // Drops the context ID and message type that were received; tests that need those call
    // SRV_ReceiveCommand themselves. The message belongs to the caller, who frees it with
    // MSG_Free.
    CONDITION receiveCommand(void** message, uint16_t* command = nullptr,
                             DUL_BLOCKOPTIONS mode = DUL_BLOCKING) {
        uint8_t id = 0;
        MSG_Type type = MSG_TYPE_ANY;
        return SRV_ReceiveCommand(&pair_.association, &params_.p, mode, 0, &id, command, &type,
                                  message);
    }
    CONDITION receiveDataSet(const std::string& dir) {
        return SRV_ReceiveDataSet(&pair_.association, params_.context(1), DUL_BLOCKING, 0,
                                  dir.c_str(), &object_);
    }
};

Bytes cancelCommand(uint16_t respondedTo) {
    MSG_CCancelRq cancel{MSG_TYPE_C_CANCEL_RQ, 0, respondedTo, MSG_DATASET_NONE};
    return commandBytes(&cancel);
}

// Counts every entry whose name does not begin with a dot, so subfolders count too. A folder that
// cannot be opened gives 0, the same as an empty one.
size_t filesIn(const std::string& dir) {
    size_t n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') n++;
        closedir(d);
    }
    return n;
}

TEST_F(Exchange, SentObjectsAreSplitIntoBoundedPdvs) {
    DCM_Object big = identifier({{kTextValue, std::string(40000, 'x')}});
    MSG_CFindRq rq = findRequest(7);
    DCM_Object command = nullptr;
    ASSERT_EQ(MSG_BuildCommand(&rq, &command), MSG_NORMAL);
    // The command goes out before the data set, and the peer reads them back in that order below.
    ASSERT_EQ(SRV_SendCommand(&pair_.association, params_.context(3), &command), SRV_NORMAL);
    ASSERT_EQ(SRV_SendDataSet(&pair_.association, params_.context(3), &big, nullptr, nullptr, 0),
              SRV_NORMAL);

    PeerReader peer(pair_.peer);
    Received cmd = peer.next();
    ASSERT_EQ(cmd.pdvs.size(), 1u);
    EXPECT_EQ(cmd.pdvs[0].contextID, 3);
    EXPECT_EQ(cmd.pdvs[0].control, kCommandLast);
    EXPECT_EQ(cmd.bytes(), encode(&command));

    Received data = peer.next();
    // Two PDVs of at most 16364 bytes hold 32728, less than the 40000 byte value, so there must be
    // at least three.
    ASSERT_GE(data.pdvs.size(), 3u);
    for (size_t i = 0; i < data.pdvs.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_LE(data.pdvs[i].data.size(), 16364u);
        // Only the final fragment carries the last flag; a receiver would stop early if an earlier
        // one had it.
        EXPECT_EQ(data.pdvs[i].control, i + 1 == data.pdvs.size() ? kDataLast : 0);
    }
    // Both objects are still usable after sending, so the joined fragments can be compared with a
    // fresh encoding of the same object. The sender leaves closing them to the caller.
    EXPECT_EQ(data.bytes(), encode(&big));
    DCM_CloseObject(&command);
    DCM_CloseObject(&big);
}

TEST_F(Exchange, LongCommandPdvsHoldAtMost2048Bytes) {
    // A command object with a long value of its own.
    DCM_Object command = identifier({{DCM_MAKETAG(0x0000, 0x0902), std::string(3000, 'c')}});
    ASSERT_EQ(SRV_SendCommand(&pair_.association, params_.context(1), &command), SRV_NORMAL);
    Received cmd = PeerReader(pair_.peer).next();
    // The value of 3000 bytes and its header exceed one PDV of 2048 but not two, so the first is
    // full and the second holds the rest.
    ASSERT_EQ(cmd.pdvs.size(), 2u);
    EXPECT_EQ(cmd.pdvs[0].data.size(), 2048u);
    EXPECT_EQ(cmd.pdvs[0].control, kCommandMore);
    EXPECT_EQ(cmd.pdvs[1].control, kCommandLast);
    DCM_CloseObject(&command);
}

// Counts its calls through the context pointer, so the test can tell a send that stopped at once
// from one that went on asking.
CONDITION refuse(uint32_t, uint32_t, void* calls) {
    ++*static_cast<int*>(calls);
    return SRV_SEND_FAILED; // severity 2
}

TEST_F(Exchange, RefusingProgressCallbackStopsAfterTheFirstPdv) {
    DCM_Object big = identifier({{kTextValue, std::string(40000, 'x')}});
    int calls = 0;
    EXPECT_EQ(SRV_SendDataSet(&pair_.association, params_.context(1), &big, refuse, &calls, 0),
              SRV_SEND_FAILED);
    EXPECT_EQ(calls, 1);
    std::vector<std::string> texts = stackTexts();
    ASSERT_FALSE(texts.empty());
    // The stack runs from the innermost text to the outermost: the write callback reports first
    // and SRV_SendDataSet last. Only these two ends are compared, so texts between them may
    // change.
    EXPECT_EQ(texts.front(), "SRV Send (unknown) failed in writeCallback");
    EXPECT_EQ(texts.back(), "SRV Send (DATA SET) failed in SRV_SendDataSet");
    Bytes pdu = readPDU(pair_.peer);
    // The first PDV was already written when the callback refused, so the peer sees exactly that
    // one and none of the others that 40000 bytes would need.
    EXPECT_EQ(pdvsOf(pdu).size(), 1u);
    EXPECT_FALSE(readable(pair_.peer));
    DCM_CloseObject(&big);
}

TEST_F(Exchange, ContextOfAnotherTransferSyntaxSendsNothing) {
    // The only context was accepted with Explicit VR Little Endian, which the send refuses. The
    // check comes before any encoding reaches the wire, so it does not matter that a plain data
    // set stands where a command belongs.
    Params explicitOnly({{5, kPatientFind, DUL_PRESENTATION_ACCEPT, kExplicitLE}});
    DCM_Object set = identifier({{kPatientName, "DOE^JOHN"}});
    EXPECT_EQ(SRV_SendCommand(&pair_.association, explicitOnly.context(5), &set),
              SRV_UNSUPPORTED_TRANSFER_SYNTAX);
    EXPECT_EQ(stackTexts(),
              std::vector<std::string>{
                  "SRV Transfer Syntax (1.2.840.10008.1.2.1) is not supported for "
                  "abstract syntax (1.2.840.10008.5.1.4.1.2.1.1) in SRV_SendCommand"});
    EXPECT_FALSE(readable(pair_.peer));
    DCM_CloseObject(&set);
}

TEST_F(Exchange, CommandIsRebuiltFromFragmentsInSeveralPdus) {
    MSG_CFindRq rq = findRequest(42);
    Bytes bytes = commandBytes(&rq);
    // Makes sure that cutting off the last 30 bytes leaves a first fragment of more than 30 bytes,
    // so both halves carry a real part of the command.
    ASSERT_GT(bytes.size(), 60u);
    Bytes head(bytes.begin(), bytes.end() - 30), tail(bytes.end() - 30, bytes.end());
    pair_.send(pdataPDU({{1, kCommandMore, head}}));
    pair_.send(pdataPDU({{1, kCommandLast, tail}}));
    void* message = nullptr;
    uint16_t command = 0;
    ASSERT_EQ(receiveCommand(&message, &command), SRV_NORMAL);
    EXPECT_EQ(command, MSG_CMD_C_FIND_RQ);
    auto* got = static_cast<MSG_CFindRq*>(message);
    EXPECT_EQ(got->type, MSG_TYPE_C_FIND_RQ);
    EXPECT_EQ(got->messageID, 42);
    EXPECT_STREQ(got->classUID, kPatientFind);
    MSG_Free(&message);
}

TEST_F(Exchange, CommandFaultsOnReceive) {
    MSG_CFindRq rq = findRequest(7);
    Bytes cmd = commandBytes(&rq);
    Bytes half(cmd.begin(), cmd.begin() + 20);
    // An empty texts list means that the codec's own wording is not compared; the loop then only
    // asks that the last text is the general receive failure.
    struct Case {
        const char* name;
        std::vector<Bytes> pdus;
        CONDITION returned;
        std::vector<std::string> texts;
    };
    const std::string failed = "SRV Failed to receive fragment in SRV_ReceiveCommand";
    // The first case adds 4096 and 4097 bytes to 8193, which is refused as too large although
    // neither fragment is. The find command on context 3 is complete and decodes, but that context
    // was accepted for the move class, so it ends with its own condition and without the fragment
    // failure text. The two codec cases fail only after all bytes have arrived: one has a length
    // far beyond the data, the other has element 0002 after 0100.
    const std::vector<Case> cases = {
        {"8193 bytes",
         {pdataPDU({{1, kCommandMore, Bytes(4096, 0)}, {1, kCommandLast, Bytes(4097, 0)}})},
         SRV_RECEIVE_FAILED,
         {"SRV Object received too large in SRV_ReceiveCommand", failed}},
        {"data where a command belongs",
         {pdataPDU({{1, kDataLast, cmd}})},
         SRV_RECEIVE_FAILED,
         {"SRV PDV Received out of sequence.  Expected (Command), Received (Data 1) in "
          "SRV_ReceiveCommand",
          failed}},
        {"context changes half way",
         {pdataPDU(
             {{1, kCommandMore, half}, {3, kCommandLast, Bytes(cmd.begin() + 20, cmd.end())}})},
         SRV_RECEIVE_FAILED,
         {"SRV Unexpected presentation context ID: 3 in SRV_ReceiveCommand", failed}},
        {"command the class does not allow",
         {pdataPDU({{3, kCommandLast, cmd}})},
         SRV_UNSUPPORTED_COMMAND,
         {"SRV Received unsupported DICOM Command (0020) in SRV_ReceiveCommand"}},
        {"undecodable bytes",
         {pdataPDU({{1, kCommandLast, Bytes{0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0x7F}}})},
         SRV_RECEIVE_FAILED,
         {}},
        {"elements out of order",
         {pdataPDU({{1, kCommandLast,
                     concat({element(0x0000, 0x0100, std::string("\x20\x00", 2)),
                             element(0x0000, 0x0002, "1.2")})}})},
         SRV_RECEIVE_FAILED,
         {}},
        {"peer releases",
         {releaseRQ()},
         SRV_PEER_REQUESTED_RELEASE,
         {"SRV Peer requested release in SRVPRV_ReadNextPDV"}},
        {"peer aborts",
         {abortPDU(DUL_ABORT_SOURCE_USER, DUL_ABORT_REASON_NOT_SPECIFIED)},
         SRV_PEER_ABORTED_ASSOCIATION,
         {"Peer aborted Association (or never connected)",
          "SRV Peer Aborted Association in SRVPRV_ReadNextPDV"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new association, because a release, an abort or a half-read command
        // would spoil the next one.
        PairedAssociation pair(65536);
        for (const Bytes& pdu : c.pdus)
            pair.send(pdu);
        void* message = nullptr;
        uint8_t id = 0;
        MSG_Type type = MSG_TYPE_ANY;
        EXPECT_EQ(SRV_ReceiveCommand(&pair.association, &params_.p, DUL_BLOCKING, 0, &id, nullptr,
                                     &type, &message),
                  c.returned);
        // On every fault the caller's pointer stays null, so there is nothing for the caller to
        // free.
        EXPECT_EQ(message, nullptr);
        std::vector<std::string> texts = stackTexts();
        if (c.texts.empty()) {
            ASSERT_FALSE(texts.empty());
            EXPECT_EQ(texts.back(), failed);
        } else {
            EXPECT_EQ(texts, c.texts);
        }
        COND_PopCondition(1);
    }
}

TEST_F(Exchange, DebugFlagTracesReceivedCommands) {
    MSG_CFindRq rq = findRequest(42);
    // The second pass, with the flag off, shows that the trace really depends on the flag and that
    // nothing is printed by default.
    for (int flag : {1, 0}) {
        pair_.send(pdataPDU({{1, kCommandLast, commandBytes(&rq)}}));
        SRV_Debug(flag);
        testing::internal::CaptureStdout();
        void* message = nullptr;
        EXPECT_EQ(receiveCommand(&message), SRV_NORMAL);
        std::string out = testing::internal::GetCapturedStdout();
        // Tracing is a process-wide setting, so it is switched off before the results are looked
        // at.
        SRV_Debug(0);
        MSG_Free(&message);
        if (flag) {
            // Finding the text from position 0 and getting 0 back is a prefix test: the trace has
            // to begin with this line.
            EXPECT_EQ(out.rfind("Beginning to read a COMMAND PDV\n", 0), 0u) << out;
            EXPECT_NE(out.find("Command received: 0020\n"), std::string::npos) << out;
        } else {
            EXPECT_EQ(out, "");
        }
    }
}

TEST_F(Exchange, IdlePollTimesOutWithoutAText) {
    void* message = nullptr;
    // A timed read without data is an ordinary result for a caller that polls, so it returns a
    // condition but leaves nothing on the stack.
    EXPECT_EQ(receiveCommand(&message, nullptr, DUL_TIMED), SRV_READ_TIMEOUT);
    EXPECT_TRUE(stackTexts().empty());
    EXPECT_EQ(pair_.state(), 6);
}

// Below the threshold a data set without Pixel Data never touches the disk;
// past it the rest goes on to a spill file.
TEST_F(Exchange, DataSetsStayInMemoryUpToTheSpillThreshold) {
    std::string dir = ldtest::makeTempDir("srv-spill");
    size_t saved = SRVPRV_spillThreshold;
    SRVPRV_spillThreshold = 32768;
    // The sizes include the 8 byte element header. The middle one equals the threshold exactly and
    // must stay in memory; only 40000 goes past it.
    for (size_t size : {size_t(16386), size_t(32768), size_t(40000)}) {
        SCOPED_TRACE(size);
        Bytes set = element(0x0040, 0xA160, std::string(size - 8, 'v'));
        // Fragments of up to 20000 bytes, larger than the first buffer.
        std::vector<PdvSpec> pdvs;
        // For 40000 bytes this gives two fragments of 20000, the second marked last; 32768 gives
        // 20000 and 12768; 16386 fits in one.
        for (size_t at = 0; at < set.size(); at += 20000) {
            size_t n = std::min<size_t>(20000, set.size() - at);
            uint8_t last = at + n == set.size() ? kDataLast : 0;
            pdvs.push_back({1, last, Bytes(set.begin() + long(at), set.begin() + long(at + n))});
        }
        for (const PdvSpec& p : pdvs)
            pair_.send(pdataPDU({p}));
        ASSERT_EQ(receiveDataSet(dir), SRV_NORMAL);
        // Counted while the object is open, since the spill file lives only as long as the object
        // does. The check after closing expects it gone.
        EXPECT_EQ(filesIn(dir), size > 32768 ? 1u : 0u);
        // Comparing the whole value proves that the part kept in memory and the part in the file
        // are joined without a gap or a repeat.
        EXPECT_EQ(text(&object_, kTextValue), std::string(size - 8, 'v'));
        DCM_CloseObject(&object_);
        EXPECT_EQ(filesIn(dir), 0u);
    }
    SRVPRV_spillThreshold = saved;
}

// The disk fills while a data set spills: the text says so, the half file
// goes, and the association is still in step for the next command.
TEST_F(Exchange, FullDiskIsReportedAndLeavesNoHalfFile) {
    std::string dir = ldtest::makeTempDir("srv-full");
    auto* saved = SRVPRV_write;
    // Replaces the write used for spilling, so that a full disk can be had without filling one.
    // The errno set here is what the system error text is made from.
    SRVPRV_write = [](int, const void*, size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
    Bytes set = concat(
        {element(0x0010, 0x0010, "DOE^JOHN"), element(0x7FE0, 0x0010, std::string(30000, 'p'))});
    // Pixel Data begins at byte 16, after the 16 byte name element, so the first fragment already
    // reaches it and spilling starts with a second fragment still to come.
    pair_.send(pdataPDU({{1, kDataMore, Bytes(set.begin(), set.begin() + 20000)}}));
    pair_.send(pdataPDU({{1, kDataLast, Bytes(set.begin() + 20000, set.end())}}));
    MSG_CFindRq next = findRequest(4);
    // This command waits behind the data set. It can only be received correctly if the failed
    // receive still read the data set's last fragment; otherwise that fragment would turn up where
    // a command belongs.
    pair_.send(pdataPDU({{1, kCommandLast, commandBytes(&next)}}));
    EXPECT_EQ(receiveDataSet(dir), SRV_RECEIVE_FAILED);
    // The real write is back before any check, so a failing check cannot leave the stub in place
    // for later tests.
    SRVPRV_write = saved;
    EXPECT_EQ(stackTexts(),
              (std::vector<std::string>{
                  "SRV System error (No space left on device) occurred in SRV_ReceiveDataSet",
                  "SRV Failed to receive fragment in SRV_ReceiveDataSet"}));
    COND_PopCondition(1);
    EXPECT_EQ(object_, nullptr);
    EXPECT_EQ(filesIn(dir), 0u);
    void* message = nullptr;
    ASSERT_EQ(receiveCommand(&message), SRV_NORMAL);
    EXPECT_EQ(static_cast<MSG_CFindRq*>(message)->messageID, 4);
    MSG_Free(&message);
}

// With no folder named, a large identifier is read in memory and one with
// Pixel Data spills into a folder of the process's own under TMPDIR, never
// into the working directory (here one nobody may write); the folder goes
// when the process ends, with a spill file still open in it.
TEST(SpillFolder, PrivateToTheProcessAndGoneAtExit) {
    std::string tmp = ldtest::makeTempDir("srv-tmpdir");
    std::string work = ldtest::makeTempDir("srv-workdir");
    // The folder is removed by exit handlers, so a whole process has to end to show it. The fork
    // also keeps the changed TMPDIR and working directory out of the other tests.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("TMPDIR", tmp.c_str(), 1);
        // Each failing step leaves with its own code, 10 to 14, which the parent's exit status
        // check then prints. Using _exit skips the exit handlers, so a failed child does not run
        // the test program's own shutdown.
        if (chmod(work.c_str(), 0500) != 0 || chdir(work.c_str()) != 0) _exit(10);
        PairedAssociation pair(65536);
        DCM_Object large = nullptr;
        pair.send(pdataPDU({{1, kDataLast, element(0x0040, 0xA160, std::string(40000, 'v'))}}));
        if (SRV_ReceiveDataSet(&pair.association, nullptr, DUL_BLOCKING, 0, "", &large) !=
                SRV_NORMAL ||
            filesIn(tmp) != 0)
            _exit(11);
        DCM_CloseObject(&large);
        DCM_Object pixels = nullptr;
        pair.send(pdataPDU({{1, kDataLast, element(0x7FE0, 0x0010, std::string(100, 'p'))}}));
        if (SRV_ReceiveDataSet(&pair.association, nullptr, DUL_BLOCKING, 0, nullptr, &pixels) !=
            SRV_NORMAL)
            _exit(12);
        // Asked for after the spill, so it names the folder that is already in use: below TMPDIR,
        // open to the owner only, and holding one file, that of the object still open.
        const char* folder = SRVPRV_SpillFolder("test");
        struct stat st {};
        if (folder == nullptr || std::string(folder).rfind(tmp + "/", 0) != 0 ||
            stat(folder, &st) != 0 || (st.st_mode & 0777) != 0700 || filesIn(folder) != 1)
            _exit(13);
        if (filesIn(work) != 0) _exit(14);
        std::exit(0); // the exit handlers run, the open object is never closed
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The folder itself would count as an entry of TMPDIR, so 0 means that both it and the file in
    // it are gone.
    EXPECT_EQ(filesIn(tmp), 0u);
    EXPECT_EQ(filesIn(work), 0u);
    // Gives the owner write access again, without which entries of this folder cannot be changed
    // or removed.
    chmod(work.c_str(), 0700);
}

TEST_F(Exchange, PixelDataOutlivesTheReceive) {
    std::string dir = ldtest::makeTempDir("srv-pixels");
    Bytes set = concat({element(0x0028, 0x0100, std::string("\x08\x00", 2)),
                        element(0x7FE0, 0x0010, std::string("ABCDEFGH"))});
    pair_.send(pdataPDU({{1, kDataLast, set}}));
    ASSERT_EQ(receiveDataSet(dir), SRV_NORMAL);
    // More traffic through the association's buffer.
    pair_.send(pdataPDU({{1, kDataLast, Bytes(200, 'z')}}));
    void* message = nullptr;
    receiveCommand(&message);
    COND_PopCondition(1);
    char pixels[9] = "";
    // Asks for at most 8 bytes into a buffer of 9, so the zero at the end survives. The string is
    // built from the returned length and not from that zero.
    DCM_ElementSpec e{kPixelData, DCM_OB, "", 1, 8, pixels};
    uint32_t length = 0, offset = 0;
    ASSERT_EQ(DCM_GetElementValue(&object_, &e, &length, &offset), DCM_NORMAL);
    EXPECT_EQ(std::string(pixels, length), "ABCDEFGH");
    DCM_CloseObject(&object_);
    EXPECT_EQ(filesIn(dir), 0u);
}

TEST_F(Exchange, CommandPdvInsideADataSetFails) {
    std::string dir = ldtest::makeTempDir("srv-mixed");
    // Both fragments travel in one PDU. The data set is not finished when the command fragment
    // appears, so the receive has to give up the part it has already collected and hand back no
    // object.
    pair_.send(pdataPDU(
        {{1, kDataMore, element(0x0010, 0x0010, "DOE^JOHN")}, {1, kCommandMore, Bytes(8, 0)}}));
    EXPECT_EQ(receiveDataSet(dir), SRV_RECEIVE_FAILED);
    EXPECT_EQ(stackTexts(),
              (std::vector<std::string>{"SRV Unexpected PDV type (0) in SRV_ReceiveDataSet",
                                        "SRV Failed to receive fragment in SRV_ReceiveDataSet"}));
    EXPECT_EQ(object_, nullptr);
}

TEST_F(Exchange, SpillFilesAreNewPrivateFilesNeverLinks) {
    std::string dir = ldtest::makeTempDir("srv-create");
    char name[1100];
    int fd = -1;
    ASSERT_EQ(createFile(dir.c_str(), name, sizeof name, &fd), SRV_NORMAL);
    close(fd);
    int first = 0;
    // The name is the process ID, a dot and a running number. The pattern skips the process ID
    // without counting it, so a match returns 1. The number is read and not assumed, because
    // earlier tests in the same process may have used some up.
    ASSERT_EQ(std::sscanf(name + dir.size(), "/%*d.%d", &first), 1);
    EXPECT_EQ(std::string(name),
              dir + "/" + std::to_string(getpid()) + "." + std::to_string(first));
    struct stat st {};
    ASSERT_EQ(stat(name, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The next name is already a link to somebody's file.
    std::string target = dir + "/target";
    std::ofstream(target) << "keep";
    // If the first file had number 7, the link is planted at 8, and the next call must pass over
    // it and create 9.
    std::string next = dir + "/" + std::to_string(getpid()) + "." + std::to_string(first + 1);
    ASSERT_EQ(symlink(target.c_str(), next.c_str()), 0);
    ASSERT_EQ(createFile(dir.c_str(), name, sizeof name, &fd), SRV_NORMAL);
    EXPECT_EQ(write(fd, "spill", 5), 5);
    close(fd);
    EXPECT_EQ(std::string(name),
              dir + "/" + std::to_string(getpid()) + "." + std::to_string(first + 2));
    // The five bytes written above must land in the new file. Had the link been followed, they
    // would have replaced the start of this text.
    EXPECT_EQ(ldtest::readFile(target), "keep");

    EXPECT_EQ(createFile("/nonexistent-dir", name, sizeof name, &fd), SRV_FILE_CREATE_FAILED);
    std::vector<std::string> texts = stackTexts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "SRV System error (No such file or directory) occurred in createFile");
    // Only the beginning is compared, since the rest of the name holds the process ID and the
    // running number.
    EXPECT_EQ(texts[1].rfind("SRV Failed to create file /nonexistent-dir/", 0), 0u);
}

// A name cut short by the buffer would be a file somewhere up the tree.
TEST_F(Exchange, SpillNameLongerThanItsBufferIsRefused) {
    std::string dir = ldtest::makeTempDir("srv-long");
    std::vector<std::string> levels{dir};
    // Each level adds a slash and 250 characters, so five add 1255 and pass the 1100 byte buffer,
    // while every single name stays within the usual limit of 255.
    for (int i = 0; i < 5; i++) {
        levels.push_back(levels.back() + "/" + std::string(250, char('a' + i)));
        ASSERT_EQ(mkdir(levels.back().c_str(), 0700), 0);
    }
    char name[1100];
    int fd = -1;
    ASSERT_GT(levels.back().size(), sizeof name);
    EXPECT_EQ(createFile(levels.back().c_str(), name, sizeof name, &fd), SRV_FILE_CREATE_FAILED);
    // The descriptor is left untouched on refusal, so a caller has nothing to close.
    EXPECT_EQ(fd, -1);
    std::vector<std::string> texts = stackTexts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "SRV System error (File name too long) occurred in createFile");
    // Each level holds only the next one.
    for (size_t i = 0; i + 1 < levels.size(); i++)
        EXPECT_EQ(filesIn(levels[i]), 1u) << i;
    EXPECT_EQ(filesIn(levels.back()), 0u);
}

TEST_F(Exchange, CancelPollQueuesOtherCommands) {
    uint16_t command = 0;
    MSG_Type type = MSG_TYPE_ANY;
    void* message = nullptr;
    auto poll = [&] {
        return SRV_TestForCancel(&pair_.association, DUL_TIMED, 0, 1, &command, &type, &message);
    };
    // With nothing sent, the poll reports a timeout, which differs from the result for a command
    // that arrived but was not a cancel.
    EXPECT_EQ(poll(), SRV_READ_TIMEOUT);

    MSG_CFindRq rq = findRequest(9);
    pair_.send(pdataPDU({{1, kCommandLast, commandBytes(&rq)}}));
    EXPECT_EQ(poll(), SRV_NO_MATCHING_COMMAND);
    // The find request went into the queue and not to the caller, so the pointer stays null and
    // must not be expected to hold it.
    EXPECT_EQ(message, nullptr);

    pair_.send(pdataPDU({{1, kCommandLast, cancelCommand(8)}}));
    ASSERT_EQ(poll(), SRV_NORMAL);
    EXPECT_EQ(command, MSG_CMD_C_CANCEL_RQ);
    EXPECT_EQ(type, MSG_TYPE_C_CANCEL_RQ);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(static_cast<MSG_CCancelRq*>(message)->messageIDRespondedTo, 8);
    MSG_Free(&message);

    // The find request waits in the queue for this association.
    QueuedCommand entry{};
    // The entry was received on context 1, so asking for context 3 finds no match and leaves it
    // queued. Context 0 accepts whichever context it came on, and the type then selects it.
    EXPECT_EQ(dequeCommand(pair_.association, 3, MSG_TYPE_ANY, &entry), SRV_NO_MATCHING_COMMAND);
    ASSERT_EQ(dequeCommand(pair_.association, 0, MSG_TYPE_C_FIND_RQ, &entry), SRV_NORMAL);
    EXPECT_EQ(entry.command, MSG_CMD_C_FIND_RQ);
    EXPECT_EQ(entry.contextID, 1);
    EXPECT_EQ(static_cast<MSG_CFindRq*>(entry.message)->messageID, 9);
    // Taking an entry out of the queue hands its message to the caller, who has to free it.
    MSG_Free(&entry.message);
    // An empty queue has a condition of its own, distinct from a queue whose entries do not match.
    EXPECT_EQ(dequeCommand(pair_.association, 0, MSG_TYPE_ANY, &entry), SRV_EMPTY_COMMAND_QUEUE);
}

// What the poll queued is the next command the association receives, ahead
// of what is still on the wire.
TEST_F(Exchange, QueuedCommandIsReceivedFirst) {
    uint16_t command = 0;
    MSG_Type type = MSG_TYPE_ANY;
    void* message = nullptr;
    MSG_CFindRq first = findRequest(9);
    MSG_CFindRq second = findRequest(10);
    pair_.send(pdataPDU({{1, kCommandLast, commandBytes(&first)}}));
    EXPECT_EQ(SRV_TestForCancel(&pair_.association, DUL_TIMED, 0, 1, &command, &type, &message),
              SRV_NO_MATCHING_COMMAND);
    pair_.send(pdataPDU({{1, kCommandLast, commandBytes(&second)}}));
    // Request 9 sits in the queue and request 10 on the connection. Reading the connection first
    // would give 10 before 9 and change the order in which the peer sent them.
    for (uint16_t id : {9, 10}) {
        ASSERT_EQ(receiveCommand(&message, &command), SRV_NORMAL);
        EXPECT_EQ(command, MSG_CMD_C_FIND_RQ);
        EXPECT_EQ(static_cast<MSG_CFindRq*>(message)->messageID, id);
        MSG_Free(&message);
    }
    QueuedCommand entry{};
    // Receiving a queued command also removes it; an entry left behind would be delivered twice.
    EXPECT_EQ(dequeCommand(pair_.association, 0, MSG_TYPE_ANY, &entry), SRV_EMPTY_COMMAND_QUEUE);
}

// One queue serves the associations of every thread.
TEST_F(Exchange, CommandQueueIsSharedSafelyBetweenThreads) {
    constexpr int threads = 4, rounds = 3000;
    // Only the addresses of these records matter here, as the owner of each entry. The vector has
    // its full size from the start, so the addresses stay valid while the threads run.
    std::vector<DUL_AssociationRecord> owners(threads);
    std::vector<int> wrong(threads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
            DUL_AssociationHandle mine = &owners[t];
            for (int i = 0; i < rounds; i++) {
                // The round number travels as the command, so a stale entry shows up as a
                // mismatch. The message is null, which leaves nothing to free.
                QueuedCommand in{{}, mine, 1, uint16_t(i), MSG_TYPE_C_FIND_RQ, nullptr};
                QueuedCommand out{};
                if (enqueCommand(&in) != SRV_NORMAL ||
                    dequeCommand(mine, 0, MSG_TYPE_ANY, &out) != SRV_NORMAL ||
                    out.command != uint16_t(i))
                    wrong[t]++;
            }
        });
    }
    for (std::thread& w : workers)
        w.join();
    EXPECT_EQ(wrong, std::vector<int>(threads, 0));
}

TEST_F(Exchange, CancelPollWaitsForTheRestOfABegunCommand) {
    Bytes cancel = cancelCommand(5);
    Bytes head(cancel.begin(), cancel.begin() + 10), tail(cancel.begin() + 10, cancel.end());
    pair_.send(pdataPDU({{1, kCommandMore, head}}));
    // The rest is sent from another thread and may come after the poll has begun. The timeout of 0
    // may only apply to the wait for a first fragment: giving up after it would lose the 10 bytes
    // already read and leave the tail to be mistaken for a new command.
    std::thread later([&] { pair_.send(pdataPDU({{1, kCommandLast, tail}})); });
    uint16_t command = 0;
    MSG_Type type = MSG_TYPE_ANY;
    void* message = nullptr;
    EXPECT_EQ(SRV_TestForCancel(&pair_.association, DUL_TIMED, 0, 1, &command, &type, &message),
              SRV_NORMAL);
    later.join();
    EXPECT_EQ(type, MSG_TYPE_C_CANCEL_RQ);
    MSG_Free(&message);
}

} // namespace
