// Fifty numbered named mutexes, recursive for their owner and exclusive
// across threads and across this user's processes once THR_Init has run.
#pragma once

#include "cond/condition.h"

inline constexpr CONDITION THR_NOT_INITIALIZED = 0x00030242;

inline constexpr int THR_MAX_MUTEX = 50;

// Mutex indices in use.
inline constexpr int THR_MUTEX_ACCEPT = 1;    // accept of an incoming connection
inline constexpr int THR_MUTEX_CONDITION = 6; // the condition stack
inline constexpr int THR_MUTEX_COUNTERS = 8;  // message ID and spill-file counters
inline constexpr int THR_MUTEX_MESSAGE = 10;  // command message codec; take before 6

CONDITION THR_Init(void);
CONDITION THR_Shutdown(void);
// Both return THR_NORMAL; before THR_Init they return at once and exclude nothing.
CONDITION THR_ObtainMutex(int index);
CONDITION THR_ReleaseMutex(int index);
