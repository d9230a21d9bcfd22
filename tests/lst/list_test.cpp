/*
 * Runs the LST functions on short lists whose items carry one-character names, so that an expected
 * order can be written as a string such as "anbc". The fixture's build() links its own items into
 * a list, a test moves the cursor or edits the list, and order() turns the links back into a
 * string while checking them. The list links nodes in place and does not own them. Items local to
 * a test therefore have to leave the list before they go out of scope, as teardown walks whatever
 * is still linked.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lst/lst.h"
#include "lst/lstprv.h"

namespace {

// node must stay the first member: the list hands back node addresses, and name() casts them
// straight to Item.
struct Item {
    LST_Node node;
    std::string name;
    int key;
};

// A list of items named by the characters of names; keys follow the digits.
class ListFixture : public ::testing::Test {
  protected:
    // The old list is emptied before items is cleared, since its nodes live in that vector. For a
    // letter the key is a mere by-product ('a' gives 49); the sort test sets its own keys.
    void build(const std::string& names) {
        release();
        items.clear();
        items.reserve(names.size());
        for (char c : names)
            items.push_back(Item{{}, std::string(1, c), c - '0'});
        list = LST_Create();
        ASSERT_NE(list, nullptr);
        // Nodes are linked by address, so this waits until items has stopped growing; a later
        // reallocation would leave the list pointing at freed memory.
        for (Item& it : items)
            LST_Enqueue(&list, &it);
    }
    void TearDown() override { release(); }
    // LST_Destroy refuses a list that still has nodes, hence the dequeuing first. It also sets
    // list to null, which lets a later call return at once.
    void release() {
        if (list == nullptr) return;
        while (LST_Dequeue(&list) != nullptr) {
        }
        EXPECT_EQ(LST_Destroy(&list), LST_NORMAL);
    }

    // Names head to tail; also checks every back link and the count.
    std::string order() {
        std::string out;
        const LST_Node* prev = nullptr;
        int n = 0;
        for (LST_Node* p = list->head; p != nullptr; prev = p, p = p->next, n++) {
            EXPECT_EQ(p->previous, prev) << "bad back link at " << name(p);
            out += name(p);
        }
        // prev trails p by one node and so ends on the last one, or on null for an empty list,
        // whose tail must then be null as well.
        EXPECT_EQ(list->tail, prev);
        EXPECT_EQ(list->count, n);
        return out;
    }
    static std::string name(const void* p) {
        // "-" stands for no node, which lets the tables below state a null result as text.
        return p == nullptr ? "-" : static_cast<const Item*>(p)->name;
    }
    Item* at(int i) { return &items[static_cast<size_t>(i)]; }

    std::vector<Item> items;
    LST_List* list = nullptr;
};

using ListCursor = ListFixture;
using ListEdit = ListFixture;
using ListSort = ListFixture;

TEST_F(ListCursor, IterationIdiomVisitsEveryItemInOrder) {
    build("abc");
    std::string seen;
    // For an empty list LST_Head gives null, LST_SetCurrent passes null on, and the body never
    // runs.
    for (void* p = LST_SetCurrent(&list, LST_Head(&list)); p != nullptr; p = LST_Next(&list))
        seen += name(p);
    EXPECT_EQ(seen, "abc");
    EXPECT_EQ(LST_Current(&list), nullptr);
    EXPECT_EQ(LST_Next(&list), nullptr); // past the tail stays past
}

TEST_F(ListCursor, PreviousAtHeadKeepsHeadCurrent) {
    build("ab");
    LST_SetCurrent(&list, at(1));
    EXPECT_EQ(LST_Previous(&list), at(0));
    // Not the mirror image of LST_Next: stepping back from the head returns null but leaves the
    // cursor where it was, while stepping past the tail clears it.
    EXPECT_EQ(LST_Previous(&list), nullptr);
    EXPECT_EQ(LST_Current(&list), at(0));
}

TEST_F(ListCursor, SetCurrentAcceptsListedNodesOnly) {
    build("abc");
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(LST_SetCurrent(&list, at(i)), at(i));
    Item loose{{nullptr, nullptr}, "x", 0};
    EXPECT_EQ(LST_SetCurrent(&list, &loose), nullptr);
    EXPECT_EQ(LST_SetCurrent(&list, nullptr), nullptr);
    // Both refused calls leave the cursor on the last node the loop had set.
    EXPECT_EQ(LST_Current(&list), at(2));
}

TEST_F(ListCursor, SeekIndex) {
    // Positions count from 1. Anything lower is taken as the first item, and a position beyond the
    // count returns null and clears the cursor too.
    const struct {
        int index;
        const char* expect;
    } cases[] = {{-1, "a"}, {0, "a"}, {1, "a"}, {2, "b"}, {3, "-"}, {9, "-"}};
    build("ab");
    for (const auto& tc : cases) {
        EXPECT_EQ(name(LST_SeekIndex(&list, tc.index)), tc.expect) << tc.index;
        EXPECT_EQ(name(LST_Current(&list)), tc.expect) << tc.index;
    }
}

TEST_F(ListCursor, DequeueLeavesCursorOnTakenNode) {
    build("abc");
    LST_SetCurrent(&list, at(0));
    EXPECT_EQ(LST_Dequeue(&list), at(0));
    EXPECT_EQ(at(0)->node.next, nullptr);
    // Dequeuing does not move the cursor, so it may rest on a node that is no longer in the list.
    EXPECT_EQ(LST_Current(&list), at(0));
    EXPECT_EQ(order(), "bc");
    // LST_Pop takes from the head like LST_Dequeue: with a gone it yields b, and c is left as both
    // head and tail.
    EXPECT_EQ(LST_Pop(&list), at(1));
    EXPECT_EQ(LST_Head(&list), at(2));
    EXPECT_EQ(LST_Tail(&list), at(2));
}

TEST_F(ListEdit, PushPutsBeforeHead) {
    build("");
    Item a{{}, "a", 0}, b{{}, "b", 0};
    LST_Push(&list, &a);
    LST_Push(&list, &b);
    EXPECT_EQ(order(), "ba");
    // a and b are locals, gone by the time TearDown runs, so they must be unlinked here.
    LST_Dequeue(&list);
    LST_Dequeue(&list);
    EXPECT_EQ(LST_Dequeue(&list), nullptr);
    EXPECT_EQ(LST_Count(&list), 0);
}

TEST_F(ListEdit, InsertIntoEmptyListMakesOneCurrentNode) {
    Item stale{{}, "s", 0};
    for (int direction : {LST_BEFORE, LST_AFTER})
        for (bool withStaleCursor : {false, true}) {
            build("");
            // Set by hand because LST_SetCurrent refuses a node that is not listed.
            if (withStaleCursor) list->current = &stale.node;
            // Both links start out pointing at a foreign node. LST_Insert has to overwrite them,
            // or order() would run on into stale.
            Item n{{&stale.node, &stale.node}, "n", 0};
            EXPECT_EQ(LST_Insert(&list, &n, direction), LST_NORMAL);
            EXPECT_EQ(order(), "n");
            EXPECT_EQ(LST_Current(&list), &n);
            LST_Dequeue(&list);
        }
}

TEST_F(ListEdit, InsertRelativeToCurrent) {
    // In front of b and behind a are the same place, so {1, LST_BEFORE} and {0, LST_AFTER} both
    // give "anbc". The new node becomes current either way.
    const struct {
        int current;
        int direction;
        const char* expect;
    } cases[] = {{0, LST_BEFORE, "nabc"}, {0, LST_AFTER, "anbc"},  {1, LST_BEFORE, "anbc"},
                 {1, LST_AFTER, "abnc"},  {2, LST_BEFORE, "abnc"}, {2, LST_AFTER, "abcn"}};
    for (const auto& tc : cases) {
        build("abc");
        Item n{{}, "n", 0};
        LST_SetCurrent(&list, at(tc.current));
        EXPECT_EQ(LST_Insert(&list, &n, tc.direction), LST_NORMAL);
        EXPECT_EQ(order(), tc.expect) << tc.current << "/" << tc.direction;
        EXPECT_EQ(LST_Current(&list), &n);
        LST_SetCurrent(&list, LST_Head(&list));
        // n ends with this round, so the list is emptied before the next build() would walk it.
        while (LST_Dequeue(&list) != nullptr) {
        }
    }
}

TEST_F(ListEdit, InsertRefusals) {
    build("ab");
    Item n{{}, "n", 0};
    LST_SetCurrent(&list, at(0));
    EXPECT_EQ(LST_Insert(&list, &n, 1), LST_BAD_DIRECTION);
    EXPECT_EQ(order(), "ab");
    EXPECT_EQ(LST_Current(&list), at(0));
    // LST_SetCurrent(&list, nullptr) would keep the old cursor, so it is cleared directly. Without
    // a cursor a list that has nodes refuses the insert, whereas an empty one accepts it.
    list->current = nullptr;
    EXPECT_EQ(LST_Insert(&list, &n, LST_AFTER), LST_NO_CURRENT);
    EXPECT_EQ(order(), "ab");
}

TEST_F(ListEdit, RemoveChoosesNeighbourByDirection) {
    // The cursor moves to the neighbour on the side given by direction, or to none if there is no
    // such neighbour: removing a from "abc" leaves b current with LST_AFTER but nothing with
    // LST_BEFORE.
    const struct {
        const char* names;
        int current;
        int direction;
        const char* expect;
        const char* nowCurrent;
    } cases[] = {
        {"a", 0, LST_AFTER, "", "-"},      {"a", 0, LST_BEFORE, "", "-"},
        {"abc", 0, LST_BEFORE, "bc", "-"}, {"abc", 0, LST_AFTER, "bc", "b"},
        {"abc", 1, LST_BEFORE, "ac", "a"}, {"abc", 1, LST_AFTER, "ac", "c"},
        {"abc", 2, LST_BEFORE, "ab", "b"}, {"abc", 2, LST_AFTER, "ab", "-"},
    };
    for (const auto& tc : cases) {
        build(tc.names);
        LST_SetCurrent(&list, at(tc.current));
        Item* removed = static_cast<Item*>(LST_Remove(&list, tc.direction));
        EXPECT_EQ(removed, at(tc.current));
        EXPECT_EQ(removed->node.next, nullptr);
        EXPECT_EQ(removed->node.previous, nullptr);
        EXPECT_EQ(order(), tc.expect) << tc.names << " " << tc.current << "/" << tc.direction;
        EXPECT_EQ(name(LST_Current(&list)), tc.nowCurrent) << tc.names << " " << tc.current;
        while (LST_Dequeue(&list) != nullptr) {
        }
    }
}

TEST_F(ListEdit, RemoveRefusals) {
    build("ab");
    LST_SetCurrent(&list, at(0));
    EXPECT_EQ(LST_Remove(&list, 7), nullptr);
    list->current = nullptr;
    EXPECT_EQ(LST_Remove(&list, LST_AFTER), nullptr);
    EXPECT_EQ(order(), "ab");
}

TEST_F(ListEdit, DestroyRefusesNonEmptyList) {
    build("a");
    // Kept to show that a refused destroy leaves the caller's pointer alone; a successful one sets
    // it to null.
    LST_List* handle = list;
    EXPECT_EQ(LST_Destroy(&list), LST_NOT_EMPTY);
    EXPECT_EQ(list, handle);
    LST_Dequeue(&list);
    EXPECT_EQ(LST_Destroy(&list), LST_NORMAL);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(LST_Destroy(&list), LST_NORMAL); // twice is harmless
}

TEST_F(ListEdit, CreateGivesNullWhenMemoryIsExhausted) {
    void* (*normal)(size_t) = lst_prv::allocate;
    lst_prv::allocate = [](size_t) -> void* { return nullptr; };
    EXPECT_EQ(LST_Create(), nullptr);
    // The allocator is shared by the whole program; left replaced, it would make LST_Create fail
    // in the tests that follow.
    lst_prv::allocate = normal;
}

// Digits are keys; a letter is another item whose key is its place in the
// alphabet (a = 1), so "a" and "1" compare equal.
int keyOf(char c) {
    return c >= 'a' ? c - 'a' + 1 : c - '0';
}

TEST_F(ListSort, StableAndCursorAfterwards) {
    // The expected cursor follows from inserting the items one by one. In "312a", 1 and 2 each go
    // in front of 3, then a (key 1) goes behind its equal 1 but in front of 2, giving "1a23" with
    // a current. In "123" the last item is simply appended, so there is no cursor.
    const struct {
        const char* names;
        const char* expect;
        const char* nowCurrent; // last item if it went in front of another, else none
    } cases[] = {
        {"", "", "-"},         {"1", "1", "-"},   {"123", "123", "-"},   {"321", "123", "1"},
        {"312a", "1a23", "a"}, {"a1", "a1", "-"}, {"213b", "12b3", "b"}, {"1a1a", "1a1a", "-"},
    };
    for (const auto& tc : cases) {
        build(tc.names);
        // Replaces the keys from build(), under which a letter would not equal its digit.
        for (Item& it : items)
            it.key = keyOf(it.name[0]);
        EXPECT_EQ(LST_Sort(&list,
                           [](const void* a, const void* b) {
                               return static_cast<const Item*>(a)->key -
                                      static_cast<const Item*>(b)->key;
                           }),
                  LST_NORMAL);
        EXPECT_EQ(order(), tc.expect) << tc.names;
        EXPECT_EQ(name(LST_Current(&list)), tc.nowCurrent) << tc.names;
        while (LST_Dequeue(&list) != nullptr) {
        }
    }
}

} // namespace
