// The codec against DCMTK's own programs: files DCMTK writes decode and
// encode back to the same bytes, and files we write read cleanly in dcmdump
// with the same elements and values.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "codec_test_util.h"
#include "dcm/dcm.h"
#include "dcm_test_util.h"
#include "support/command.h"
#include "support/process.h"

using namespace codectest;
using ldtest::runCommand;

namespace {

struct Syntax {
    const char* name;
    const char* writeFlag; // dcmconv
    const char* readFlag;  // dcmdump, for data sets without meta
    uint32_t code;
    const char* uid;
};

const Syntax syntaxes[] = {
    {"implicit", "+ti", "-ti", DCM_LITTLE_IMPLICIT, "1.2.840.10008.1.2"},
    {"little", "+te", "-te", DCM_LITTLE_EXPLICIT, "1.2.840.10008.1.2.1"},
    {"big", "+tb", "-tb", DCM_BIG_EXPLICIT, "1.2.840.10008.1.2.2"},
};

const char* fixtures[] = {"image16", "image8", "identifier"};

class Interop : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* tool : {"dump2dcm", "dcmconv", "dcmdump"})
            if (!ldtest::haveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
        dir = ldtest::makeTempDir("interop");
    }
    void TearDown() override {
        if (object) DCM_CloseObject(&object);
        dcmtest::clearConditions();
    }

    static std::string fixture(const char* name) {
        return std::string(LD_SOURCE_DIR) + "/tests/dcm/fixtures/" + name + ".dump";
    }
    static bool part10(const char* name) { return std::string(name) != "identifier"; }

    // The fixture as DCMTK writes it in one syntax, with undefined sequence
    // lengths as we write them; a plain data set for the identifier.
    std::string dcmtkFile(const char* name, const Syntax& s, const std::string& from = "") {
        std::string base = from;
        if (base.empty()) {
            base = dir + "/" + name + ".base.dcm";
            auto made = runCommand({"dump2dcm", "+te", fixture(name), base});
            EXPECT_EQ(made.exitCode, 0) << made.err;
        }
        const std::string out =
            dir + "/" + name + "." + s.name + (from.empty() ? "" : ".again") + ".dcm";
        std::vector<std::string> args = {"dcmconv", s.writeFlag, "-e", base, out};
        if (!part10(name)) args.insert(args.begin() + 1, "-F");
        auto conv = runCommand(args);
        EXPECT_EQ(conv.exitCode, 0) << conv.err;
        return out;
    }

    uint32_t options(const char* name, const Syntax& s) {
        return part10(name) ? DCM_PART10_FILE : s.code;
    }

    // Pixel Data shown as words becomes the bytes of those words (8-bit
    // pixels may be OB or OW; the bytes are what must agree).
    static std::string pixelBytes(const std::string& line) {
        const std::string head = "(7fe0,0010) OW ";
        if (line.rfind(head, 0) != 0) return line;
        std::string out = "(7fe0,0010) OB ";
        std::istringstream words(line.substr(head.size()));
        std::string word;
        while (std::getline(words, word, '\\')) {
            if (word.size() != 4) return line;
            if (out.size() > 15) out += '\\';
            out += word.substr(2, 2) + '\\' + word.substr(0, 2);
        }
        return out;
    }

    // dcmdump's view reduced to tags, VRs and values: lengths, comments and
    // the delimiters that only the length form decides are left out.
    static std::string elements(const std::string& dump) {
        std::istringstream in(dump);
        std::string line, out;
        while (std::getline(in, line)) {
            if (line.find("(fffe,e00d)") != std::string::npos ||
                line.find("(fffe,e0dd)") != std::string::npos)
                continue;
            size_t hash = line.find('#');
            if (line.find("(Item with") != std::string::npos ||
                line.find("(Sequence with") != std::string::npos)
                hash = line.find('(', line.find(')') + 1);
            line = line.substr(0, hash);
            while (!line.empty() && line.back() == ' ')
                line.pop_back();
            if (!line.empty()) out += pixelBytes(line) + "\n";
        }
        return out;
    }

    std::string dump(const std::string& path, const char* readFlag) {
        // +uc: private creators, which our dictionary does not know, show as LO.
        std::vector<std::string> args = {"dcmdump", "+L", "-M", "+uc", path};
        if (readFlag) args = {"dcmdump", "+L", "-M", "+uc", "-f", readFlag, path};
        auto r = runCommand(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "") << path;
        return r.out;
    }

    DCM_Object object = nullptr;
    std::string dir;
};

TEST_F(Interop, DcmtkFilesDecodeAndEncodeToTheSameBytes) {
    for (const char* name : fixtures) {
        for (const Syntax& s : syntaxes) {
            SCOPED_TRACE(std::string(name) + " " + s.name);
            std::string in = dcmtkFile(name, s);
            ASSERT_EQ(DCM_OpenFile(in.c_str(), options(name, s), &object), DCM_NORMAL);
            uint32_t size = 0;
            DCM_GetObjectSize(&object, &size);
            const std::string out = dir + "/ours.dcm";
            ASSERT_EQ(DCM_WriteFile(&object, options(name, s), out.c_str()), DCM_NORMAL);
            EXPECT_EQ(readAll(out), readAll(in));
            DCM_CloseObject(&object);
        }
    }
}

TEST_F(Interop, OurFilesReadCleanlyInDcmdump) {
    for (const char* name : fixtures) {
        for (const Syntax& target : syntaxes) {
            SCOPED_TRACE(std::string(name) + " to " + target.name);
            // Read from DCMTK's implicit file, written by us in the target syntax.
            std::string in = dcmtkFile(name, syntaxes[0]);
            ASSERT_EQ(DCM_OpenFile(in.c_str(), options(name, syntaxes[0]), &object), DCM_NORMAL);
            const std::string ours = dir + "/" + name + ".ours." + target.name + ".dcm";
            if (part10(name)) {
                DCM_ElementSpec uid =
                    dcmtest::text(DCM_MAKETAG(0x0002, 0x0010), DCM_UI, target.uid);
                ASSERT_EQ(DCM_ModifyElement(&object, &uid, 1, nullptr, 0, nullptr), DCM_NORMAL);
            }
            ASSERT_EQ(DCM_WriteFile(&object, options(name, target), ours.c_str()), DCM_NORMAL);
            DCM_CloseObject(&object);
            const char* flag = part10(name) ? nullptr : target.readFlag;
            // DCMTK converting the same file: unknown elements turn UN in both.
            std::string theirs = dcmtkFile(name, target, in);
            EXPECT_EQ(elements(dump(ours, flag)), elements(dump(theirs, flag)));
        }
    }
}

} // namespace
