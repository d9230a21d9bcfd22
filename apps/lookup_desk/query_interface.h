// The client's records, the identifiers it builds from them, the list rows it
// shows, and its three network operations (patient search, study listing,
// study move). Everything runs on one thread (the dialog's worker, or a command
// line's main thread), one call at a time; query_run.h runs them with events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "dcm/dcm.h"
#include "dul/dulprotocol.h"
#include "lst/lst.h"
#include "msg/messages.h"
#include "srv/srv.h"

// ---------------------------------------------------------------------------
// Records. Text fields are NUL-terminated; sizes count the terminator.

inline constexpr size_t LD_TEXT_SIZE = 65;
inline constexpr size_t LD_COUNT_SIZE = 13;
inline constexpr size_t LD_STUDY_ID_SIZE = 17;
inline constexpr size_t LD_MODALITY_SIZE = 17;
inline constexpr int LD_MODALITY_SLOTS = 10;
inline constexpr size_t LD_SLOT_SIZE = 10;

// presentFlags bits, set when the response carried the attribute.
inline constexpr uint32_t LD_BIRTH_DATE_PRESENT = 0x1;
inline constexpr uint32_t LD_STUDIES_PRESENT = 0x2;
inline constexpr uint32_t LD_SERIES_PRESENT = 0x4;
inline constexpr uint32_t LD_INSTANCES_PRESENT = 0x8;

struct PatientRecord {
    LST_Node link;
    uint32_t presentFlags;
    char patientID[LD_TEXT_SIZE];
    char typedName[LD_TEXT_SIZE]; // as typed on the form; empty in results
    char birthDate[LD_TEXT_SIZE];
    char name[LD_TEXT_SIZE]; // query: typed name plus "*"; result: as received
    char numberOfStudies[LD_COUNT_SIZE];
    char numberOfSeries[LD_COUNT_SIZE];
    char numberOfInstances[LD_COUNT_SIZE];
};

struct StudyRecord {
    LST_Node link;
    char accessionNumber[LD_TEXT_SIZE];
    char studyID[LD_STUDY_ID_SIZE];
    char studyDate[LD_TEXT_SIZE];
    char studyInstanceUID[LD_TEXT_SIZE];
    // Modalities of the first series; the first empty slot ends the list.
    char modalities[LD_MODALITY_SLOTS][LD_SLOT_SIZE];
};

struct SeriesRecord {
    LST_Node link;
    char seriesInstanceUID[LD_TEXT_SIZE];
    char modality[LD_MODALITY_SIZE];
};

struct ServerSettings {
    char host[LD_TEXT_SIZE];
    char port[LD_TEXT_SIZE];
    char calledAETitle[LD_TEXT_SIZE];
    char callingAETitle[LD_TEXT_SIZE];
};

// Working records through which the descriptor tables move values.
extern PatientRecord currentPatient;
extern StudyRecord currentStudy;
extern SeriesRecord currentSeries;

// ---------------------------------------------------------------------------
// Identifiers: the caller creates the object; true when every element was set.

bool buildPatientIdentifier(const PatientRecord* keys, DCM_Object* identifier);
bool buildStudyIdentifier(const PatientRecord* patient, DCM_Object* identifier);
// Also prints the finished identifier on standard output.
bool buildSeriesIdentifier(const PatientRecord* patient, const StudyRecord* study,
                           DCM_Object* identifier);
bool buildMoveIdentifier(const PatientRecord* patient, const StudyRecord* study,
                         DCM_Object* identifier);

// Response parses into the working records; DCM_NORMAL or the failed get's
// condition (a required attribute missing, a value longer than its field).
CONDITION parsePatientResponse(DCM_Object* identifier);
CONDITION parseStudyResponse(DCM_Object* identifier);
CONDITION parseSeriesResponse(DCM_Object* identifier);

// ---------------------------------------------------------------------------
// List rows. The row buffers hold these many bytes; longer rows are cut.

inline constexpr size_t LD_PATIENT_ROW_SIZE = 128;
inline constexpr size_t LD_STUDY_ROW_SIZE = 512;

// "%-16s %-30s %-12s": patient ID, name, birth date.
void formatPatientRow(const PatientRecord* patient, int unused, char* row);
// "%-16s %-16s %-10s" (accession number, study ID, date), three spaces, then
// " " and each modality up to the first empty slot.
void formatStudyRow(const StudyRecord* study, int unused, char* row);

// ---------------------------------------------------------------------------
// Operations. Each returns 1 when the association was opened (whatever the
// exchanges gave), 0 otherwise; diagnostics go to standard output and error,
// a failure to reach the server included.
// A called address ("host:port") or AE title too long for the association
// parameters is refused with a line on standard error, never cut: a cut
// address or title would reach the wrong peer.

int findPatients(const ServerSettings* server, const PatientRecord* keys, LST_List** patients);
// One study-level find, then one series-level find per study found, all on
// one association; each study gets the modalities of its first ten series.
int findStudies(const ServerSettings* server, const PatientRecord* patient, LST_List** studies);
int moveStudy(const ServerSettings* server, const char* destination, const PatientRecord* patient,
              const StudyRecord* study);

// Dequeues and frees every record; the list itself stays.
void clearRecordList(LST_List** list);

// State kept for the run: the network (opened by the first operation) and
// the one parameter record, whose proposed contexts accumulate.
extern DUL_NetworkHandle networkHandle;
extern DUL_AssociationParameters associationParameters;

// Find callbacks: each pending response's identifier becomes a record
// appended to the list passed as ctx; every response is printed. 0 (stop)
// when the identifier cannot be parsed or the record not allocated.
CONDITION patientResponse(MSG_CFindRq* request, MSG_CFindRsp* response, int count,
                          const char* sopClass, const char* queryLevel, void* ctx);
CONDITION studyResponse(MSG_CFindRq* request, MSG_CFindRsp* response, int count,
                        const char* sopClass, const char* queryLevel, void* ctx);
CONDITION seriesResponse(MSG_CFindRq* request, MSG_CFindRsp* response, int count,
                         const char* sopClass, const char* queryLevel, void* ctx);
// The move's progress shows only in the final dump.
CONDITION moveResponse(MSG_CMoveRq* request, MSG_CMoveRsp* response, int count,
                       const char* sopClass, const char* queryLevel, void* ctx);

// ---------------------------------------------------------------------------
// Beyond the three operations: a check of the server (Verify), a search for
// studies across patients, and the query model. Same conventions: 1 when
// the association was opened, console output on standard output and error.

// Which query/retrieve information model the operations use. Automatic
// asks as the three operations always have (Patient Root) and opens one
// more association proposing Study Root only when the server refuses that
// (an association rejected, or no accepted Patient Root context); a study
// search prefers Study Root the same way round. The other two force one
// model. When Study Root is used, a line on standard output says so.
enum class QueryModel { Automatic, PatientRoot, StudyRoot };

struct QueryOptions {
    QueryModel model = QueryModel::Automatic;
    // The study listing asks for Modalities in Study at study level and
    // skips the series searches when every study carries it.
    bool fastListing = false;
    // Specific Character Set of queries whose keys need more than ASCII;
    // empty: ISO_IR 100 when the keys fit Latin-1, else ISO_IR 192.
    std::string characterSet;
};
// For the operations from then on, on every thread.
void setQueryOptions(const QueryOptions& options);
QueryOptions queryOptions();

// A study found by a study search, with its patient.
inline constexpr uint32_t LD_DESCRIPTION_PRESENT = 0x10;
inline constexpr uint32_t LD_MODALITIES_PRESENT = 0x20;
inline constexpr uint32_t LD_STUDY_INSTANCES_PRESENT = 0x40;

struct StudyMatch {
    StudyRecord study; // first, so that the match sits in a list as a study does
    uint32_t presentFlags;
    char patientID[LD_TEXT_SIZE];
    char patientName[LD_TEXT_SIZE];
    char studyDescription[LD_TEXT_SIZE];
    char modalitiesInStudy[LD_TEXT_SIZE];
    char numberOfInstances[LD_COUNT_SIZE];
};

// The keys of a study search as typed; an empty key matches everything.
// The name goes out with "*" appended (as the patient search sends it), the
// date as a date or range (YYYYMMDD or YYYY-MM-DD, "FROM-TO", "FROM-",
// "-TO"), the others as typed.
struct StudyKeys {
    char patientID[LD_TEXT_SIZE];
    char typedName[LD_TEXT_SIZE];
    char studyDate[LD_TEXT_SIZE];
    char modality[LD_TEXT_SIZE]; // Modalities in Study; "CT\\MR" for either
    char accessionNumber[LD_TEXT_SIZE];
    char studyDescription[LD_TEXT_SIZE];
    char referringPhysician[LD_TEXT_SIZE];
};

// The study-level identifier of a study search (keys already checked).
bool buildStudySearchIdentifier(const StudyKeys* keys, DCM_Object* identifier);
// "%-16s %-30s %-10s %-16s %-11s %5s  %s": patient ID, name, study date,
// accession number, modalities in study, instances, description.
void formatStudyMatchRow(const StudyMatch* match, char* row);
inline constexpr size_t LD_MATCH_ROW_SIZE = 512;

// Opens an association proposing Verification, sends one C-ECHO, releases.
// Prints the acceptance and the response as the other operations do.
int echoServer(const ServerSettings* server);
// One study-level C-FIND across patients; the matches become StudyMatch
// records in the list.
int searchStudies(const ServerSettings* server, const StudyKeys* keys, LST_List** matches);

// A typed date or range as a DA matching key: "" (any), "YYYYMMDD", "A-B",
// "A-", "-B", each date typed as YYYYMMDD or YYYY-MM-DD and a real day.
// False with the reason when it is none of these.
bool dateKey(const char* typed, std::string* key, std::string* why);

// The first and last day (YYYYMMDD, local time) of a preset range.
enum class DatePreset { Today, Yesterday, Last7Days, Last30Days };
struct DateRange {
    std::string from, to;
};
DateRange datePreset(DatePreset preset, time_t now);
