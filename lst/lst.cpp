/*
 * Adds nodes at either end of a list and takes them off at the head. Each change keeps head, tail
 * and count in step, so both ends are null exactly when the list is empty. Only the list header is
 * allocated here, never the items.
 */
#include <cstdlib>
#include <new>

#include "lst/lst.h"
#include "lst/lstprv.h"

// A replacement must return memory that std::free accepts, since LST_Destroy releases the header
// with it.
void* (*lst_prv::allocate)(size_t size) = [](size_t size) { return std::malloc(size); };

namespace {

LST_Node* asNode(void* item) {
    // The cast adjusts nothing, so the node must sit at the item's very start.
    return static_cast<LST_Node*>(item);
}

} // namespace

LST_List* LST_Create(void) {
    void* block = lst_prv::allocate(sizeof(LST_List));
    return block != nullptr ? new (block) LST_List{} : nullptr;
}

// A handle that is already gone has nothing left to destroy.
CONDITION LST_Destroy(LST_List** list) {
    if (list == nullptr || *list == nullptr) return LST_NORMAL;
    // Refusing leaves the handle and its links intact.
    if ((*list)->count != 0) return LST_NOT_EMPTY;
    std::free(*list);
    *list = nullptr;
    return LST_NORMAL;
}

CONDITION LST_Enqueue(LST_List** list, void* item) {
    LST_List* l = *list;
    LST_Node* node = asNode(item);
    node->next = nullptr;
    node->previous = l->tail;
    if (l->head != nullptr)
        l->tail->next = node;
    else
        l->head = node;
    l->tail = node;
    l->count++;
    return LST_NORMAL;
}

CONDITION LST_Push(LST_List** list, void* item) {
    LST_List* l = *list;
    LST_Node* node = asNode(item);
    node->next = l->head;
    node->previous = nullptr;
    if (l->tail != nullptr)
        l->head->previous = node;
    else
        l->tail = node;
    l->head = node;
    l->count++;
    return LST_NORMAL;
}

// The cursor is left alone, even when it was the node taken.
void* LST_Dequeue(LST_List** list) {
    LST_List* l = *list;
    if (lst_prv::emptyList(l)) return nullptr;
    LST_Node* taken = l->head;
    l->head = taken->next;
    if (l->head != nullptr)
        l->head->previous = nullptr;
    else
        l->tail = nullptr;
    // The old head's previous is already null, so this fully unlinks it.
    taken->next = nullptr;
    l->count--;
    return taken;
}

// After pushing A then B this returns B; after enqueuing them, A.
void* LST_Pop(LST_List** list) {
    return LST_Dequeue(list);
}

int32_t LST_Count(LST_List** list) {
    return (*list)->count;
}
void* LST_Head(LST_List** list) {
    return (*list)->head;
}
void* LST_Tail(LST_List** list) {
    return (*list)->tail;
}
void* LST_Current(LST_List** list) {
    return (*list)->current;
}
