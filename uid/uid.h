// Names of well-known UIDs, and generation of new UIDs from the site file
// named by the UIDFILE environment variable.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cond/condition.h"

enum UID_Type : int32_t {
    UID_TYPE_APPLICATION_CONTEXT = 0,
    UID_TYPE_IMPLEMENTATION = 1,
    UID_TYPE_SOP_CLASS = 2,
    UID_TYPE_META_SOP_CLASS = 3,
    UID_TYPE_TRANSFER_SYNTAX = 4,
    UID_TYPE_SOP_INSTANCE = 5,
};

struct UID_Description {
    UID_Type type;
    char uid[65];
    char description[64];
    char originator[35];
};

// Kinds of generated UID; the kind is also a component of the UID.
enum UID_KIND : int {
    UID_KIND_PATIENT = 2,
    UID_KIND_VISIT = 3,
    UID_KIND_STUDY = 4,
    UID_KIND_SERIES = 5,
    UID_KIND_IMAGE = 6,
    UID_KIND_RESULTS = 7,
    UID_KIND_INTERPRETATION = 8,
    UID_KIND_PRINTER = 9,
    UID_KIND_DEVICE = 10,
    UID_KIND_STUDYCOMPONENT = 11,
    UID_KIND_STORAGECOMMITTRANSACTION = 12,
};

// Enough for a 64-character root and four signed 32-bit numbers.
inline constexpr size_t UID_NEW_UID_SIZE = 128;

inline constexpr CONDITION UID_NO_UIDFILE = 0x00020122;
inline constexpr CONDITION UID_GENERATION_FAILED = 0x00030122;
inline constexpr CONDITION UID_FILE_OPEN_FAILED = 0x00050122;
inline constexpr CONDITION UID_FILE_CREATE_FAILED = 0x00060122;
inline constexpr CONDITION UID_ILLEGAL_ROOT = 0x00070122;
inline constexpr CONDITION UID_ILLEGAL_NUMERIC = 0x00080122;
inline constexpr CONDITION UID_NO_DEVICE = 0x00090122;
inline constexpr CONDITION UID_NO_ROOT = 0x000A0122;
inline constexpr CONDITION UID_NOT_FOUND = 0x000B0122;

// UID_NORMAL with the dictionary row; UID_NOT_FOUND (pushed) otherwise.
CONDITION UID_Lookup(const char* uid, UID_Description* description);
void UID_EnumerateDictionary(void (*visit)(const UID_Description* row, void* context),
                             void* context);
// uid must hold UID_NEW_UID_SIZE bytes.
CONDITION UID_NewUID(int kind, char* uid);
CONDITION UID_NewNumber(int kind, int32_t* number);
const char* UID_Message(CONDITION cond);
