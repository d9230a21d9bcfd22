/*
 * Inserts, removes and sorts nodes of a doubly linked list whose links lie in the items
 * themselves, working at the current node. Insertion makes the new node current; removal moves
 * current to the neighbour on the requested side. Sorting drains the list into a local one and
 * copies the finished list head back. Nodes are neither allocated nor freed here.
 */
#include "lst/lst.h"

namespace {

bool validDirection(int direction) {
    return direction == LST_BEFORE || direction == LST_AFTER;
}

void linkNode(LST_List* l, LST_Node* node, int direction) {
    LST_Node* cur = l->current;
    // In a one-node list current is both head and tail; the direction then picks between this
    // branch and the next.
    if (cur == l->head && direction == LST_BEFORE) {
        node->next = cur;
        cur->previous = node;
        node->previous = nullptr;
        l->head = node;
    } else if (cur == l->tail && direction == LST_AFTER) {
        node->next = nullptr;
        node->previous = l->tail;
        cur->next = node;
        l->tail = node;
    } else if (direction == LST_AFTER) {
        // The neighbour's back link is set while cur->next still names it; assigning cur->next
        // first would lose the neighbour.
        cur->next->previous = node;
        node->next = cur->next;
        node->previous = cur;
        cur->next = node;
    } else {
        cur->previous->next = node;
        node->previous = cur->previous;
        node->next = cur;
        cur->previous = node;
    }
}

// Unlinks the current node and returns the node that becomes current.
LST_Node* unlinkCurrent(LST_List* l, int direction) {
    LST_Node* cur = l->current;
    if (cur == l->head) {
        l->head = cur->next;
        if (l->head != nullptr)
            l->head->previous = nullptr;
        else
            l->tail = nullptr;
        // Nothing lies before the head, so LST_BEFORE leaves no current node, and LST_Insert
        // refuses until one is set.
        return direction == LST_BEFORE ? nullptr : l->head;
    }
    if (cur == l->tail) {
        l->tail = cur->previous;
        l->tail->next = nullptr;
        return direction == LST_BEFORE ? l->tail : nullptr;
    }
    cur->previous->next = cur->next;
    cur->next->previous = cur->previous;
    return direction == LST_BEFORE ? cur->previous : cur->next;
}

} // namespace

CONDITION LST_Insert(LST_List** list, void* item, int direction) {
    if (!validDirection(direction)) return LST_BAD_DIRECTION;
    LST_List* l = *list;
    LST_Node* node = static_cast<LST_Node*>(item);
    if (l->head == nullptr) {
        node->next = nullptr;
        node->previous = nullptr;
        l->head = l->tail = node;
        l->count = 0;
    } else if (l->current == nullptr) {
        return LST_NO_CURRENT;
    } else {
        linkNode(l, node, direction);
    }
    l->count++;
    l->current = node;
    return LST_NORMAL;
}

void* LST_Remove(LST_List** list, int direction) {
    if (!validDirection(direction)) return nullptr;
    LST_List* l = *list;
    if (l->current == nullptr) return nullptr;
    if (l->head == nullptr) {
        l->tail = l->current = nullptr;
        l->count = 0;
        return nullptr;
    }
    LST_Node* removed = l->current;
    l->current = unlinkCurrent(l, direction);
    l->count--;
    removed->next = nullptr;
    removed->previous = nullptr;
    return removed;
}

// Stable insertion sort that relinks the nodes in place.
CONDITION LST_Sort(LST_List** list, int (*compare)(const void*, const void*)) {
    if ((*list)->head == nullptr) return LST_NORMAL;
    LST_List work{};
    LST_List* workList = &work;
    while (void* item = LST_Dequeue(list)) {
        void* n = LST_Head(&workList);
        if (n != nullptr) LST_SetCurrent(&workList, n);
        // Going on past equal items keeps their arrival order: sorting 2a, 1, 2b, the 2b passes 1
        // and 2a and lands last.
        while (n != nullptr && compare(item, n) >= 0)
            n = LST_Next(&workList);
        // Past the tail current is null and LST_Insert would refuse, so the largest item so far is
        // enqueued instead.
        if (n != nullptr)
            LST_Insert(&workList, item, LST_BEFORE);
        else
            LST_Enqueue(&workList, item);
    }
    **list = work;
    return LST_NORMAL;
}
