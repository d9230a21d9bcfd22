/*
 * Moves and reads a list's current position. Stepping past the tail leaves it null. Both step
 * functions then return null until a call such as LST_SetCurrent places it again.
 */
#include "lst/lst.h"
#include "lst/lstprv.h"

void* LST_Next(LST_List** list) {
    LST_List* l = *list;
    if (lst_prv::emptyList(l) || l->current == nullptr) return nullptr;
    l->current = l->current->next;
    return l->current;
}

// At the head there is nothing before; the head stays current.
void* LST_Previous(LST_List** list) {
    LST_List* l = *list;
    if (lst_prv::emptyList(l) || l->current == nullptr) return nullptr;
    if (l->current->previous == nullptr) return nullptr;
    l->current = l->current->previous;
    return l->current;
}

void* LST_SetCurrent(LST_List** list, void* item) {
    LST_List* l = *list;
    LST_Node* node = static_cast<LST_Node*>(item);
    if (l->head == nullptr || node == nullptr) return nullptr;
    const bool accepted = (node->previous == nullptr && node == l->head) ||
                          (node->next == nullptr && node == l->tail) ||
                          (node->previous != nullptr && node->previous->next == node);
    if (!accepted) return nullptr;
    l->current = node;
    return node;
}

// Positions count from 1: index 3 takes two LST_Next steps from the head, and 1 or less stays
// there. An index past the tail returns null and leaves current null.
void* LST_SeekIndex(LST_List** list, int index) {
    LST_List* l = *list;
    if (l->head == nullptr) return nullptr;
    l->current = l->head;
    for (int i = 1; i < index && l->current != nullptr; i++)
        LST_Next(list);
    return l->current;
}
