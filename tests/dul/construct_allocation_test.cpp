// Every allocation of the builders, the parser, the conversions and
// DUL_MakePresentationCtx made to fail in turn: each failure is reported
// with the routine's own text and nothing leaks (the sanitizer build checks).
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dul/dulstructures.h"

namespace {

// Number of allocations that may succeed in the current run. Both counters are at file level
// because the DULPRV_calloc hook takes a plain function, which cannot carry state of its own.
int allowed = 0;
// Attempts made in the current run, refused ones included.
int calls = 0;

// With allowed at 2, the first two calls succeed and the third and all later ones return null, so
// a routine that carries on after a failure gets no memory either.
void* failingCalloc(size_t count, size_t size) {
    if (calls++ >= allowed) return nullptr;
    return std::calloc(count, size);
}

// The routine named by the malloc failure text on the stack, or "".
std::string mallocRoutine() {
    // Static so that the lambda can use it without a capture, which keeps it convertible to a
    // plain function pointer.
    static std::string found;
    found.clear();
    COND_ExtractConditions([](CONDITION cond, const char* text) {
        // Returning 1 moves on to the next condition on the stack, 0 ends the search.
        if (cond != DUL_MALLOC_FAILED) return 1;
        std::string t = text; // "Routine %s failed to malloc %d bytes"
        // "Routine " has 8 characters. In "Routine parseAssociate failed to malloc ..." the search
        // finds position 22, and 22 - 8 = 14 is the length of the name.
        found = t.substr(8, t.find(" failed to malloc") - 8);
        return 0;
    });
    return found;
}

DUL_PresentationContext* makeContext(uint8_t id, int proposed, int accepted) {
    DUL_PresentationContext* ctx = nullptr;
    DUL_MakePresentationCtx(&ctx, proposed, accepted, id, 0, "1.2.840.10008.1.1",
                            "1.2.840.10008.1.2", "1.2.840.10008.1.2", "1.2.840.10008.1.2.1",
                            nullptr);
    return ctx;
}

std::vector<unsigned char> streamed(const DUL_AssociationParameters& params, uint8_t type) {
    PRV_AssociatePDU pdu{};
    EXPECT_EQ(constructAssociatePDU(&params, type, &pdu), DUL_NORMAL);
    // The length field leaves out the 6-byte PDU header, which the stream does contain.
    std::vector<unsigned char> out(pdu.length + 6);
    size_t written = 0;
    EXPECT_EQ(streamAssociatePDU(&pdu, out.data(), out.size(), &written), DUL_NORMAL);
    destroyAssociatePDU(&pdu);
    return out;
}

class Allocation : public ::testing::Test {
  protected:
    void SetUp() override {
        DUL_InitParameters(&params);
        params.requestedContexts = LST_Create();
        params.acceptedContexts = LST_Create();
        std::strcpy(params.acceptorClassUID, "1.2.4");
        // Context 1 has a non-default role and context 3 the default one, so the request covers
        // both; the role builder is among the routines expected by the Builders test.
        LST_Enqueue(&params.requestedContexts, makeContext(1, DUL_ROLE_SCP, 0));
        LST_Enqueue(&params.requestedContexts, makeContext(3, DUL_ROLE_DEFAULT, 0));
        LST_Enqueue(&params.acceptedContexts, makeContext(1, 0, DUL_ROLE_SCU));
        // Needs both context lists complete and runs while the normal allocator is still in place.
        // The parser tests reuse these bytes.
        request = streamed(params, DUL_TYPEASSOCIATERQ);
        answer = streamed(params, DUL_TYPEASSOCIATEAC);
    }
    void TearDown() override {
        // Restored before the cleanup, so that nothing after a test can meet the failing
        // allocator.
        DULPRV_calloc = [](size_t count, size_t size) { return std::calloc(count, size); };
        DUL_FreeParameterLists(&params);
        COND_PopCondition(1);
    }

    // Runs the path with 0, 1, 2, ... allocations allowed until it succeeds;
    // returns the routines named by the failures.
    std::set<std::string> failEachAllocation(const std::function<CONDITION()>& run,
                                             const std::function<void()>& cleanup) {
        std::set<std::string> routines;
        DULPRV_calloc = failingCalloc;
        // A path with 5 allocations fails for allowed 0 to 4 and passes at 5, where calls is 5 and
        // no longer greater than allowed. The limit of 100 bounds the loop for a path that does
        // not get there.
        for (allowed = 0; allowed < 100; ++allowed) {
            calls = 0;
            // Drops the texts of the previous round, which mallocRoutine would otherwise find
            // again.
            COND_PopCondition(1);
            CONDITION cond = run();
            // Evaluated, like the routine name, before cleanup, which may change the counter or
            // the stack. Cleanup then runs after success and failure alike and has to cope with
            // half-built data.
            bool failed = calls > allowed;
            std::string routine = mallocRoutine();
            cleanup();
            if (!failed) {
                EXPECT_EQ(cond, DUL_NORMAL) << allowed;
                break;
            }
            EXPECT_NE(cond, DUL_NORMAL) << allowed;
            EXPECT_NE(routine, "") << allowed;
            // Several failing allocations in one routine leave a single entry.
            routines.insert(routine);
        }
        DULPRV_calloc = [](size_t count, size_t size) { return std::calloc(count, size); };
        return routines;
    }

    // The result is a view, so the vector has to outlive it.
    std::span<const std::byte> bytes(const std::vector<unsigned char>& b) {
        return std::as_bytes(std::span(b));
    }

    DUL_AssociationParameters params{};
    std::vector<unsigned char> request, answer;
    // Shared by the run and cleanup lambdas: cleanup must leave it fit for the next round.
    PRV_AssociatePDU pdu{};
};

TEST_F(Allocation, Builders) {
    auto routines = failEachAllocation(
        [&] { return constructAssociatePDU(&params, DUL_TYPEASSOCIATERQ, &pdu); },
        [&] { destroyAssociatePDU(&pdu); });
    EXPECT_EQ(routines,
              (std::set<std::string>{"constructAssociatePDU", "constructPresentationContext",
                                     "constructSCUSCPRoles"}));
}

TEST_F(Allocation, AcceptorParseAndConversion) {
    DUL_AssociationParameters received;
    DUL_InitParameters(&received);
    auto routines = failEachAllocation(
        [&] {
            // The span includes the header, while the length argument excludes its 6 bytes.
            CONDITION cond = parseAssociate(bytes(request), uint32_t(request.size() - 6), &pdu);
            // A failed parse ends the run here, so the conversion gets completely parsed data.
            if (cond != DUL_NORMAL) return cond;
            return DULPRV_convertAssociateRQ(&pdu, &received, nullptr,
                                             "AE_6_ExamineAssociateRequest");
        },
        [&] {
            destroyAssociatePDU(&pdu);
            DUL_FreeParameterLists(&received);
        });
    EXPECT_EQ(routines,
              (std::set<std::string>{"parseAssociate", "parsePresentationContext", "parseUserInfo",
                                     "translatePresentationContextList"}));
}

TEST_F(Allocation, RequestorConversion) {
    auto routines = failEachAllocation(
        [&] {
            CONDITION cond = parseAssociate(bytes(answer), uint32_t(answer.size() - 6), &pdu);
            if (cond != DUL_NORMAL) return cond;
            // Converts into the params that hold the requested contexts; TearDown frees their
            // lists.
            return DULPRV_convertAssociateAC(&pdu, &params, nullptr);
        },
        [&] { destroyAssociatePDU(&pdu); });
    // Asks for this one name because failures inside parseAssociate add others to the set.
    EXPECT_TRUE(routines.count("AE_3_AssociateConfirmationAccept"));
}

TEST_F(Allocation, MakePresentationContext) {
    DUL_PresentationContext* ctx = nullptr;
    auto routines = failEachAllocation(
        [&] {
            return DUL_MakePresentationCtx(&ctx, 0, 0, 1, 0, "1.2.840.10008.1.1", "",
                                           "1.2.840.10008.1.2", "1.2.840.10008.1.2.1", nullptr);
        },
        [&] {
            // A failed call can leave no context to free. Otherwise it goes into a one-element
            // list, the form freePresentationContextList takes, and ctx is reset for the next
            // round.
            if (ctx == nullptr) return;
            LST_List* list = LST_Create();
            LST_Enqueue(&list, ctx);
            freePresentationContextList(&list);
            ctx = nullptr;
        });
    EXPECT_EQ(routines, std::set<std::string>{"DUL_MakePresentationCtx"});
}

} // namespace
