// Records <-> identifiers through descriptor tables whose value pointers
// point into the working records, and records -> list rows.
#include "apps/lookup_desk/query_interface.h"
#include "apps/lookup_desk/query_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

// The build functions leave their keys in these records and the parse functions write received
// values into the same ones, without a lock. What they hold is therefore good only until the next
// build or parse of that level.
PatientRecord currentPatient;
StudyRecord currentStudy;
SeriesRecord currentSeries;

namespace {

// A parse writes its NUL after the last value byte, so a text descriptor
// offers one byte less than its field: a value that fills the whole field
// is refused instead of overrunning it.
template <size_t N> constexpr uint32_t room(const char (&)[N]) {
    return static_cast<uint32_t>(N - 1);
}

// The spec keeps the address it is given, not a copy of the text, so value must outlive the table.
// Here it points at static storage.
constexpr DCM_ElementSpec descriptor(uint16_t group, uint16_t element, DCM_Vr vr, uint32_t length,
                                     void* value) {
    return DCM_ElementSpec{DCM_MAKETAG(group, element), vr, "", 1, length, value};
}

// Writable arrays rather than const text, because a descriptor takes its value as a plain void
// pointer.
char patientLevel[] = "PATIENT";
char studyLevel[] = "STUDY";
char seriesLevel[] = "SERIES";

// References, not copies: the addresses taken in the tables are those of the global records, so a
// parse through a table changes the globals.
PatientRecord& P = currentPatient;
StudyRecord& S = currentStudy;
SeriesRecord& R = currentSeries;

DCM_ElementSpec patientQueryKeys[] = {
    descriptor(0x0010, 0x0010, DCM_PN, room(P.name), P.name),
    descriptor(0x0010, 0x0020, DCM_LO, room(P.patientID), P.patientID),
    descriptor(0x0010, 0x0030, DCM_DA, room(P.birthDate), P.birthDate),
};
DCM_ElementSpec patientLevelKey[] = {
    descriptor(0x0008, 0x0052, DCM_CS, sizeof patientLevel, patientLevel),
};
// A response must carry both of these or its parse fails; birth date and the counts are in the
// optional table instead.
DCM_ElementSpec patientRequired[] = {
    descriptor(0x0010, 0x0010, DCM_PN, room(P.name), P.name),
    descriptor(0x0010, 0x0020, DCM_LO, room(P.patientID), P.patientID),
};
// Each entry pairs an attribute with its own bit in presentFlags, so a reader can tell an absent
// count from an empty one. A new entry needs a bit that no other entry of this table uses.
DCM_FlaggedElement patientOptional[] = {
    {descriptor(0x0010, 0x0030, DCM_DA, room(P.birthDate), P.birthDate), LD_BIRTH_DATE_PRESENT,
     &P.presentFlags},
    {descriptor(0x0020, 0x1200, DCM_IS, room(P.numberOfStudies), P.numberOfStudies),
     LD_STUDIES_PRESENT, &P.presentFlags},
    {descriptor(0x0020, 0x1202, DCM_IS, room(P.numberOfSeries), P.numberOfSeries),
     LD_SERIES_PRESENT, &P.presentFlags},
    {descriptor(0x0020, 0x1204, DCM_IS, room(P.numberOfInstances), P.numberOfInstances),
     LD_INSTANCES_PRESENT, &P.presentFlags},
};

// Return keys of the study query and the required list of its responses.
DCM_ElementSpec studyKeys[] = {
    descriptor(0x0008, 0x0020, DCM_DA, room(S.studyDate), S.studyDate),
    descriptor(0x0008, 0x0050, DCM_SH, room(S.accessionNumber), S.accessionNumber),
    descriptor(0x0020, 0x0010, DCM_SH, room(S.studyID), S.studyID),
    descriptor(0x0020, 0x000D, DCM_UI, room(S.studyInstanceUID), S.studyInstanceUID),
};
DCM_ElementSpec studyLevelKey[] = {
    descriptor(0x0008, 0x0052, DCM_CS, sizeof studyLevel, studyLevel),
};
// Ties the study query to one patient; the value comes from the patient record, not from the study
// record.
DCM_ElementSpec studyMatchKey[] = {
    descriptor(0x0010, 0x0020, DCM_LO, room(P.patientID), P.patientID),
};

// Serves twice: cleared fields make these the return keys of the series query, and the same table
// is the required list when its responses are parsed. An attribute added here becomes mandatory in
// the responses too.
DCM_ElementSpec seriesKeys[] = {
    descriptor(0x0020, 0x000E, DCM_UI, room(R.seriesInstanceUID), R.seriesInstanceUID),
    descriptor(0x0008, 0x0060, DCM_CS, room(R.modality), R.modality),
};
DCM_ElementSpec seriesMatchKeys[] = {
    descriptor(0x0010, 0x0020, DCM_LO, room(P.patientID), P.patientID),
    descriptor(0x0020, 0x000D, DCM_UI, room(S.studyInstanceUID), S.studyInstanceUID),
};
DCM_ElementSpec seriesLevelKey[] = {
    descriptor(0x0008, 0x0052, DCM_CS, sizeof seriesLevel, seriesLevel),
};

// The level is STUDY and no series key is set, so a move asks for the whole study.
DCM_ElementSpec moveKeys[] = {
    descriptor(0x0008, 0x0052, DCM_CS, sizeof studyLevel, studyLevel),
    descriptor(0x0010, 0x0020, DCM_LO, room(P.patientID), P.patientID),
    descriptor(0x0020, 0x000D, DCM_UI, room(S.studyInstanceUID), S.studyInstanceUID),
};

template <class T, size_t N> constexpr int count(T (&)[N]) {
    return static_cast<int>(N);
}

// The table's values are read from the working records at this moment, so the records have to be
// filled before the call.
template <size_t N> bool modify(DCM_Object* identifier, DCM_ElementSpec (&table)[N]) {
    return DCM_ModifyElement(identifier, table, static_cast<int>(N), nullptr, 0, nullptr) ==
           DCM_NORMAL;
}

// Formats into out, cutting at its end (by design: rows and fields have a
// fixed room); returns the length kept.
__attribute__((format(printf, 3, 4))) size_t putText(char* out, size_t size, const char* format,
                                                     ...) {
    va_list args;
    va_start(args, format);
    int n = vsnprintf(out, size, format, args);
    va_end(args);
    if (n < 0) {
        out[0] = '\0';
        return 0;
    }
    // vsnprintf returns the length it wanted, not the length it wrote. With size 10 and a 14
    // character text it returns 14, while 9 characters and the NUL are in the buffer, so 9 is
    // returned. The size must be at least 1.
    return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

// Copies a caller's text into a field, never past its end.
template <size_t N> void copyText(char (&field)[N], const char* text) {
    putText(field, N, "%s", text);
}

// Records handed in by callers may lack a terminator in some field.
void terminate(PatientRecord& p) {
    // Setting just the last byte leaves a properly ended text alone, even one using all 64
    // characters.
    p.patientID[LD_TEXT_SIZE - 1] = '\0';
    p.typedName[LD_TEXT_SIZE - 1] = '\0';
    p.birthDate[LD_TEXT_SIZE - 1] = '\0';
    p.name[LD_TEXT_SIZE - 1] = '\0';
    p.numberOfStudies[LD_COUNT_SIZE - 1] = '\0';
    p.numberOfSeries[LD_COUNT_SIZE - 1] = '\0';
    p.numberOfInstances[LD_COUNT_SIZE - 1] = '\0';
}

void terminate(StudyRecord& s) {
    s.accessionNumber[LD_TEXT_SIZE - 1] = '\0';
    s.studyID[LD_STUDY_ID_SIZE - 1] = '\0';
    s.studyDate[LD_TEXT_SIZE - 1] = '\0';
    s.studyInstanceUID[LD_TEXT_SIZE - 1] = '\0';
    for (auto& slot : s.modalities)
        slot[LD_SLOT_SIZE - 1] = '\0';
}

} // namespace

bool buildPatientIdentifier(const PatientRecord* keys, DCM_Object* identifier) {
    // Working on the copy lets the name be rewritten while the caller's record stays as it was.
    currentPatient = *keys;
    terminate(currentPatient);
    // The typed name becomes a prefix match; a name filling the whole field
    // loses its last character so that the "*" still fits.
    char typed[LD_TEXT_SIZE - 1];
    copyText(typed, currentPatient.typedName);
    // "SMITH" goes out as "SMITH*", and an empty typed name as "*" alone. The buffer above keeps
    // at most 63 characters, which with the "*" and the NUL fill the 65 byte field exactly.
    putText(currentPatient.name, LD_TEXT_SIZE, "%s*", typed);
    if (!modify(identifier, patientQueryKeys)) return false;
    return modify(identifier, patientLevelKey);
}

bool buildStudyIdentifier(const PatientRecord* patient, DCM_Object* identifier) {
    currentPatient = *patient;
    terminate(currentPatient);
    // The study keys have to be empty to act as return keys; a date or UID left from an earlier
    // study would narrow the query to it.
    memset(&currentStudy, 0, sizeof currentStudy);
    return modify(identifier, studyKeys) && modify(identifier, studyLevelKey) &&
           modify(identifier, studyMatchKey);
}

// Copies just the two matching values instead of whole records, so the other fields of the patient
// and study working records survive. On false the identifier may already hold some of the
// elements.
bool buildSeriesIdentifier(const PatientRecord* patient, const StudyRecord* study,
                           DCM_Object* identifier) {
    copyText(currentPatient.patientID, patient->patientID);
    copyText(currentStudy.studyInstanceUID, study->studyInstanceUID);
    memset(&currentSeries, 0, sizeof currentSeries);
    if (!modify(identifier, seriesKeys) || !modify(identifier, seriesMatchKeys) ||
        !modify(identifier, seriesLevelKey))
        return false;
    DCM_DumpElements(identifier, 0);
    return true;
}

bool buildMoveIdentifier(const PatientRecord* patient, const StudyRecord* study,
                         DCM_Object* identifier) {
    currentPatient = *patient;
    currentStudy = *study;
    terminate(currentPatient);
    terminate(currentStudy);
    return modify(identifier, moveKeys);
}

// The values land in currentPatient and the next parse overwrites them, so a caller has to copy
// them out before that.
CONDITION parsePatientResponse(DCM_Object* identifier) {
    return DCM_ParseObject(identifier, patientRequired, count(patientRequired), patientOptional,
                           count(patientOptional), nullptr);
}

// All four study keys are required and there is no optional list, so a response lacking its
// accession number fails just as one lacking its UID does.
CONDITION parseStudyResponse(DCM_Object* identifier) {
    return DCM_ParseObject(identifier, studyKeys, count(studyKeys), nullptr, 0, nullptr);
}

CONDITION parseSeriesResponse(DCM_Object* identifier) {
    return DCM_ParseObject(identifier, seriesKeys, count(seriesKeys), nullptr, 0, nullptr);
}

void formatPatientRow(const PatientRecord* patient, int, char* row) {
    constexpr int w = LD_TEXT_SIZE - 1;
    const std::string text = ldtext::padded(patient->patientID, 16) + " " +
                             ldtext::padded(patient->name, 30) + " " +
                             ldtext::padded(patient->birthDate, 12);
    // The precision, 194, has room for three full 64 byte fields and two spaces, but the row
    // buffer is the tighter limit and cuts at 127 bytes.
    putText(row, LD_PATIENT_ROW_SIZE, "%.*s", 3 * w + 2, text.c_str());
}

void formatStudyRow(const StudyRecord* study, int, char* row) {
    constexpr int w = LD_TEXT_SIZE - 1;
    constexpr int idWidth = LD_STUDY_ID_SIZE - 1;
    constexpr int slotWidth = LD_SLOT_SIZE - 1;
    char id[LD_STUDY_ID_SIZE];
    snprintf(id, sizeof id, "%.*s", idWidth, study->studyID);
    const std::string text = ldtext::padded(study->accessionNumber, 16) + " " +
                             ldtext::padded(id, 16) + " " + ldtext::padded(study->studyDate, 10) +
                             "   ";
    // At most 3 * 64 + 5 = 197 bytes are used here. Ten modalities add up to 10 bytes each, a
    // space and 9 characters, so used ends at 297 or less and the remaining size stays well above
    // zero.
    size_t used = putText(row, LD_STUDY_ROW_SIZE, "%.*s", 3 * w + 5, text.c_str());
    for (const auto& slot : study->modalities) {
        if (slot[0] == '\0') break;
        used += putText(row + used, LD_STUDY_ROW_SIZE - used, " %.*s", slotWidth, slot);
    }
}
