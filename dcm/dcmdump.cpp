// Readable dumps of objects on standard output.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "dcm/dcmprivate.h"
#include "dcm/dumptext.h"

namespace {

// Prints an object's groups and elements as text, descending into sequences. Control alternates
// between dumpObject, which writes a header and a line per element, and dumpValue, which picks the
// output form from the VR's property row. Sequences go to dumpSequence, which calls dumpObject
// again for each item that validates. The level is passed down unchanged and limits how many
// numbers of a multi-valued binary element are listed. Both entry points validate the object first
// and use one DCM_DumpText on standard output for the whole recursion.
constexpr size_t MAX_PREFIX = 127;
constexpr uint32_t MAX_TEXT = 127;

// First bytes of a binary value; missing bytes of a short value read as 0.
uint32_t firstU32(const DCM_ElementSpec& e) {
    uint32_t v = 0;
    // Copies at most four bytes, so a 2-byte value fills only the first two bytes of v and nothing
    // past the value is read.
    std::memcpy(&v, e.value, std::min<uint32_t>(e.length, 4));
    return v;
}

uint16_t firstU16(const DCM_ElementSpec& e) {
    uint16_t v = 0;
    std::memcpy(&v, e.value, std::min<uint32_t>(e.length, 2));
    return v;
}

void dumpBinaryValues(DCM_DumpText& out, const void* value, DCM_Vr vr, uint32_t count, long level) {
    // With 12 values, a level of 5 lists five and a level of 100 lists all 12. A level of 1 or
    // less lists nothing here; dumpValue has already printed the first value.
    long n = std::min<long>(count, level);
    if (n <= 1) return;
    if (vr != DCM_SL && vr != DCM_UL && vr != DCM_SS && vr != DCM_US) return;
    const auto* p = static_cast<const unsigned char*>(value);
    for (long i = 0; i < n; i++) {
        int v = 0;
        if (vr == DCM_SL || vr == DCM_UL) {
            int32_t x;
            // memcpy reads the number without needing the value to be aligned. Unsigned 32-bit
            // values pass through an int as well, so one above 0x7FFFFFFF is listed as negative.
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
        out.dec(v, 7); // "%7d "
        out.put(' ');
        if ((i + 1) % 8 == 0) out.put('\n');
    }
    out.put('\n');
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

void dumpValue(DCM_DumpText& out, const DCM_ElementSpec& e, long level, const std::string& prefix,
               bool indented);

void dumpObject(DCM_DumpText& out, DCM_ObjectRecord* obj, long level, const std::string& prefix,
                bool indented) {
    out.text("\n");
    out.text(prefix);
    out.text("DCM Dump Elements\n");
    out.text(prefix);
    out.text("Object type: ");
    out.text(typeText(obj->objectType));
    out.put('\n');
    out.text(prefix);
    out.text("Object size: ");
    out.dec(obj->objectSize); // "%ld"
    out.put('\n');
    for (auto* g = static_cast<DCM_GroupItem*>(LST_Head(&obj->groups)); g != nullptr;
         g = PRV_Next(g)) {
        // "%sGroup: %04x, Length: %8d\n"
        out.text(prefix);
        out.text("Group: ");
        out.hex(g->group, 4, true);
        out.text(", Length: ");
        out.dec(static_cast<int>(g->groupLength), 8);
        out.put('\n');
        for (auto* item = static_cast<DCM_ElementItem*>(LST_Head(&g->elements)); item != nullptr;
             item = PRV_Next(item)) {
            const DCM_ElementSpec& e = item->element;
            // "%s%04x %04x %8d " then "//%31s//"
            out.text(prefix);
            out.hex(DCM_TAG_GROUP(e.tag), 4, true);
            out.put(' ');
            out.hex(DCM_TAG_ELEMENT(e.tag), 4, true);
            out.put(' ');
            out.dec(static_cast<int>(e.length), 8);
            out.text(" //");
            out.right(e.description, strnlen(e.description, sizeof e.description), 31);
            out.text("//");
            dumpValue(out, e, level, prefix, indented);
        }
    }
    out.text(prefix);
    out.text("DCM Dump Elements Complete\n\n");
}

void dumpSequence(DCM_DumpText& out, const DCM_ElementSpec& e, long level,
                  const std::string& prefix, bool indented) {
    out.text("SEQUENCE\n");
    out.text(prefix);
    out.text("DCM Dump Sequence\n");
    // Only the indented form adds a blank per nesting depth, and the cut at MAX_PREFIX stops the
    // growth in very deep nesting. The plain form hands on an empty prefix.
    std::string inner = indented ? (prefix + " ").substr(0, MAX_PREFIX) : std::string();
    // A sequence without an item list prints just its heading and closing lines.
    if (auto* items = static_cast<LST_List*>(e.value)) {
        for (auto* s = static_cast<DCM_SequenceItem*>(LST_Head(&items)); s != nullptr;
             s = PRV_Next(s)) {
            // An item is dumped as a whole object, its handle checked as one.
            if (PRV_ValidateObject(&s->object, "DCM_DumpElements") != DCM_NORMAL) continue;
            dumpObject(out, s->object, level, inner, indented);
        }
    }
    out.text(prefix);
    out.text("DCM Dump Sequence Complete\n");
}

void dumpValue(DCM_DumpText& out, const DCM_ElementSpec& e, long level, const std::string& prefix,
               bool indented) {
    const PRV_VrProperties* row = PRV_Vr(e.representation);
    const PRV_VrDump form = row != nullptr ? row->dump : PRV_VrDump::other;
    // Tested before the null check below: a sequence without items has a null value too and would
    // otherwise be reported as data on disk.
    if (form == PRV_VrDump::sequence) {
        dumpSequence(out, e, level, prefix, indented);
        return;
    }
    if (e.value == nullptr) {
        out.text("Data on disk\n");
        return;
    }
    switch (form) {
    case PRV_VrDump::text:
        // "%s\n" of the first bytes: a NUL among them ends the text.
        out.field(static_cast<const char*>(e.value), std::min(e.length, MAX_TEXT));
        out.put('\n');
        return;
    case PRV_VrDump::u32: {
        uint32_t v = firstU32(e);
        out.hex(v, 8); // "%8x %d\n"
        out.put(' ');
        // The same bits read as signed: 0xFFFFFFFE prints as fffffffe and -2, for an unsigned VR
        // too.
        out.dec(static_cast<int32_t>(v));
        out.put('\n');
        // The division counts whole values only, so the trailing bytes of a length that is no
        // multiple of 4 are not listed.
        if (level > 1) dumpBinaryValues(out, e.value, e.representation, e.length / 4, level);
        return;
    }
    case PRV_VrDump::s16:
    case PRV_VrDump::u16: {
        uint16_t raw = firstU16(e);
        // A signed value is widened to int before it is printed in hex, so the bytes FF FF give
        // ffffffff and -1 in the s16 form, but ffff and 65535 in the u16 form.
        int v = form == PRV_VrDump::s16 ? static_cast<int16_t>(raw) : raw;
        out.hex(static_cast<unsigned>(v), 4); // "%4x %d\n"
        out.put(' ');
        out.dec(v);
        out.put('\n');
        if (level > 1) dumpBinaryValues(out, e.value, e.representation, e.length / 2, level);
        return;
    }
    case PRV_VrDump::unimplemented:
        out.text("Unimplemented\n");
        return;
    default:
        out.text("Some unimplemented logic if here\n");
        return;
    }
}

} // namespace

CONDITION DCM_DumpElements(DCM_Object* object, long level) {
    CONDITION cond = PRV_ValidateObject(object, "DCM_DumpElements");
    if (cond != DCM_NORMAL) return cond;
    DCM_DumpText out(stdout);
    dumpObject(out, *object, level, "", false);
    return DCM_NORMAL;
}

CONDITION DCM_DumpElementsIndented(DCM_Object* object, long level, const char* prefix) {
    CONDITION cond = PRV_ValidateObject(object, "DCM_DumpElements");
    if (cond != DCM_NORMAL) return cond;
    // A null prefix counts as an empty one, and a longer one is cut to MAX_PREFIX characters.
    std::string p = prefix != nullptr ? std::string(prefix).substr(0, MAX_PREFIX) : "";
    DCM_DumpText out(stdout);
    dumpObject(out, *object, level, p, true);
    return DCM_NORMAL;
}
