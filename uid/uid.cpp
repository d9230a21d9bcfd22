/*
 * Hands out UIDs and numbers from counters kept in a site record. The record is read, the counter
 * for the kind is raised in memory and the record is written back before success is returned.
 * Device UIDs use no counter and skip the write.
 */
#include <cstdio>

#include "uid/uidprv.h"

using namespace uid_prv;

namespace {

// Counter that a kind increments; -1 for kinds without one.
int counterFor(int kind) {
    // Relies on the kinds and the SITE_ fields running in the same order: kind 2 gives
    // SITE_PATIENT, kind 3 the field after it.
    if (kind >= UID_KIND_PATIENT && kind <= UID_KIND_PRINTER) return SITE_PATIENT + (kind - 2);
    if (kind == UID_KIND_STUDYCOMPONENT) return SITE_STUDYCOMPONENT;
    if (kind == UID_KIND_STORAGECOMMITTRANSACTION) return SITE_STORAGECOMMITTRANSACTION;
    return -1;
}

CONDITION generationFailed() {
    return COND_PushCondition(UID_GENERATION_FAILED, "%s", UID_Message(UID_GENERATION_FAILED));
}

// A counter at its limit would wrap and repeat UIDs already given out.
bool increment(int32_t* counter) {
    if (*counter == INT32_MAX) return false;
    ++*counter;
    return true;
}

} // namespace

CONDITION UID_NewUID(int kind, char* uid) {
    Site site;
    if (readUIDFile(&site) != UID_NORMAL) return generationFailed();
    const long device = site.fields[SITE_DEVICE];
    const long serial = site.fields[SITE_SERIAL];
    if (kind == UID_KIND_DEVICE) {
        snprintf(uid, UID_NEW_UID_SIZE, "%s.%-ld.%-ld", site.root, device, serial);
        return UID_NORMAL;
    }
    const int field = counterFor(kind);
    // The sign test must come first, as -1 is no index into fields.
    if (field < 0 || !increment(&site.fields[field])) return generationFailed();
    // With device 1, serial 7, kind 3 and a counter raised to 42, the root is followed by
    // ".1.7.3.42".
    snprintf(uid, UID_NEW_UID_SIZE, "%s.%-ld.%-ld.%-d.%-ld", site.root, device, serial, kind,
             static_cast<long>(site.fields[field]));
    // The buffer is already filled here, so callers must go by the returned condition.
    if (writeUIDFile(&site) != UID_NORMAL) return generationFailed();
    return UID_NORMAL;
}

CONDITION UID_NewNumber(int kind, int32_t* number) {
    Site site;
    if (readUIDFile(&site) != UID_NORMAL) return generationFailed();
    if (kind == UID_KIND_PATIENT || kind == UID_KIND_STUDY || kind == UID_KIND_SERIES) {
        const int field = counterFor(kind);
        if (!increment(&site.fields[field])) return generationFailed();
        *number = site.fields[field];
    }
    if (writeUIDFile(&site) != UID_NORMAL) return generationFailed();
    return UID_NORMAL;
}
