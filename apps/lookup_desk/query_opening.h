// Opening and closing the operations' associations: the network, the
// addresses from the form, the query model and its fallback. Shared by the
// operations' files; not for callers.
#pragma once

#include <string>

#include "apps/common/requestor.h"
#include "apps/lookup_desk/query_interface.h"

namespace ldops {

// One parameter record per model, so that an association of the Parts'
// model proposes only what the Parts give it, whatever Study Root needed.
struct Model {
    const char* name; // "Patient Root", "Study Root"
    const char* findClass;
    const char* moveClass;
    DUL_AssociationParameters* params;
};
const Model& patientRoot();
const Model& studyRoot();

enum class Service { Find, Move };

extern DUL_AssociationHandle associationHandle;

// The parameter record every association of the client starts from.
DUL_AssociationParameters startingParameters();

// Copies text into a field of size bytes when it fits whole; what does not
// fit is refused with a line naming it.
bool copyWhole(char* field, size_t size, const char* text, const char* what);
// A key refused before anything went out: the line on standard error, and
// the text for the run's status line.
void refuse(const std::string& text);

// The network (opened once per run) with the wait limits applied.
bool networkReady();
// The form's address and titles, and this machine's name, into the record.
bool takeServer(const ServerSettings* server, DUL_AssociationParameters* params);
// Requests an association proposing the class, telling the outcome.
ldpeer::Opened openAssociation(DUL_AssociationParameters* params, const char* sopClass);

// Network, addresses, then the association of the service's class under
// the model the options choose; automatic tries the preferred model first
// and the other one when the server refuses it. The model of the open
// association, or null when none is open.
const Model* commonOpening(const ServerSettings* server, Service service, bool preferStudyRoot);
int commonClosing();

} // namespace ldops
