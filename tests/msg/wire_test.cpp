// Command objects on the wire: our bytes, and a DICOM peer's view of them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "msg/messages.h"
#include "msg/msg_test_util.h"
#include "support/command.h"

using namespace msgtest;

namespace {

using Bytes = std::vector<unsigned char>;

// The callback appends each piece the export hands over to the vector passed as its context, so
// the result is whole even when the object is longer than the buffer. A failed export is recorded
// without ending the test, and whatever was collected is returned.
Bytes encode(DCM_Object* object) {
    Bytes out;
    auto collect = [](void* buffer, uint32_t length, int, void* ctx) -> CONDITION {
        auto* bytes = static_cast<unsigned char*>(buffer);
        static_cast<Bytes*>(ctx)->insert(static_cast<Bytes*>(ctx)->end(), bytes, bytes + length);
        return DCM_NORMAL;
    };
    unsigned char buffer[256];
    EXPECT_EQ(DCM_ExportStream(object, DCM_LITTLE_IMPLICIT, buffer, sizeof buffer, collect, &out),
              DCM_NORMAL);
    return out;
}

std::string tempPath(const std::string& name) {
    return std::string(LD_BINARY_DIR) + "/msg_wire_" + name;
}

// The bytes DCMTK's dump2dcm writes for a command given in dcmdump's notation.
Bytes peerWritten(const std::string& name, const std::string& dump) {
    // The name goes into both temporary paths, so tests using different names do not overwrite
    // each other's files.
    std::string text = tempPath(name + ".txt"), file = tempPath(name + ".dcm");
    // The unnamed stream closes at the end of this statement, so the text is on disk before
    // dump2dcm opens it.
    std::ofstream(text) << dump;
    // -F leaves out the file meta header and +ti writes implicit little endian, which is how a
    // command travels. +g adds the group length element, which the dumps do not list.
    ldtest::CommandResult r = ldtest::runCommand({"dump2dcm", "-q", "-F", "+ti", "+g", text, file});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::ifstream in(file, std::ios::binary);
    // Read to the end here, before the file is removed below.
    Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    remove(text.c_str());
    remove(file.c_str());
    return bytes;
}

// dcmdump's view of bytes we encoded.
std::string peerRead(const std::string& name, const Bytes& bytes) {
    std::string path = tempPath(name + ".dcm");
    // Written through an unnamed stream too, so that the file is closed before dcmdump reads it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // The bytes have no meta header to name their encoding: -f tells dcmdump to expect none and
    // -ti gives it the syntax.
    ldtest::CommandResult r = ldtest::runCommand({"dcmdump", "-f", "-ti", "-q", path});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    remove(path.c_str());
    return r.out;
}

class MsgWire : public msgtest::ObjectTest {};

TEST_F(MsgWire, EchoRequestBytes) {
    MSG_CEchoRq rq{};
    rq.type = MSG_TYPE_C_ECHO_RQ;
    rq.messageID = 1;
    rq.dataSetType = MSG_DATASET_NONE;
    // This UID has 17 characters. A value's length must be even, so the expected bytes carry one
    // NUL after it and a length of 18.
    strcpy(rq.classUID, "1.2.840.10008.1.1");
    ASSERT_EQ(MSG_BuildCommand(&rq, &object), MSG_NORMAL);
    // The group length counts what follows its own element: 8 + 18 for the UID and 8 + 2 for each
    // of the three 16-bit elements, 56 in all.
    const Bytes expected = {
        0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, // (0000,0000) length 4
        0x38, 0x00, 0x00, 0x00,                         //   group length 56
        0x00, 0x00, 0x02, 0x00, 0x12, 0x00, 0x00, 0x00, // (0000,0002) length 18
        '1', '.', '2', '.', '8', '4', '0', '.', '1', '0', '0', '0', '8', '.', '1', '.', '1', 0x00,
        0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, // (0000,0100)
                                                        // length 2
        0x30, 0x00,                                     //   C-ECHO-RQ
        0x00, 0x00, 0x10, 0x01, 0x02, 0x00, 0x00, 0x00, // (0000,0110) length 2
        0x01, 0x00,                                     //   message ID 1
        0x00, 0x00, 0x00, 0x08, 0x02, 0x00, 0x00, 0x00, // (0000,0800) length 2
        0x01, 0x01,                                     //   no data set
    };
    EXPECT_EQ(encode(&object), expected);
}

TEST_F(MsgWire, PeerReadsOurMoveRequest) {
    MSG_CMoveRq rq{};
    rq.type = MSG_TYPE_C_MOVE_RQ;
    // 513 is 0x0201, two different bytes, so a swap would show up as 258.
    rq.messageID = 513;
    rq.dataSetType = MSG_DATASET_PRESENT;
    strcpy(rq.moveDestination, "DESTAE");
    strcpy(rq.classUID, "1.2.840.10008.5.1.4.1.2.2.2");
    ASSERT_EQ(MSG_BuildCommand(&rq, &object), MSG_NORMAL);
    std::string out = peerRead("move_rq", encode(&object));
    // The length 90 comes from 8 + 28 for the padded 27-character UID, 8 + 6 for DESTAE and four
    // 16-bit elements of 10 bytes. Priority was never set: its 0 comes from the empty initializer.
    for (const char* line :
         {"(0000,0000) UL 90", "(0000,0002) UI =MOVEStudyRootQueryRetrieveInformationModel",
          "(0000,0100) US 33", "(0000,0110) US 513", "(0000,0600) AE [DESTAE]", "(0000,0700) US 0",
          "(0000,0800) US 258"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

TEST_F(MsgWire, PeerWrittenMoveResponseParses) {
    // The numbers are decimal: 32801 is 0x8021, the C-MOVE response, and 65280 is 0xFF00, pending.
    // 257 is 0x0101, no data set.
    Bytes bytes = peerWritten("move_rsp", "(0000,0002) UI [1.2.840.10008.5.1.4.1.2.2.2]\n"
                                          "(0000,0100) US 32801\n"
                                          "(0000,0120) US 513\n"
                                          "(0000,0800) US 257\n"
                                          "(0000,0900) US 65280\n"
                                          "(0000,1020) US 7\n"
                                          "(0000,1021) US 2\n");
    ASSERT_EQ(DCM_ImportStream(bytes.data(), uint32_t(bytes.size()), DCM_LITTLE_IMPLICIT, &object),
              DCM_NORMAL);

    // The parser supplies the record through this pointer; MSG_Free releases it at the end.
    MSG_CMoveRsp* rsp = nullptr;
    ASSERT_EQ(MSG_ParseCommand(&object, &rsp), MSG_NORMAL);
    EXPECT_EQ(rsp->type, MSG_TYPE_C_MOVE_RSP);
    // Compared as a whole, so a flag set for a count the peer did not send fails as well.
    EXPECT_EQ(rsp->conditionalFields,
              MSG_K_C_MOVE_CLASSUID | MSG_K_C_MOVE_REMAINING | MSG_K_C_MOVE_COMPLETED);
    EXPECT_EQ(rsp->messageIDRespondedTo, 513);
    EXPECT_EQ(rsp->status, MSG_DIMSE_PENDING);
    EXPECT_EQ(rsp->remainingSubOperations, 7);
    EXPECT_EQ(rsp->completedSubOperations, 2);
    EXPECT_STREQ(rsp->classUID, "1.2.840.10008.5.1.4.1.2.2.2");
    MSG_Free(&rsp);
}

// The blamed tags cross in the peer's byte order both ways.
TEST_F(MsgWire, OffendingElementsAsAPeerWritesAndReadsThem) {
    // 32800 is 0x8020, the C-FIND response, and 43264 is 0xA900. The doubled backslash is one
    // character in the dump, where it separates the two tags of a single element.
    Bytes bytes = peerWritten("find_rsp", "(0000,0002) UI [1.2.840.10008.5.1.4.1.2.1.1]\n"
                                          "(0000,0100) US 32800\n"
                                          "(0000,0120) US 7\n"
                                          "(0000,0800) US 257\n"
                                          "(0000,0900) US 43264\n"
                                          "(0000,0901) AT (0010,0020)\\(0008,0052)\n"
                                          "(0000,0902) LO [bad key]\n");
    ASSERT_EQ(DCM_ImportStream(bytes.data(), uint32_t(bytes.size()), DCM_LITTLE_IMPLICIT, &object),
              DCM_NORMAL);
    MSG_CFindRsp* rsp = nullptr;
    ASSERT_EQ(MSG_ParseCommand(&object, &rsp), MSG_NORMAL);
    EXPECT_EQ(rsp->conditionalFields, MSG_K_C_FINDRSP_CLASSUID | MSG_K_C_FINDRSP_ERRORCOMMENT |
                                          MSG_K_C_FINDRSP_OFFENDINGELEMENT);
    // Fatal, so that the two entries are read only when both are there.
    ASSERT_EQ(rsp->offendingElementCount, 2u);
    EXPECT_EQ(rsp->offendingElements[0], DCM_MAKETAG(0x0010, 0x0020));
    EXPECT_EQ(rsp->offendingElements[1], DCM_MAKETAG(0x0008, 0x0052));

    // Built again from the record, the peer reads the same two tags.
    DCM_Object built = nullptr;
    // Built into an object of its own, as the fixture's object still holds the imported command.
    // The record is freed before encoding, so the bytes come from the built object alone. This
    // test has to close it itself.
    ASSERT_EQ(MSG_BuildCommand(rsp, &built), MSG_NORMAL);
    MSG_Free(&rsp);
    std::string out = peerRead("find_rsp", encode(&built));
    DCM_CloseObject(&built);
    EXPECT_NE(out.find("(0000,0901) AT (0010,0020)\\(0008,0052)"), std::string::npos) << out;
}

} // namespace
