// Keys beyond the three operations': dates as the user types them, the
// study search identifier and its rows, and the options of the operations.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "apps/lookup_desk/query_interface.h"
#include "apps/lookup_desk/query_text.h"

namespace {

// Guards options, whose character set is a string: a reader on another thread must not copy it
// while it is being assigned.
std::mutex optionsLock;
QueryOptions options;

// Reads n characters without looking for the end of the text, so the caller checks first that they
// are there.
bool isDigits(const char* p, int n) {
    for (int i = 0; i < n; i++)
        if (p[i] < '0' || p[i] > '9') return false;
    return true;
}

// Does no checking of its own; readDate calls it after isDigits has passed the same characters.
int number(const char* p, int n) {
    int v = 0;
    for (int i = 0; i < n; i++)
        v = v * 10 + (p[i] - '0');
    return v;
}

// By this rule 2000 and 2024 are leap years, while 1900 and 2023 are not.
bool isLeap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month is checked before it indexes the table. For 29 February 2023 the limit is 28 + 0 and
// the day is refused; for 2024 it is 28 + 1 and the day passes.
bool realDay(int year, int month, int day) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1 || month < 1 || month > 12 || day < 1) return false;
    return day <= days[month - 1] + (month == 2 && isLeap(year) ? 1 : 0);
}

// One date at text[at]: YYYYMMDD or YYYY-MM-DD. Moves at past it.
bool readDate(const std::string& text, size_t* at, std::string* out) {
    const char* p = text.c_str() + *at;
    const size_t left = text.size() - *at;
    int y, m, d;
    // The length test comes first so that no character past the end is examined. In
    // "2024-01-05-2024-01-31" this branch takes ten characters and leaves at on the hyphen that
    // separates the range; in "20240105-20240131" the fifth character is a digit, so the other
    // branch takes eight.
    if (left >= 10 && isDigits(p, 4) && p[4] == '-' && isDigits(p + 5, 2) && p[7] == '-' &&
        isDigits(p + 8, 2)) {
        y = number(p, 4), m = number(p + 5, 2), d = number(p + 8, 2);
        *at += 10;
    } else if (left >= 8 && isDigits(p, 8)) {
        y = number(p, 4), m = number(p + 4, 2), d = number(p + 6, 2);
        *at += 8;
    } else {
        return false;
    }
    // On this failure at has already moved past the date, but out is unchanged.
    if (!realDay(y, m, d)) return false;
    char buf[32];
    snprintf(buf, sizeof buf, "%04d%02d%02d", y, m, d);
    *out = buf;
    return true;
}

std::string ymd(const tm& t) {
    char buf[48];
    snprintf(buf, sizeof buf, "%04d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    return buf;
}

// The local day count days before now's.
std::string daysBefore(time_t now, int days) {
    tm t{};
    localtime_r(&now, &t);
    // The day may drop to zero or below; mktime carries it into the previous month. One day before
    // 1 March 2024 is day 0 of March, which becomes 29 February.
    t.tm_mday -= days;
    t.tm_hour = 12; // away from a daylight saving change at midnight
    // Lets mktime work out whether daylight saving applies on the new day, instead of carrying
    // over today's setting.
    t.tm_isdst = -1;
    time_t then = mktime(&t);
    tm u{};
    localtime_r(&then, &u);
    return ymd(u);
}

// The precision also bounds the reading: at most N - 1 bytes of text are looked at, so a full
// field without a terminator is not read past its end.
template <size_t N> void putField(char (&field)[N], const char* text) {
    snprintf(field, N, "%.*s", static_cast<int>(N - 1), text);
}

} // namespace

void setQueryOptions(const QueryOptions& o) {
    std::lock_guard guard(optionsLock);
    options = o;
}

// Returns a copy made while the lock is held, so a later change of the options does not touch what
// the caller has.
QueryOptions queryOptions() {
    std::lock_guard guard(optionsLock);
    return options;
}

// Both typed forms come out as YYYYMMDD: "2024-01-05-" gives "20240105-" and "-20240131" stays as
// it is. A null or blank text succeeds with an empty key. On failure the key is left empty and why
// is set; on success why is untouched.
bool dateKey(const char* typed, std::string* key, std::string* why) {
    std::string text = typed != nullptr ? typed : "";
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    while (!text.empty() && text.front() == ' ')
        text.erase(0, 1);
    key->clear();
    if (text.empty()) return true;
    std::string from, to;
    size_t at = 0;
    bool ok = true;
    if (text[0] != '-') ok = readDate(text, &at, &from);
    bool range = false;
    if (ok && at < text.size() && text[at] == '-') {
        range = true;
        ++at;
        if (at < text.size()) ok = readDate(text, &at, &to);
    }
    // Catches text left over after the date, as in "20240105x", and a lone "-", which reads
    // without error but names no day at either end.
    if (!ok || at != text.size() || (from.empty() && to.empty())) {
        *why = "\"" + text + "\" is not a date: type YYYYMMDD or YYYY-MM-DD, or a range FROM-TO";
        return false;
    }
    // Comparing as text gives date order because both are eight digits, year first. Equal ends
    // pass as a range of one day.
    if (!from.empty() && !to.empty() && to < from) {
        *why = "\"" + text + "\" ends before it begins";
        return false;
    }
    *key = range ? from + "-" + to : from;
    return true;
}

DateRange datePreset(DatePreset preset, time_t now) {
    switch (preset) {
    case DatePreset::Today:
        return {daysBefore(now, 0), daysBefore(now, 0)};
    case DatePreset::Yesterday:
        return {daysBefore(now, 1), daysBefore(now, 1)};
    case DatePreset::Last7Days:
        // Today counts as one of the days, so seven days reach back 6 and thirty days reach back
        // 29.
        return {daysBefore(now, 6), daysBefore(now, 0)};
    case DatePreset::Last30Days:
        return {daysBefore(now, 29), daysBefore(now, 0)};
    }
    return {};
}

bool buildStudySearchIdentifier(const StudyKeys* keys, DCM_Object* identifier) {
    // The name is a prefix match, as in the patient search; an empty one
    // asks for the name back.
    char name[LD_TEXT_SIZE];
    // 63 typed characters, the "*" and the NUL make up the 65 bytes; a longer name loses its end,
    // not the "*".
    if (keys->typedName[0] != '\0')
        snprintf(name, sizeof name, "%.*s*", static_cast<int>(LD_TEXT_SIZE - 2), keys->typedName);
    else
        name[0] = '\0';
    char empty[] = "";
    char level[] = "STUDY";
    // The value pointers are borrowed from keys and from the local arrays above, so the table must
    // not outlive this call.
    struct Key {
        DCM_Tag tag;
        DCM_Vr vr;
        const char* value;
    };
    const Key table[] = {
        {DCM_MAKETAG(0x0008, 0x0020), DCM_DA, keys->studyDate},
        {DCM_MAKETAG(0x0008, 0x0050), DCM_SH, keys->accessionNumber},
        {DCM_MAKETAG(0x0008, 0x0052), DCM_CS, level},
        {DCM_MAKETAG(0x0008, 0x0061), DCM_CS, keys->modality},
        {DCM_MAKETAG(0x0008, 0x0090), DCM_PN, keys->referringPhysician},
        {DCM_MAKETAG(0x0008, 0x1030), DCM_LO, keys->studyDescription},
        {DCM_MAKETAG(0x0010, 0x0010), DCM_PN, name},
        {DCM_MAKETAG(0x0010, 0x0020), DCM_LO, keys->patientID},
        {DCM_MAKETAG(0x0020, 0x000D), DCM_UI, empty},
        {DCM_MAKETAG(0x0020, 0x0010), DCM_SH, empty},
        {DCM_MAKETAG(0x0020, 0x1208), DCM_IS, empty},
    };
    for (const Key& k : table) {
        // The element spec wants a writable value, while the keys are const, so each one goes
        // through this buffer.
        char value[LD_TEXT_SIZE];
        putField(value, k.value);
        DCM_ElementSpec e{k.tag, k.vr, "", 1, static_cast<uint32_t>(sizeof value), value};
        // Stops at the first element that cannot be set; the identifier then keeps those set
        // before it.
        if (DCM_ModifyElement(identifier, &e, 1, nullptr, 0, nullptr) != DCM_NORMAL) return false;
    }
    return true;
}

void formatStudyMatchRow(const StudyMatch* m, char* row) {
    // "CT\PR" reads as the study rows show modalities: "CT PR".
    char modalities[LD_TEXT_SIZE];
    putField(modalities, m->modalitiesInStudy);
    for (char& c : modalities)
        if (c == '\\') c = ' ';
    // Right-aligned to five places and limited to 12 characters: "42" becomes three spaces and
    // "42", while a longer number widens the column.
    char instances[LD_COUNT_SIZE + 5];
    snprintf(instances, sizeof instances, "%5.*s", static_cast<int>(LD_COUNT_SIZE - 1),
             m->numberOfInstances);
    const std::string text =
        ldtext::padded(m->patientID, 16) + " " + ldtext::padded(m->patientName, 30) + " " +
        ldtext::padded(m->study.studyDate, 10) + " " +
        ldtext::padded(m->study.accessionNumber, 16) + " " + ldtext::padded(modalities, 11) + " " +
        instances + "  " + m->studyDescription;
    snprintf(row, LD_MATCH_ROW_SIZE, "%.*s", static_cast<int>(LD_MATCH_ROW_SIZE - 1), text.c_str());
}
