// C-STORE in one process: the meta header reader, both sides joined back to
// back (bytes kept or converted), what a requestor refuses to send, and an
// acceptor against senders that break the rules. Every refused instance is
// answered, leaves no file behind, and the next one on the association is
// stored.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "store_data.h"
#include "support/process.h"

using namespace srvtest;

namespace {

// Builds the request for both uses in this file: as the input of SRV_CStoreRequest, and as the
// command that storePDU() encodes by hand. snprintf cuts a UID that is too long and always ends it
// with a NUL.
MSG_CStoreRq storeRequest(uint16_t id, const std::string& sopUID, const char* classUID = kCTImage) {
    MSG_CStoreRq rq{};
    rq.type = MSG_TYPE_C_STORE_RQ;
    rq.messageID = id;
    rq.dataSetType = MSG_DATASET_PRESENT;
    std::snprintf(rq.classUID, sizeof rq.classUID, "%s", classUID);
    std::snprintf(rq.instanceUID, sizeof rq.instanceUID, "%s", sopUID.c_str());
    return rq;
}

// What the acceptor's callback saw and how it answers.
struct Receiver {
    // The defaults give a receiver that keeps the file and answers success. In storeAcross() the
    // acceptor thread fills the vectors and the test reads them after the join, so there is no
    // lock. They grow over several serveStores() calls with the same receiver.
    Receiver(std::string folder, bool keepIt = true, uint16_t answer = MSG_DIMSE_SUCCESS,
             CONDITION reply = SRV_NORMAL)
        : dir(std::move(folder)), take(keepIt), status(answer), result(reply) {}
    std::string dir;
    bool take = true; // rename the file to <dir>/<instance>.dcm
    uint16_t status = MSG_DIMSE_SUCCESS;
    CONDITION result = SRV_NORMAL;
    std::vector<std::string> instances; // instance UIDs stored
    std::vector<uint16_t> rows;         // Rows of each decoded data set
};

// Called from inside SRV_CStoreResponse once an instance has arrived whole and been decoded. A
// rejected one never gets here, so the length of instances tells how many did.
CONDITION receive(MSG_CStoreRq* rq, MSG_CStoreRsp* rsp, void* ctx) {
    auto* r = static_cast<Receiver*>(ctx);
    r->instances.push_back(rq->instanceUID);
    uint16_t rows = 0;
    DCM_ElementSpec e{DCM_MAKETAG(0x0028, 0x0010), DCM_US, "", 1, 2, &rows};
    uint32_t length = 0, offset = 0;
    // When Rows is not found, the condition is popped so that it does not show up in stackTexts(),
    // and 0 is recorded. Each instance thus has its entry in rows.
    if (DCM_GetElementValue(&rq->dataSet, &e, &length, &offset) != DCM_NORMAL) COND_PopCondition(0);
    r->rows.push_back(rows);
    if (r->take) {
        std::string name = r->dir + "/" + rq->instanceUID + ".dcm";
        // Clearing fileName tells the caller that the file now belongs to the callback. If it
        // stays set, the received file is removed after the response.
        if (std::rename(rq->fileName, name.c_str()) == 0) rq->fileName = nullptr;
    }
    // Status and take are independent, so a test can answer success and still not keep the file.
    if (r->status != MSG_DIMSE_SUCCESS) {
        rsp->status = r->status;
        std::snprintf(rsp->errorComment, sizeof rsp->errorComment, "kept out");
        rsp->conditionalFields |= MSG_K_C_STORERSP_ERRORCOMMENT;
    }
    return r->result;
}

// Serves count C-STOREs on the association, one after the other.
CONDITION serveStores(DUL_AssociationHandle* association, Params& params, Receiver& receiver,
                      int count, std::vector<MSG_CStoreRsp>* sent = nullptr) {
    for (int i = 0; i < count; i++) {
        uint8_t id = 0;
        MSG_Type type = MSG_TYPE_ANY;
        void* message = nullptr;
        CONDITION cond = SRV_ReceiveCommand(association, &params.p, DUL_TIMED, 10, &id, nullptr,
                                            &type, &message);
        if (cond != SRV_NORMAL) return cond;
        // The type is not looked at, so callers may send nothing but C-STORE requests through
        // here.
        auto* rq = static_cast<MSG_CStoreRq*>(message);
        MSG_CStoreRsp rsp{};
        rsp.type = MSG_TYPE_C_STORE_RSP;
        cond = SRV_CStoreResponse(association, params.context(id), &rq, &rsp, receive, &receiver,
                                  receiver.dir.c_str());
        // Recorded before the result is checked, so the response of a failed store is in the list
        // too.
        if (sent != nullptr) sent->push_back(rsp);
        if (cond != SRV_NORMAL) return cond;
    }
    return SRV_NORMAL;
}

// Sends the file from one end of a joined pair while the other serves it;
// the acceptor's result in *served.
CONDITION storeAcross(Params& params, Receiver& receiver, MSG_CStoreRq* rq, const std::string& file,
                      MSG_CStoreRsp* rsp, CONDITION* served) {
    JoinedAssociations joined;
    // The two ends need two threads: SRV_CStoreRequest waits for a response that only the other
    // end can give. Both use the same params, which therefore stand for what was agreed. *served
    // is written by the thread and may be read only after the join.
    std::thread acceptor([&] { *served = serveStores(&joined.right, params, receiver, 1); });
    rq->fileName = const_cast<char*>(file.c_str());
    CONDITION cond = SRV_CStoreRequest(&joined.left, &params.p, rq, rsp, nullptr, nullptr);
    acceptor.join();
    return cond;
}

class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        COND_PopCondition(1);
        dir_ = ldtest::makeTempDir("store");
        // Files to send have a folder of their own, so filesIn(dir_) shows only what the acceptor
        // left there, forgotten temporary files included.
        in_ = ldtest::makeTempDir("store-in");
        ASSERT_FALSE(dir_.empty());
        ASSERT_FALSE(in_.empty());
    }
    void TearDown() override {
        COND_PopCondition(1);
        // The timeout and the write hook are global. They are put back here because a failed
        // ASSERT leaves a test early and would pass them on to the next one.
        SRV_SetResponseTimeout(0);
        SRVPRV_write = write_;
    }
    std::string image(const std::string& sop, const std::string& syntax) {
        std::string path = in_ + "/" + sop + ".dcm";
        ImageSpec spec;
        spec.sopUID = sop;
        spec.syntax = syntax;
        EXPECT_TRUE(writeImage(path, spec));
        return path;
    }
    std::string dir_, in_;
    // Read when the fixture is constructed, before a test body can replace the hook, so it holds
    // the function to restore.
    decltype(SRVPRV_write) write_ = SRVPRV_write;
};

// ---------------------------------------------------------------------------
// The meta header of a file to send

TEST(StoreMeta, ParsesWhatWeWriteAndRefusesBrokenHeaders) {
    Bytes good = concat({SRVPRV_MetaHeader(kCTImage, "1.2.3", kJPEGBaseline), {1, 2, 3, 4}});
    SRVPRV_FileMeta meta{};
    const char* why = "";
    ASSERT_TRUE(SRVPRV_ParseMeta(good, true, &meta, &why)) << why;
    EXPECT_STREQ(meta.classUID, kCTImage);
    EXPECT_STREQ(meta.instanceUID, "1.2.3");
    EXPECT_STREQ(meta.transferSyntax, kJPEGBaseline);
    // Four bytes of data set follow the header, so the data set must start four bytes before the
    // end.
    EXPECT_EQ(meta.dataSetOffset, good.size() - 4);

    // Builds a file start by hand: 128 zero bytes, DICM, then the elements as given. That allows
    // broken headers that SRVPRV_MetaHeader() would not write.
    auto withMeta = [](std::initializer_list<Bytes> elements) {
        Bytes b(128, 0);
        for (char ch : std::string("DICM"))
            b.push_back(uint8_t(ch));
        for (const Bytes& e : elements)
            b.insert(b.end(), e.begin(), e.end());
        return b;
    };
    Bytes syntax = explicitElement(0x0002, 0x0010, "UI", "1.2.840.10008.1.2");
    Bytes noDicm = good;
    noDicm[128] = 'X';
    // In implicit VR the tag is followed directly by a 32-bit length, here 18. A reader of
    // explicit VR expects two letters in that place.
    Bytes implicitMeta = withMeta({{0x02, 0x00, 0x10, 0x00, 18, 0, 0, 0}});
    // OB has two reserved bytes and then a 32-bit length; all ones means undefined length.
    Bytes undefined = withMeta({{0x02, 0x00, 0x01, 0x00, 'O', 'B', 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}});
    struct Case {
        const char* name;
        Bytes bytes;
        // The same 150 bytes are tried with both values. They hold the 132 bytes up to DICM and 18
        // bytes of the header. As a whole file the header is cut short; as the first part of a
        // longer file it runs past what was read, which gives a different message.
        bool wholeFile;
        const char* why;
    } cases[] = {
        {"short", Bytes(100, 0), true, "too short for a DICOM file"},
        {"no DICM", noDicm, true, "no DICM prefix at byte 128"},
        {"implicit meta", implicitMeta, true, "meta header not in explicit VR"},
        {"undefined length", undefined, true, "undefined length in the meta header"},
        {"cut short", Bytes(good.begin(), good.begin() + 150), true, "meta header cut short"},
        {"longer than read", Bytes(good.begin(), good.begin() + 150), false,
         "meta header too long"},
        {"long UID",
         withMeta({explicitElement(0x0002, 0x0003, "UI", std::string(70, '1')), syntax}), true,
         "UID longer than 64 characters in the meta header"},
        {"no syntax", withMeta({explicitElement(0x0002, 0x0003, "UI", "1.2")}), true,
         "no transfer syntax in the meta header"},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so that a text left by the one before cannot pass for this one.
        why = "";
        EXPECT_FALSE(SRVPRV_ParseMeta(c.bytes, c.wholeFile, &meta, &why)) << c.name;
        EXPECT_STREQ(why, c.why) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Both sides

TEST_F(StoreTest, InstanceArrivesByteForByteBehindOurMetaHeader) {
    std::string jpeg = in_ + "/jpeg.dcm";
    writeBytes(jpeg, encapsulatedFile(kUIDRoot + "9.4"));
    struct Case {
        std::string file;
        const char* syntax;
    } cases[] = {
        {image(kUIDRoot + "9.1", "1.2.840.10008.1.2"), "1.2.840.10008.1.2"},
        {image(kUIDRoot + "9.2", "1.2.840.10008.1.2.1"), "1.2.840.10008.1.2.1"},
        {image(kUIDRoot + "9.3", "1.2.840.10008.1.2.2"), "1.2.840.10008.1.2.2"},
        {jpeg, kJPEGBaseline},
    };
    for (const Case& c : cases) {
        // The only context has the file's own syntax, so there is nothing to convert and the data
        // set has to arrive unchanged.
        Params params({{7, kCTImage, 0, c.syntax}});
        Receiver receiver{dir_};
        CONDITION served = 0;
        Bytes source = readBytes(c.file);
        MSG_CStoreRq rq = storeRequest(SRV_MessageIDOut(), "", "");
        MSG_CStoreRsp rsp{};
        EXPECT_EQ(storeAcross(params, receiver, &rq, c.file, &rsp, &served), SRV_NORMAL)
            << c.syntax;
        ASSERT_EQ(served, SRV_NORMAL) << c.syntax;
        EXPECT_EQ(rsp.status, MSG_DIMSE_SUCCESS);
        EXPECT_EQ(rsp.messageIDRespondedTo, rq.messageID);

        SRVPRV_FileMeta sent = metaOf(source);
        ASSERT_EQ(receiver.instances, std::vector<std::string>{sent.instanceUID}) << c.syntax;
        EXPECT_STREQ(rq.classUID, kCTImage); // taken from the file
        Bytes stored = readBytes(dir_ + "/" + sent.instanceUID + ".dcm");
        SRVPRV_FileMeta meta = metaOf(stored);
        EXPECT_STREQ(meta.transferSyntax, c.syntax);
        EXPECT_STREQ(meta.classUID, kCTImage);
        EXPECT_STREQ(meta.instanceUID, sent.instanceUID);
        EXPECT_EQ(dataSetOf(stored), dataSetOf(source)) << c.syntax;
        // Only the bytes before the data set are searched, so both implementation names must be in
        // the meta header itself.
        std::string text(stored.begin(), stored.begin() + long(meta.dataSetOffset));
        EXPECT_NE(text.find(SRV_IMPLEMENTATION_CLASS_UID), std::string::npos);
        EXPECT_NE(text.find(SRV_IMPLEMENTATION_VERSION), std::string::npos);
        // This compares pointers, which works because the JPEG case was filled from kJPEGBaseline
        // itself. For that file receive() finds no Rows and records 0; the others have 64.
        EXPECT_EQ(receiver.rows.front(), c.syntax == kJPEGBaseline ? 0 : 64);
        EXPECT_EQ(filesIn(dir_).size(), 1u);
        // Removed so that the count of one file holds for the next case as well.
        std::remove((dir_ + "/" + sent.instanceUID + ".dcm").c_str());
    }
    EXPECT_TRUE(stackTexts().empty());
}

TEST_F(StoreTest, UncompressedFileIsConvertedToTheAcceptedSyntax) {
    // Each of the three uncompressed syntaxes is once the source and once the target. Two of the
    // three conversions also change the byte order.
    struct Case {
        const char* file;
        const char* context;
    } cases[] = {
        {"1.2.840.10008.1.2.1", "1.2.840.10008.1.2"},
        {"1.2.840.10008.1.2", "1.2.840.10008.1.2.2"},
        {"1.2.840.10008.1.2.2", "1.2.840.10008.1.2.1"},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string sop = kUIDRoot + "8." + std::to_string(++n);
        std::string file = image(sop, c.file);
        Params params({{1, kCTImage, 0, c.context}});
        Receiver receiver{dir_};
        CONDITION served = 0;
        MSG_CStoreRq rq = storeRequest(SRV_MessageIDOut(), sop);
        MSG_CStoreRsp rsp{};
        EXPECT_EQ(storeAcross(params, receiver, &rq, file, &rsp, &served), SRV_NORMAL);
        ASSERT_EQ(served, SRV_NORMAL);
        std::string stored = dir_ + "/" + sop + ".dcm";
        EXPECT_STREQ(metaOf(readBytes(stored)).transferSyntax, c.context);
        // The same pixels, whatever the byte order on the way.
        EXPECT_EQ(pixelsOf(stored), pixelsOf(file)) << c.file << " to " << c.context;
        // Two empty results would compare equal above, so the size is checked too: 64 x 64 x 2 =
        // 8192 bytes.
        EXPECT_EQ(pixelsOf(stored).size(), 64u * 64u * 2u);
    }
    EXPECT_TRUE(stackTexts().empty());
}

TEST_F(StoreTest, ObjectIsSentInTheAcceptedSyntax) {
    std::string file = image(kUIDRoot + "8.9", "1.2.840.10008.1.2.1");
    DCM_Object object = nullptr;
    ASSERT_EQ(DCM_OpenFile(file.c_str(), DCM_PART10_FILE | DCM_LITTLE_EXPLICIT, &object),
              DCM_NORMAL);
    // Group 0002 is the meta header of the file and not part of a data set, so it is taken out
    // before the object is sent.
    DCM_RemoveGroup(&object, 0x0002);
    Params params({{1, kCTImage, 0, "1.2.840.10008.1.2.2"}});
    Receiver receiver{dir_};
    CONDITION served = 0;
    MSG_CStoreRq rq = storeRequest(SRV_MessageIDOut(), kUIDRoot + "8.9");
    rq.dataSet = object;
    MSG_CStoreRsp rsp{};
    EXPECT_EQ(storeAcross(params, receiver, &rq, "", &rsp, &served), SRV_NORMAL);
    EXPECT_EQ(served, SRV_NORMAL);
    // The object still belongs to the test after the request. Closing it here is in time, because
    // storeAcross() has joined its thread by then.
    DCM_CloseObject(&object);
    std::string stored = dir_ + "/" + kUIDRoot + "8.9.dcm";
    EXPECT_STREQ(metaOf(readBytes(stored)).transferSyntax, "1.2.840.10008.1.2.2");
    EXPECT_EQ(pixelsOf(stored), pixelsOf(file));
    EXPECT_TRUE(stackTexts().empty());
}

TEST_F(StoreTest, RequestorRefusesWhatItCannotSendAndSendsNothing) {
    std::string ct = image(kUIDRoot + "7.1", "1.2.840.10008.1.2.1");
    std::string jpeg = in_ + "/jpeg.dcm";
    writeBytes(jpeg, encapsulatedFile(kUIDRoot + "7.2"));
    std::string plain = in_ + "/plain.txt";
    writeBytes(plain, Bytes(300, 'x'));
    std::string missing = in_ + "/missing.dcm";
    struct Case {
        std::string file;
        const char* classUID;
        uint16_t dataSetType;
        CONDITION cond;
        std::string text;
    } cases[] = {
        {missing, kCTImage, MSG_DATASET_PRESENT, SRV_FILE_READ_FAILED,
         "SRV Failed to read file " + missing +
             " (No such file or directory) in SRV_CStoreRequest"},
        {plain, kCTImage, MSG_DATASET_PRESENT, SRV_FILE_READ_FAILED,
         "SRV Failed to read file " + plain + " (no DICM prefix at byte 128) in SRV_CStoreRequest"},
        {ct, kMRImage, MSG_DATASET_PRESENT, SRV_NO_SERVICE_IN_ASSOCIATION,
         std::string("SRV Service not supported in Association: ") + kMRImage},
        {jpeg, kCTImage, MSG_DATASET_PRESENT, SRV_UNSUPPORTED_TRANSFER_SYNTAX,
         std::string("SRV Transfer Syntax (") + kJPEGBaseline +
             ") is not supported for abstract syntax (" + kCTImage + ") in SRV_CStoreRequest"},
        {ct, kCTImage, MSG_DATASET_NONE, SRV_ILLEGAL_PARAMETER,
         "SRV Illegal dataSetType parameter in STORE Request structure in SRV_CStoreRequest"},
    };
    PairedAssociation pair;
    // CT is accepted in two uncompressed syntaxes, MR not at all and JPEG for neither context. The
    // third and fourth cases fail on exactly that.
    Params params({{1, kCTImage, 0, "1.2.840.10008.1.2"}, {3, kCTImage, 0, "1.2.840.10008.1.2.1"}});
    for (const Case& c : cases) {
        MSG_CStoreRq rq = storeRequest(1, "", c.classUID);
        rq.dataSetType = c.dataSetType;
        rq.fileName = const_cast<char*>(c.file.c_str());
        EXPECT_EQ(SRV_CStoreRequest(&pair.association, &params.p, &rq, nullptr, nullptr, nullptr),
                  c.cond)
            << c.text;
        // The whole list is compared, so a refusal must leave one condition and no more. It is
        // popped afterwards to give the next case an empty stack.
        EXPECT_EQ(stackTexts(), std::vector<std::string>{c.text});
        COND_PopCondition(1);
    }
    // All five cases share the one pair, so a single byte sent by any of them before it failed
    // would be waiting here. The association has to stay usable after a refusal.
    EXPECT_FALSE(readable(pair.peer));
    EXPECT_EQ(pair.state(), 6);
}

TEST_F(StoreTest, CallbackDecidesTheStatusAndWhetherTheFileStays) {
    struct Case {
        bool take;
        uint16_t status;
        CONDITION result;
        // What the peer is told can differ from what the callback set. In the last case the
        // callback leaves success in place but returns SRV_SYSTEM_ERROR, and the peer gets "unable
        // to process".
        uint16_t sent;
        const char* comment;
        size_t files;
    } cases[] = {
        {true, MSG_DIMSE_SUCCESS, SRV_NORMAL, MSG_DIMSE_SUCCESS, "", 1},
        {false, MSG_DIMSE_SUCCESS, SRV_NORMAL, MSG_DIMSE_SUCCESS, "", 0},
        {false, MSG_DIMSE_IDENTIFIER_DOES_NOT_MATCH, SRV_NORMAL,
         MSG_DIMSE_IDENTIFIER_DOES_NOT_MATCH, "kept out", 0},
        {false, MSG_DIMSE_SUCCESS, SRV_SYSTEM_ERROR, MSG_DIMSE_UNABLE_TO_PROCESS,
         "Instance not stored", 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string sop = kUIDRoot + "6." + std::to_string(++n);
        std::string file = image(sop, "1.2.840.10008.1.2");
        Params params({{1, kCTImage}});
        Receiver receiver{dir_, c.take, c.status, c.result};
        CONDITION served = 0;
        MSG_CStoreRq rq = storeRequest(SRV_MessageIDOut(), sop);
        MSG_CStoreRsp rsp{};
        EXPECT_EQ(storeAcross(params, receiver, &rq, file, &rsp, &served), SRV_NORMAL);
        EXPECT_EQ(rsp.status, c.sent);
        EXPECT_STREQ(rsp.errorComment, c.comment);
        // In the second case the answer is success but the file was not taken, so none may be
        // left: the status does not decide whether the file stays.
        EXPECT_EQ(filesIn(dir_).size(), c.files) << n;
        for (const std::string& f : filesIn(dir_))
            std::remove((dir_ + "/" + f).c_str());
    }
    EXPECT_TRUE(stackTexts().empty());
}

// ---------------------------------------------------------------------------
// Senders that break the rules

// A C-STORE request with the data set as the fragments given.
Bytes storePDU(const std::string& sopUID, uint16_t id, const std::vector<Bytes>& fragments) {
    MSG_CStoreRq rq = storeRequest(id, sopUID);
    // Command and data set travel in one PDU on context 1. Only the final fragment is marked as
    // last: two fragments get the flags 0 and kDataLast.
    std::vector<PdvSpec> pdvs{{1, kCommandLast, commandBytes(&rq)}};
    for (size_t i = 0; i < fragments.size(); i++)
        pdvs.push_back({1, uint8_t(i + 1 == fragments.size() ? kDataLast : 0), fragments[i]});
    return pdataPDU(pdvs);
}

Bytes goodDataSet(const std::string& sopUID) {
    return concat(
        {element(0x0008, 0x0016, std::string(kCTImage) + '\0'),
         element(0x0008, 0x0018, sopUID + (sopUID.size() % 2 ? std::string(1, '\0') : "")),
         element(0x0010, 0x0020, "P1")});
}

// Writes after the first one (the meta header) fail as on a full disk.
ssize_t fullDisk(int fd, const void* bytes, size_t length) {
    // Calls are counted per descriptor, and a different descriptor starts again at one. The first
    // write of a file goes through and the second fails, so the disk fills after a file already
    // exists that has to be removed.
    static thread_local int calls = 0;
    static thread_local int lastFd = -1;
    if (fd != lastFd) calls = 0;
    lastFd = fd;
    if (++calls == 1) return ::write(fd, bytes, length);
    // errno has to be set, because the error comment sent to the peer ends with its text, "No
    // space left on device".
    errno = ENOSPC;
    return -1;
}

TEST_F(StoreTest, BadInstancesAreAnsweredAndTheNextOneIsStored) {
    // (0010,0030) claims 200 bytes; only 4 follow.
    Bytes tooLong = concat(
        {goodDataSet("1.2.3.4"), {0x10, 0x00, 0x30, 0x00, 200, 0, 0, 0}, {'A', 'B', 'C', 'D'}});
    struct Case {
        const char* name;
        std::vector<Bytes> fragments;
        // Puts fullDisk() in place for the bad instance only; the one after it is written
        // normally.
        bool diskFull;
        std::string folder; // empty: the test's own
        uint16_t status;
        std::string comment;
    } cases[] = {
        {"length beyond the data",
         {tooLong},
         false,
         "",
         MSG_DIMSE_UNABLE_TO_PROCESS,
         "Data set cannot be decoded"},
        {"empty data set", {Bytes{}}, false, "", MSG_DIMSE_UNABLE_TO_PROCESS, "Empty data set"},
        {"disk full",
         {goodDataSet("1.2.3.4"), goodDataSet("1.2.3.4")},
         true,
         "",
         MSG_DIMSE_OUT_OF_RESOURCES,
         "Instance not written: No space left on device"},
        {"folder missing",
         {goodDataSet("1.2.3.4")},
         false,
         "/nonexistent/folder",
         MSG_DIMSE_OUT_OF_RESOURCES,
         "Cannot create a file: No such file or directory"},
    };
    for (const Case& c : cases) {
        PairedAssociation pair;
        Params params({{1, kCTImage}});
        Receiver receiver{c.folder.empty() ? dir_ : c.folder};
        pair.send(storePDU("1.2.3.4", 5, c.fragments));
        // Both instances are in the socket before the first is served. If the acceptor gave up in
        // the middle of the bad data set, the rest of it would be taken for the next command, and
        // the second store would fail.
        pair.send(storePDU("1.2.3.6", 6, {goodDataSet("1.2.3.6")}));
        SRVPRV_write = c.diskFull ? fullDisk : write_;
        std::vector<MSG_CStoreRsp> sent;
        EXPECT_EQ(serveStores(&pair.association, params, receiver, 1, &sent), SRV_NORMAL) << c.name;
        SRVPRV_write = write_;
        // In the case with the missing folder, the second instance needs one that exists.
        receiver.dir = dir_;
        EXPECT_EQ(serveStores(&pair.association, params, receiver, 1, &sent), SRV_NORMAL) << c.name;

        PeerReader peer(pair.peer);
        // The peer must find two answers in this order: the failure with its comment, then a plain
        // success.
        for (auto [status, comment] :
             {std::pair{c.status, c.comment}, std::pair{MSG_DIMSE_SUCCESS, std::string()}}) {
            auto* rsp = peer.nextCommand<MSG_CStoreRsp>();
            ASSERT_NE(rsp, nullptr) << c.name;
            EXPECT_EQ(rsp->status, status) << c.name;
            EXPECT_EQ(std::string(rsp->errorComment), comment) << c.name;
            MSG_Free(&rsp);
        }
        // The bad instance must not reach the callback, and the folder may hold no part of it
        // beside the good file.
        EXPECT_EQ(receiver.instances, std::vector<std::string>{"1.2.3.6"}) << c.name;
        EXPECT_EQ(filesIn(dir_), std::vector<std::string>{"1.2.3.6.dcm"}) << c.name;
        std::remove((dir_ + "/1.2.3.6.dcm").c_str());
        EXPECT_TRUE(stackTexts().empty()) << c.name;
    }
}

TEST_F(StoreTest, DataSetThatBreaksOffLeavesNoFile) {
    // One second keeps the silent case short. The setting is global and goes back to 0 in
    // TearDown().
    SRV_SetResponseTimeout(1);
    Bytes half = goodDataSet("1.2.3.4");
    MSG_CStoreRq rq = storeRequest(5, "1.2.3.4");
    // The command is complete, but the data fragment carries flag 0, so the acceptor must wait for
    // more. Each case then differs in what comes next.
    Bytes command = pdataPDU({{1, kCommandLast, commandBytes(&rq)}, {1, 0, half}});
    struct Case {
        const char* name;
        Bytes then; // sent after the first fragment; empty: the peer closes
        bool silent;
        std::string cause;
    } cases[] = {
        {"peer closes", {}, false, ""},
        {"peer aborts", abortPDU(0, 0), false,
         "SRV Peer Aborted Association in SRVPRV_ReadNextPDV"},
        {"a command instead of data", pdataPDU({{1, kCommandLast, commandBytes(&rq)}}), false,
         "SRV Unexpected PDV type (0) in SRV_CStoreResponse"},
        {"silence",
         {},
         true,
         "SRV Peer sent no C-STORE data set within 1 seconds; association aborted in "
         "SRV_CStoreResponse"},
    };
    for (const Case& c : cases) {
        PairedAssociation pair;
        pair.association->releaseTimeout = 1; // how long our abort waits for the close
        Params params({{1, kCTImage}});
        Receiver receiver{dir_};
        pair.send(command);
        if (!c.then.empty()) pair.send(c.then);
        // Closes only the sending direction: the acceptor reads an end of stream, while the
        // descriptor stays open for the pair. In the silent case nothing is closed, so only the
        // timeout can end the wait.
        if (c.then.empty() && !c.silent) ::shutdown(pair.peer, SHUT_WR);
        EXPECT_EQ(serveStores(&pair.association, params, receiver, 1), SRV_RESPONSE_FAILED)
            << c.name;
        std::vector<std::string> texts = stackTexts();
        ASSERT_FALSE(texts.empty());
        // The general failure is the last text, and the particular cause is looked for anywhere in
        // the list. A case without a cause checks only the general one.
        EXPECT_EQ(texts.back(), "SRV Response failed in SRV_CStoreResponse") << c.name;
        if (!c.cause.empty()) {
            EXPECT_NE(std::find(texts.begin(), texts.end(), c.cause), texts.end()) << c.name;
        }
        EXPECT_TRUE(receiver.instances.empty());
        // The first fragment may already have been written to a file by then, so the acceptor must
        // have removed it.
        EXPECT_TRUE(filesIn(dir_).empty()) << c.name;
        COND_PopCondition(1);
    }
}

// ---------------------------------------------------------------------------
// Stopping a send

struct StopAfter {
    int calls = 0;
    int at;
};

int stopAfter(void* ctx) {
    auto* s = static_cast<StopAfter*>(ctx);
    // With at = 3 the first two calls return 0 and the third returns 1. Every later call returns 1
    // too, so a stop is not taken back.
    return ++s->calls >= s->at;
}

CONDITION refuseProgress(uint32_t sent, uint32_t, void*) {
    // The file has 256 x 256 x 2 = 131072 bytes of pixels, so passing 40000 refuses in the middle
    // of the send and not at its start or end.
    return sent > 40000 ? SRV_SYSTEM_ERROR : SRV_NORMAL;
}

TEST_F(StoreTest, StopOrRefusedProgressWhileSendingAbortsTheAssociation) {
    ImageSpec spec;
    spec.sopUID = kUIDRoot + "5.1";
    spec.rows = 256;
    spec.columns = 256; // 128 KB of pixels: several PDUs
    std::string file = in_ + "/big.dcm";
    ASSERT_TRUE(writeImage(file, spec));
    struct Case {
        bool stop;
        // The two ways to stop give different results: a stop check counts as cancelled, a
        // refusing progress callback as a failed request. The association is aborted for both.
        CONDITION cond;
    } cases[] = {{true, SRV_OPERATION_CANCELLED}, {false, SRV_REQUEST_FAILED}};
    for (const Case& c : cases) {
        PairedAssociation pair(16384);
        Params params({{1, kCTImage, 0, "1.2.840.10008.1.2.1"}});
        // The peer reads everything until it sees the abort.
        bool aborted = false;
        // The peer has to keep reading, or a full socket buffer could block the sender before it
        // gets to its stop. aborted needs no lock, as it is read only after the join.
        std::thread peer([&] {
            for (Bytes p = readPDU(pair.peer); !p.empty(); p = readPDU(pair.peer))
                if (p[0] == 7) {
                    aborted = true;
                    ::close(pair.peer);
                    // Marks the descriptor as closed, since its number may be given to another
                    // file.
                    pair.peer = -1;
                    return;
                }
        });
        StopAfter stop{0, 3};
        // The global check keeps the address of the local variable stop, so it is taken out again
        // before this round ends. The case without it uses the progress callback, so only one
        // cause is at work at a time.
        if (c.stop) SRV_SetStopCheck(stopAfter, &stop);
        MSG_CStoreRq rq = storeRequest(1, spec.sopUID);
        rq.fileName = const_cast<char*>(file.c_str());
        EXPECT_EQ(SRV_CStoreRequest(&pair.association, &params.p, &rq, nullptr,
                                    c.stop ? nullptr : refuseProgress, nullptr),
                  c.cond);
        SRV_SetStopCheck(nullptr, nullptr);
        peer.join();
        EXPECT_TRUE(aborted);
        // A stop that was asked for is no error and leaves no condition. The refused case may
        // leave some, which are popped below.
        if (c.stop) {
            EXPECT_TRUE(stackTexts().empty());
        }
        COND_PopCondition(1);
    }
}

} // namespace
