// Intrusive doubly linked list with a cursor. Every item begins with an
// LST_Node; the list links items in place and never allocates or frees them.
#pragma once

#include <cstdint>

#include "cond/condition.h"

struct LST_Node {
    LST_Node* next;
    LST_Node* previous;
};

struct LST_List {
    LST_Node* head;
    LST_Node* tail;
    LST_Node* current;
    int32_t count;
};

inline constexpr CONDITION LST_NOT_EMPTY = 0x00030042;
inline constexpr CONDITION LST_BAD_DIRECTION = 0x00050042;
inline constexpr CONDITION LST_NO_CURRENT = 0x00070042;

inline constexpr int LST_BEFORE = 0;
inline constexpr int LST_AFTER = -1;

// Items go in and come out as void*: a pointer to a record whose first
// member is an LST_Node. Every operation takes the address of the handle.
LST_List* LST_Create(void);
CONDITION LST_Destroy(LST_List** list);
CONDITION LST_Enqueue(LST_List** list, void* node);
CONDITION LST_Push(LST_List** list, void* node);
void* LST_Dequeue(LST_List** list);
void* LST_Pop(LST_List** list);
int32_t LST_Count(LST_List** list);
void* LST_Head(LST_List** list);
void* LST_Tail(LST_List** list);
void* LST_Current(LST_List** list);
void* LST_Next(LST_List** list);
void* LST_Previous(LST_List** list);
void* LST_SetCurrent(LST_List** list, void* node);
void* LST_SeekIndex(LST_List** list, int index);
CONDITION LST_Insert(LST_List** list, void* node, int direction);
void* LST_Remove(LST_List** list, int direction);
// Stable; compare(a, b) < 0 when item a belongs before item b.
CONDITION LST_Sort(LST_List** list, int (*compare)(const void* a, const void* b));
