// The value representation table and what the facility does per code.
#include <cstring>
#include <iterator>

#include "dcm/dcmprivate.h"

namespace {

struct VrRow {
    DCM_Vr code;
    char text[3];
};

// Code order; the delimiter's text is the single character 0x1E.
constexpr VrRow vrTable[] = {
    {DCM_AE, "AE"},    {DCM_AS, "AS"}, {DCM_AT, "AT"}, {DCM_CS, "CS"}, {DCM_DA, "DA"},
    {DCM_DD, "DD"},    {DCM_DS, "DS"}, {DCM_FD, "FD"}, {DCM_FL, "FL"}, {DCM_IS, "IS"},
    {DCM_LO, "LO"},    {DCM_LT, "LT"}, {DCM_OT, "OT"}, {DCM_SH, "SH"}, {DCM_SL, "SL"},
    {DCM_SQ, "SQ"},    {DCM_SS, "SS"}, {DCM_ST, "ST"}, {DCM_TM, "TM"}, {DCM_UI, "UI"},
    {DCM_UL, "UL"},    {DCM_UN, "UN"}, {DCM_US, "US"}, {DCM_UK, "UK"}, {DCM_RET, "RT"},
    {DCM_CTX, "  "},   {DCM_PN, "PN"}, {DCM_OB, "OB"}, {DCM_OW, "OW"}, {DCM_DT, "DT"},
    {DCM_DLM, "\x1e"}, {DCM_UT, "UT"},
};

constexpr bool inCodeOrder() {
    for (size_t i = 0; i < std::size(vrTable); i++)
        if (static_cast<size_t>(vrTable[i].code) != i) return false;
    return true;
}
static_assert(inCodeOrder(), "PRV_VrText indexes the table by code");

} // namespace

const char* PRV_VrText(DCM_Vr vr) {
    // Every element coded or decoded asks, so the table is indexed by code.
    const auto index = static_cast<size_t>(vr);
    return index < std::size(vrTable) ? vrTable[index].text : nullptr;
}

bool PRV_VrFromText(const char* text, DCM_Vr* vr) {
    if (text == nullptr) return false;
    // Two bytes as found in a header; the delimiter's text is 0x1E, NUL.
    for (const VrRow& row : vrTable)
        if (std::memcmp(row.text, text, 2) == 0) {
            *vr = row.code;
            return true;
        }
    return false;
}

bool DCM_IsStringVR(DCM_Vr vr) {
    switch (vr) {
    case DCM_AE:
    case DCM_AS:
    case DCM_CS:
    case DCM_DA:
    case DCM_DS:
    case DCM_IS:
    case DCM_LO:
    case DCM_LT:
    case DCM_SH:
    case DCM_ST:
    case DCM_TM:
    case DCM_UI:
    case DCM_PN:
    case DCM_DT:
    case DCM_UT:
        return true;
    default:
        return false;
    }
}

bool PRV_IsLongFormVR(DCM_Vr vr) {
    return vr == DCM_OB || vr == DCM_OW || vr == DCM_SQ || vr == DCM_UN || vr == DCM_UT;
}

uint32_t PRV_CountMultiplicity(const DCM_ElementSpec* e) {
    switch (e->representation) {
    case DCM_AE:
    case DCM_AS:
    case DCM_CS:
    case DCM_DA:
    case DCM_DS:
    case DCM_IS:
    case DCM_LO:
    case DCM_SH:
    case DCM_TM:
    case DCM_UI:
    case DCM_PN:
    case DCM_DT:
    case DCM_UT: {
        uint32_t n = 1;
        const auto* p = static_cast<const unsigned char*>(e->value);
        if (p != nullptr)
            for (uint32_t i = 0; i < e->length; i++)
                if (p[i] == '\\') n++;
        return n;
    }
    case DCM_AT:
    case DCM_FL:
    case DCM_SL:
    case DCM_UL:
        return e->length / 4;
    case DCM_FD:
        return e->length / 8;
    case DCM_SS:
    case DCM_US:
        return e->length / 2;
    default:
        return 1;
    }
}
