// Readable dumps of objects on standard output.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "dcm/dcmprivate.h"

namespace {

constexpr size_t MAX_PREFIX = 127;
constexpr uint32_t MAX_TEXT = 127;

// First bytes of a binary value; missing bytes of a short value read as 0.
uint32_t firstU32(const DCM_ElementSpec& e) {
    uint32_t v = 0;
    std::memcpy(&v, e.value, std::min<uint32_t>(e.length, 4));
    return v;
}

uint16_t firstU16(const DCM_ElementSpec& e) {
    uint16_t v = 0;
    std::memcpy(&v, e.value, std::min<uint32_t>(e.length, 2));
    return v;
}

void dumpBinaryValues(const void* value, DCM_Vr vr, uint32_t count, long level) {
    long n = std::min<long>(count, level);
    if (n <= 1) return;
    if (vr != DCM_SL && vr != DCM_UL && vr != DCM_SS && vr != DCM_US) return;
    const auto* p = static_cast<const unsigned char*>(value);
    for (long i = 0; i < n; i++) {
        int v = 0;
        if (vr == DCM_SL || vr == DCM_UL) {
            int32_t x;
            std::memcpy(&x, p + 4 * i, 4);
            v = x;
        } else if (vr == DCM_SS) {
            int16_t x;
            std::memcpy(&x, p + 2 * i, 2);
            v = x;
        } else {
            uint16_t x;
            std::memcpy(&x, p + 2 * i, 2);
            v = x;
        }
        std::printf("%7d ", v);
        if ((i + 1) % 8 == 0) std::printf("\n");
    }
    std::printf("\n");
}

const char* typeText(uint32_t type) {
    switch (type) {
    case DCM_OBJECTUNKNOWN:
        return "UNKNOWN";
    case DCM_OBJECTCOMMAND:
        return "COMMAND";
    case DCM_OBJECTIMAGE:
        return "IMAGE";
    case DCM_OBJECTELEMENTLIST:
        return "ELEMENT LIST";
    default:
        return "Unknown (error)";
    }
}

void dumpValue(const DCM_ElementSpec& e, long level, const std::string& prefix, bool indented);

void dumpObject(DCM_ObjectRecord* obj, long level, const std::string& prefix, bool indented) {
    const char* p = prefix.c_str();
    std::printf("\n%sDCM Dump Elements\n", p);
    std::printf("%sObject type: %s\n", p, typeText(obj->objectType));
    std::printf("%sObject size: %ld\n", p, static_cast<long>(obj->objectSize));
    for (auto* g = static_cast<DCM_GroupItem*>(LST_Head(&obj->groups)); g != nullptr;
         g = PRV_Next(g)) {
        std::printf("%sGroup: %04x, Length: %8d\n", p, g->group, static_cast<int>(g->groupLength));
        for (auto* item = static_cast<DCM_ElementItem*>(LST_Head(&g->elements)); item != nullptr;
             item = PRV_Next(item)) {
            const DCM_ElementSpec& e = item->element;
            std::printf("%s%04x %04x %8d ", p, DCM_TAG_GROUP(e.tag), DCM_TAG_ELEMENT(e.tag),
                        static_cast<int>(e.length));
            std::printf("//%31s//", e.description);
            dumpValue(e, level, prefix, indented);
        }
    }
    std::printf("%sDCM Dump Elements Complete\n\n", p);
}

void dumpSequence(const DCM_ElementSpec& e, long level, const std::string& prefix, bool indented) {
    std::printf("SEQUENCE\n");
    std::printf("%sDCM Dump Sequence\n", prefix.c_str());
    std::string inner = (prefix + " ").substr(0, MAX_PREFIX);
    if (auto* items = static_cast<LST_List*>(e.value)) {
        for (auto* s = static_cast<DCM_SequenceItem*>(LST_Head(&items)); s != nullptr;
             s = PRV_Next(s)) {
            if (indented)
                DCM_DumpElementsIndented(&s->object, level, inner.c_str());
            else
                DCM_DumpElements(&s->object, level);
        }
    }
    std::printf("%sDCM Dump Sequence Complete\n", prefix.c_str());
}

void dumpValue(const DCM_ElementSpec& e, long level, const std::string& prefix, bool indented) {
    const PRV_VrProperties* row = PRV_Vr(e.representation);
    const PRV_VrDump form = row != nullptr ? row->dump : PRV_VrDump::other;
    if (form == PRV_VrDump::sequence) {
        dumpSequence(e, level, prefix, indented);
        return;
    }
    if (e.value == nullptr) {
        std::printf("Data on disk\n");
        return;
    }
    switch (form) {
    case PRV_VrDump::text: {
        char text[MAX_TEXT + 1];
        uint32_t n = std::min(e.length, MAX_TEXT);
        std::memcpy(text, e.value, n);
        text[n] = '\0';
        std::printf("%s\n", text);
        return;
    }
    case PRV_VrDump::u32: {
        uint32_t v = firstU32(e);
        std::printf("%8x %d\n", v, static_cast<int32_t>(v));
        if (level > 1) dumpBinaryValues(e.value, e.representation, e.length / 4, level);
        return;
    }
    case PRV_VrDump::s16:
    case PRV_VrDump::u16: {
        uint16_t raw = firstU16(e);
        int v = form == PRV_VrDump::s16 ? static_cast<int16_t>(raw) : raw;
        std::printf("%4x %d\n", static_cast<unsigned>(v), v);
        if (level > 1) dumpBinaryValues(e.value, e.representation, e.length / 2, level);
        return;
    }
    case PRV_VrDump::unimplemented:
        std::printf("Unimplemented\n");
        return;
    default:
        std::printf("Some unimplemented logic if here\n");
        return;
    }
}

} // namespace

CONDITION DCM_DumpElements(DCM_Object* object, long level) {
    CONDITION cond = PRV_ValidateObject(object, "DCM_DumpElements");
    if (cond != DCM_NORMAL) return cond;
    dumpObject(*object, level, "", false);
    return DCM_NORMAL;
}

CONDITION DCM_DumpElementsIndented(DCM_Object* object, long level, const char* prefix) {
    CONDITION cond = PRV_ValidateObject(object, "DCM_DumpElements");
    if (cond != DCM_NORMAL) return cond;
    std::string p = prefix != nullptr ? std::string(prefix).substr(0, MAX_PREFIX) : "";
    dumpObject(*object, level, p, true);
    return DCM_NORMAL;
}
