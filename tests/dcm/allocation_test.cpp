// Every allocation of the main paths (build, decode, encode, copy) made to
// fail in turn, the facility's and its lists' alike: each failure is
// reported with a memory condition, the caller is left with no object or a
// whole one, and nothing leaks (the sanitizer build checks).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "codec_test_util.h"
#include "dcm/dcm.h"
#include "dcm/dcmprivate.h"
#include "dcm_test_util.h"
#include "lst/lstprv.h"
#include "support/process.h"

using namespace codectest;

namespace {

constexpr DCM_Tag kSequence = DCM_MAKETAG(0x0008, 0x1140); // Referenced Image Sequence
constexpr DCM_Tag kNested = DCM_MAKETAG(0x0008, 0x1110);   // Referenced Study Sequence

// The number of allocations let through in the current run. Together with calls it is shared by
// both failing functions, so the facility's and the lists' allocations form one numbered sequence.
int allowed = 0;
int calls = 0;

void* failingRealloc(void* block, size_t size) {
    // With allowed = 2, calls 0 and 1 go through and the third and all later ones are refused.
    // Refused calls are counted too, so calls > allowed afterwards means that something was
    // refused. The old block stays valid and with its owner, as with a failed realloc().
    if (calls++ >= allowed) return nullptr;
    return std::realloc(block, size);
}

void* failingAllocate(size_t size) {
    if (calls++ >= allowed) return nullptr;
    return std::malloc(size);
}

// The original functions, saved before any test swaps the pointers, so that failFromNowOn(false)
// can put them back.
void* (*const normalRealloc)(void*, size_t) = PRV_realloc;
void* (*const normalAllocate)(size_t) = lst_prv::allocate;

// Both hooks change together. Direct calls such as the calloc() in addSequence() do not pass
// through them and are not counted.
void failFromNowOn(bool on) {
    PRV_realloc = on ? failingRealloc : normalRealloc;
    lst_prv::allocate = on ? failingAllocate : normalAllocate;
}

// Looks through the whole stack and not just the top, because an outer function may push its own
// condition above the one that names the memory failure.
bool memoryConditionOnStack() {
    for (CONDITION c : dcmtest::conditionStack())
        if (c == DCM_MALLOC_FAILED || c == DCM_ELEMENT_CREATE_FAILED || c == DCM_LIST_FAILURE)
            return true;
    return false;
}

// Takes over the list: closes each item's object, frees its record and destroys the emptied list.
// The pointer is passed by value, so the caller's copy must not be used afterwards.
void freeItems(LST_List* items) {
    while (auto* item = static_cast<DCM_SequenceItem*>(LST_Dequeue(&items))) {
        DCM_CloseObject(&item->object);
        std::free(item);
    }
    LST_Destroy(&items);
}

CONDITION addText(DCM_Object* object, DCM_Tag tag, DCM_Vr vr, const char* value) {
    DCM_ElementSpec e = dcmtest::text(tag, vr, value);
    return DCM_AddElement(object, &e);
}

// A sequence of the given item objects (taken over, closed on failure).
CONDITION addSequence(DCM_Object* object, DCM_Tag tag, std::initializer_list<DCM_Object> items) {
    LST_List* list = LST_Create();
    CONDITION cond =
        list != nullptr ? DCM_NORMAL : COND_PushCondition(DCM_LIST_FAILURE, "%s", "item list");
    // The loop goes on after a failure because the remaining objects were handed over and must
    // still be closed. A null object, which item() returns when it fails, makes the whole sequence
    // fail.
    for (DCM_Object item : items) {
        // A copy, since the list's elements are const and DCM_CloseObject() needs a handle it can
        // write to.
        DCM_Object o = item;
        auto* record = static_cast<DCM_SequenceItem*>(std::calloc(1, sizeof(DCM_SequenceItem)));
        if (cond != DCM_NORMAL || o == nullptr) {
            if (o != nullptr) DCM_CloseObject(&o);
            std::free(record);
            cond = DCM_LIST_FAILURE;
            continue;
        }
        record->object = o;
        LST_Enqueue(&list, record);
    }
    if (cond != DCM_NORMAL) {
        // Also closes the objects queued before the failure, so the caller has none of them left
        // to close.
        if (list != nullptr) freeItems(list);
        return cond;
    }
    DCM_ElementSpec e = dcmtest::spec(tag, DCM_SQ, list, 0);
    cond = DCM_AddSequenceElement(object, &e);
    // Ownership is read from e.value and not from cond: a null value means the list was taken, and
    // freeing it here as well would free it twice.
    if (e.value != nullptr) freeItems(list); // refused: still ours
    return cond;
}

// One item object with a UI, or null.
DCM_Object item(const char* uid) {
    DCM_ObjectScope o;
    if (DCM_CreateObject(o.handle(), 0) != DCM_NORMAL) return nullptr;
    if (addText(o.handle(), DCM_MAKETAG(0x0008, 0x1155), DCM_UI, uid) != DCM_NORMAL) return nullptr;
    // From here the object belongs to the caller, who closes it or passes it to addSequence().
    return o.release();
}

// Texts, numbers and a sequence whose second item holds a sequence.
CONDITION build(DCM_Object* object) {
    CONDITION cond = DCM_CreateObject(object, 0);
    if (cond != DCM_NORMAL) return cond;
    uint16_t rows = 512;
    uint32_t size = 1234567;
    DCM_ElementSpec us = dcmtest::spec(DCM_MAKETAG(0x0028, 0x0010), DCM_US, &rows, 2);
    DCM_ElementSpec ul = dcmtest::spec(DCM_MAKETAG(0x0004, 0x1200), DCM_UL, &size, 4);
    // The chain stops at the first failure and keeps its code. What was added so far stays in the
    // object, which the caller closes.
    if ((cond = addText(object, DCM_MAKETAG(0x0010, 0x0010), DCM_PN, "Doe^Jane")) != DCM_NORMAL ||
        (cond = addText(object, DCM_MAKETAG(0x0010, 0x0020), DCM_LO, "PAT1")) != DCM_NORMAL ||
        (cond = addText(object, DCM_MAKETAG(0x0008, 0x0052), DCM_CS, "PATIENT")) != DCM_NORMAL ||
        (cond = DCM_AddElement(object, &us)) != DCM_NORMAL ||
        (cond = DCM_AddElement(object, &ul)) != DCM_NORMAL)
        return cond;
    // If this is null, the nested step is skipped and the null goes on to the outer addSequence(),
    // which reports the failure and closes the first item.
    DCM_Object second = item("1.2.3.2");
    if (second != nullptr &&
        (cond = addSequence(&second, kNested, {item("1.2.3.2.1")})) != DCM_NORMAL) {
        // Until the outer addSequence() is called no one else owns this object, so it is closed
        // here.
        DCM_CloseObject(&second);
        return cond;
    }
    if ((cond = addSequence(object, kSequence, {item("1.2.3.1"), second})) != DCM_NORMAL)
        return cond;
    // Replaces the eight-character name with one of eleven, so that changing an existing element
    // is covered as well as adding one.
    DCM_ElementSpec name =
        dcmtest::spec(DCM_MAKETAG(0x0010, 0x0010), DCM_PN, const_cast<char*>("Roe^Richard"), 0);
    return DCM_ModifyElement(object, &name, 1, nullptr, 0, nullptr);
}

class Allocation : public ::testing::Test {
  protected:
    void TearDown() override {
        // Puts the normal functions back even if a test ended early, so that the next test does
        // not start with allocations failing.
        failFromNowOn(false);
        dcmtest::clearConditions();
    }

    // Runs the path with 0, 1, 2, ... allocations allowed until it succeeds;
    // check() looks at what each failed run left; cleanup() runs after each.
    // Returns the number of failed runs.
    int failEachAllocation(const std::function<CONDITION()>& run,
                           const std::function<void()>& check,
                           const std::function<void()>& cleanup) {
        // A path with three allocations fails with 0, 1 and 2 allowed and succeeds with 3, so 3 is
        // returned. The bound ends the loop if a path never succeeds.
        for (allowed = 0; allowed < 1000; ++allowed) {
            calls = 0;
            // Conditions of the previous run must go first, or memoryConditionOnStack() could find
            // an old one.
            dcmtest::clearConditions();
            // The hooks fail only during the run itself; check() and cleanup() need working
            // allocations.
            failFromNowOn(true);
            CONDITION cond = run();
            failFromNowOn(false);
            if (calls <= allowed) { // nothing refused: the path is done
                EXPECT_EQ(cond, DCM_NORMAL) << dcmtest::topText();
                cleanup();
                return allowed;
            }
            EXPECT_NE(cond, DCM_NORMAL) << "allocation " << allowed << " failed unreported";
            EXPECT_TRUE(memoryConditionOnStack()) << allowed << ": " << dcmtest::topText();
            // The check comes before the cleanup, which may close the object to be looked at.
            check();
            cleanup();
        }
        ADD_FAILURE() << "the path never succeeded";
        return allowed;
    }

    // A whole object: every element can be walked and encoded.
    static void expectWhole(DCM_Object* object) {
        // Having no object at all is an allowed outcome of a failed run.
        if (*object == nullptr) return;
        uint32_t size = 0;
        EXPECT_EQ(DCM_ComputeExportSize(object, DCM_LITTLE_EXPLICIT, &size), DCM_NORMAL);
    }

    DCM_Object object = nullptr;
    void closeObject() {
        // A failed run may have made no object, so there may be nothing to close.
        if (object == nullptr) return;
        EXPECT_EQ(DCM_CloseObject(&object), DCM_NORMAL);
    }
};

TEST_F(Allocation, BuildingAnObject) {
    int failures = failEachAllocation([&] { return build(&object); }, [&] { expectWhole(&object); },
                                      [&] { closeObject(); });
    // A count of 0 would mean that the path never reached the hooks and the test had shown
    // nothing.
    EXPECT_GT(failures, 0);
}

TEST_F(Allocation, DecodingFromMemoryAFileAndAStream) {
    ASSERT_EQ(build(&object), DCM_NORMAL);
    // Encoded before the group 0002 element is added below, so the bytes for the memory and stream
    // decoders do not contain it.
    const Bytes implicitBytes = encode(&object, DCM_LITTLE_IMPLICIT);
    const std::string dir = ldtest::makeTempDir("dcm_allocation");
    const std::string path = dir + "/part10.dcm";
    DCM_ElementSpec syntax =
        dcmtest::text(DCM_MAKETAG(0x0002, 0x0010), DCM_UI, "1.2.840.10008.1.2.1");
    ASSERT_EQ(DCM_AddElement(&object, &syntax), DCM_NORMAL);
    ASSERT_EQ(DCM_WriteFile(&object, DCM_PART10_FILE, path.c_str()), DCM_NORMAL);
    // The decoders write into the same member, so the built object is closed first.
    closeObject();

    struct Stream {
        const Bytes* bytes;
        // The read position, moved by read() and seek().
        size_t at = 0;
        // Hands out no more than is left: with 10 bytes, at = 8 and count = 4 it copies 2. At the
        // end it reports 0 bytes and still returns DCM_NORMAL.
        static CONDITION read(void* ctx, void* buffer, uint32_t count, uint32_t* got) {
            auto* s = static_cast<Stream*>(ctx);
            *got = static_cast<uint32_t>(std::min<size_t>(count, s->bytes->size() - s->at));
            std::memcpy(buffer, s->bytes->data() + s->at, *got);
            s->at += *got;
            return DCM_NORMAL;
        }
        static CONDITION seek(void* ctx, uint32_t offset, int whence) {
            auto* s = static_cast<Stream*>(ctx);
            // A whence of 0 sets the position from the start; any other value moves it on from the
            // current one.
            s->at = whence == 0 ? offset : s->at + offset;
            return DCM_NORMAL;
        }
    } stream{&implicitBytes};

    const std::function<CONDITION()> paths[] = {
        [&] {
            return DCM_ImportStream(implicitBytes.data(), uint32_t(implicitBytes.size()),
                                    DCM_LITTLE_IMPLICIT, &object);
        },
        [&] { return DCM_OpenFile(path.c_str(), DCM_PART10_FILE, &object); },
        [&] {
            // A failed run leaves the position wherever it stopped, so each run starts again from
            // the first byte.
            stream.at = 0;
            return DCM_ReadStream(&object, DCM_LITTLE_IMPLICIT, uint32_t(implicitBytes.size()),
                                  &stream, Stream::read, Stream::seek);
        },
    };
    for (const auto& decode : paths) {
        EXPECT_GT(failEachAllocation(
                      decode, [&] { expectWhole(&object); }, [&] { closeObject(); }),
                  0);
    }
    std::filesystem::remove_all(dir);
}

TEST_F(Allocation, WritingAFile) {
    ASSERT_EQ(build(&object), DCM_NORMAL);
    const std::string dir = ldtest::makeTempDir("dcm_allocation");
    const std::string path = dir + "/out.dcm";
    // Writing leaves the object in place, so one object serves all runs. After a failure no partly
    // written file may remain, and the file of the successful run goes with the directory.
    int failures = failEachAllocation(
        [&] { return DCM_WriteFile(&object, DCM_LITTLE_IMPLICIT, path.c_str()); },
        [&] { EXPECT_FALSE(std::filesystem::exists(path)); }, [&] {});
    EXPECT_GT(failures, 0);
    closeObject();
    std::filesystem::remove_all(dir);
}

TEST_F(Allocation, CopyingAndMerging) {
    ASSERT_EQ(build(&object), DCM_NORMAL);
    DCM_Object copy = nullptr;
    // A failed copy must leave no object, whereas a failed merge may leave a target that holds
    // part of the data.
    int failures = failEachAllocation([&] { return DCM_CopyObject(&object, &copy); },
                                      [&] { EXPECT_EQ(copy, nullptr); },
                                      [&] {
                                          if (copy != nullptr) DCM_CloseObject(&copy);
                                      });
    EXPECT_GT(failures, 0);

    DCM_Object target = nullptr;
    failures = failEachAllocation(
        [&] {
            // The target is created inside the run, so that its own allocations are made to fail
            // too and each merge starts from an empty object.
            CONDITION cond = DCM_CreateObject(&target, 0);
            return cond == DCM_NORMAL ? DCM_MergeObject(&object, &target) : cond;
        },
        [&] { expectWhole(&target); },
        [&] {
            if (target != nullptr) DCM_CloseObject(&target);
        });
    EXPECT_GT(failures, 0);
    closeObject();
}

} // namespace
