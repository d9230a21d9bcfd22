// Pushing the DUL texts that several upper layer modules share.
#pragma once

#include <cstddef>

#include "dul/dulprotocol.h"

// "Routine %s failed to malloc %d bytes"
CONDITION DULPRV_pushMallocFailed(const char* routine, size_t bytes);
// "DUL Failed to create a new list in %s"
CONDITION DULPRV_pushListCreateFailed(const char* routine);
// "DUL List error occurred in function %s"
CONDITION DULPRV_pushListError(const char* routine);
// "Illegal service parameter: %s"
CONDITION DULPRV_pushIllegalServiceParameter(const char* what);
// "Coding Error in DUL routine: %s"
CONDITION DULPRV_pushCodingError(const char* what);
