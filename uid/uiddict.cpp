/*
 * Finds what is known about a UID in a constant table compiled into the program. UID_Lookup scans
 * the table from the top and copies the matching row into the caller's record; on a miss it fills
 * the text fields with placeholders and pushes a condition. UID_EnumerateDictionary walks the same
 * table in the same order, but passes pointers to the rows instead of copies. The table never
 * changes, so neither function needs a set-up call or depends on the other having run.
 */
#include <cstdio>
#include <cstring>

#include "uid/uid.h"

namespace {

constexpr UID_Description dictionary[] = {
    {UID_TYPE_IMPLEMENTATION, "1.2.999.7.2.3.1995.2.12.0", "Implementation Class UID", "HOV"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.1.1", "Verification SOP Class", "NEMA"},
    {UID_TYPE_TRANSFER_SYNTAX, "1.2.840.10008.1.2", "Implicit Little-Endian Transfer Syntax",
     "NEMA"},
    {UID_TYPE_TRANSFER_SYNTAX, "1.2.840.10008.1.2.1", "Explicit Little-Endian Transfer Syntax",
     "NEMA"},
    {UID_TYPE_TRANSFER_SYNTAX, "1.2.840.10008.1.2.2", "Explicit Big-Endian Transfer Syntax",
     "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.1.20.1", "Storage Commitment Push Model SOP Class", "NEMA"},
    {UID_TYPE_SOP_INSTANCE, "1.2.840.10008.1.20.1.1", "Storage Commitment Push Model SOP Instance",
     "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.1.20.2", "Storage Commitment Pull Model SOP Class", "NEMA"},
    {UID_TYPE_SOP_INSTANCE, "1.2.840.10008.1.20.2.1", "Storage Commitment Pull Model SOP Instance",
     "NEMA"},
    {UID_TYPE_APPLICATION_CONTEXT, "1.2.840.10008.3.1.1.1", "Application Context Name", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.3.1.2.1.1", "Detached Patient Management SOP Class",
     "NEMA"},
    {UID_TYPE_META_SOP_CLASS, "1.2.840.10008.3.1.2.1.4",
     "Detached Patient Management Meta SOP Class", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.3.1.2.2.1", "Detached Visit Management SOP Class", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.3.1.2.3.1", "Detached Study Management SOP Class", "NEMA"},
    {UID_TYPE_META_SOP_CLASS, "1.2.840.10008.3.1.2.5.5", "Detached Study Management Meta SOP Class",
     "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.3.1.2.3.2", "Detached Study Component SOP Class", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.3.1.2.3.3", "Modality Performed Procedure Step Class",
     "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.3.1.2.5.1", "Detached Results Management SOP Class",
     "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.3.1.2.5.4", "Detached Results Management Meta SOP Class",
     "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.3.1.2.6.1", "Detached Interpretation Management SOP Class",
     "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.1.1", "Basic Film Session SOP Class", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.1.2", "Basic Film Box SOP Class", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.1.4", "Basic Greyscale Image Box SOP Class", "NEMA"},
    {UID_TYPE_META_SOP_CLASS, "1.2.840.10008.5.1.1.9",
     "Basic Greyscale Print Management Meta SOP Class", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.1.14", "Print Job Box SOP Class", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.1.15", "Basic Annotation Box SOP Class", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.1.16", "Printer SOP Class", "NEMA"},
    {UID_TYPE_SOP_INSTANCE, "1.2.840.10008.5.1.1.17", "Printer SOP Instance", "NEMA"},
    {UID_TYPE_META_SOP_CLASS, "1.2.840.10008.5.1.1.18",
     "Basic Color Print Management Meta SOP Class", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.1.1", "Computed Radiography Image Storage", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.1.1.1", "Dig XRay Image - Presentation", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.1.1.1.1", "Dig XRay Image - Processing", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.1.1.2", "Dig Mammo Image - Presentation", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.1.1.2.1", "Dig Mammo Image - Processing", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.1.1.3", "Dig Intra-Oral Image - Presentation",
     "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.1.1.3.1", "Dig Intra-Oral Image - Processing",
     "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.1.2", "CT Image Storage", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.1.3", "US Multi-Frame Image Store (1993-Ret)",
     "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.1.3.1", "US Multi-Frame Image Store", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.1.4", "MR Image Storage", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.1.5", "NM Image Storage (1993-Ret)", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.1.6", "US Image Storage (1993-Ret)", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.1.6.1", "US Image Storage", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.1.7", "Secondary Capture Image Storage", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.1.8", "Standalone Overlay Storage", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.1.9", "Standalone Curve Storage", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.1.9.1", "Waveform Storage", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.1.9.1.1", "ECG Waveform Storage", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.1.10", "Standalone Modality LUT", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.1.11", "Standalone VOI LUT", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.1.11.1", "Greyscale Presentation State", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.1.12.1", "XRAY Angiographic Image Storage", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.1.12.2", "XRAY Radiofluoroscopic Image Storage",
     "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.1.12.3", "XRAY Angio Bi-Plane (Retired)", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.1.20", "NM Image Storage", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.1.77.1.1", "VL Endoscopic Image", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.1.77.1.2", "VL Microscopic Image", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.1.77.1.3", "VL Slide-Coordinates Microscopic",
     "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.1.77.1.4", "VL Photographic Image", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.1.88.11", "Basic Text SR", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.1.88.22", "Enhanced SR", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.1.88.33", "Comprehensive SR", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.1.128",
     "Positron Emission Tomography Image Storage", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.1.129", "Standalone PET Curve Storage", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.1.481.1", "RT Image Storage", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.1.481.2", "RT Dose Storage", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.1.481.3", "RT Structure Set Storage", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.1.481.4", "RT Beams Treatment Rec", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.1.481.5", "RT Plan Storage", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.1.481.6", "RT Brachy Treatment Record", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.1.481.7", "RT Treatment Summary Record", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.2.1.1",
     "Patient Root Query/Retrieve Information Model-FIND", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.2.1.2",
     "Patient Root Query/Retrieve Information Model-MOVE", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.2.1.3",
     "Patient Root Query/Retrieve Information Model-GET", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.2.2.1",
     "Study Root Query/Retrieve Information Model-FIND", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.2.2.2",
     "Study Root Query/Retrieve Information Model-MOVE", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.2.2.3",
     "Study Root Query/Retrieve Information Model-GET", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.2.3.1",
     "Patient/Study Only Query/Retrieve Information Model-FIND", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.2.3.2",
     "Patient/Study Only Query/Retrieve Information Model-MOVE", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.1.2.3.3",
     "Patient/Study Only Query/Retrieve Information Model-GET", "NEMA"},
    {UID_TYPE_SOP_CLASS, "1.2.840.10008.5.1.4.31", "Modality Worklist Information Model-FIND",
     "NEMA"},
};

} // namespace

// The record behind description must be writable, as both outcomes store into it without a null
// check. uid must not point into that same record: on a miss it is printed into description->uid,
// and snprintf is undefined when source and destination overlap. The cost is one string comparison
// per row up to the match, or the whole table on a miss.
CONDITION UID_Lookup(const char* uid, UID_Description* description) {
    // strcmp and the %s conversions below need a real string, so null is replaced before the scan
    // starts.
    if (uid == nullptr) uid = "";
    for (const UID_Description& row : dictionary) {
        // The whole string has to match. 1.2.840.10008.1.2 is also the beginning of
        // 1.2.840.10008.1.2.1, so a comparison over the row's length alone would report the
        // implicit transfer syntax for the explicit one. For the same reason a UID that still
        // carries a trailing blank is not found.
        if (strcmp(row.uid, uid) == 0) {
            *description = row;
            return UID_NORMAL;
        }
    }
    // The caller's string may be longer than the field. snprintf stores at most 64 characters and
    // always adds the terminating zero, so a UID of 70 characters leaves its first 64 here.
    snprintf(description->uid, sizeof description->uid, "%s", uid);
    // Fixed placeholders keep the text fields printable for a caller that shows the record without
    // looking at the returned condition.
    snprintf(description->description, sizeof description->description, "UID Not Found");
    snprintf(description->originator, sizeof description->originator, "NONE");
    // The two arguments fill the %s places of the message in order: for 1.2.3 it reads "UID Could
    // not find UID 1.2.3 in UID_Lookup". The full uid is passed, not the copy that may have been
    // cut to fit the record.
    return COND_PushCondition(UID_NOT_FOUND, UID_Message(UID_NOT_FOUND), uid, "UID_Lookup");
}

// The visitor returns nothing, so it cannot end the walk early; results are gathered through
// context, which is handed on untouched and may be null if the visitor does not use it.
void UID_EnumerateDictionary(void (*visit)(const UID_Description*, void*), void* context) {
    // Calling through a null function pointer is undefined, so a missing visitor makes this a call
    // without effect.
    if (visit == nullptr) return;
    // The loop variable has to stay a reference. &row is then the address of the table entry
    // itself, which lasts as long as the program, so a visitor may keep the pointer. With a
    // by-value variable it would point to a local copy that is gone after each step.
    for (const UID_Description& row : dictionary)
        visit(&row, context);
}
