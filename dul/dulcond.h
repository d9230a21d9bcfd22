// Pushing the DUL texts that several upper layer modules share.
#pragma once

#include <cstddef>
#include <cstdint>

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
// "DUL Illegal PDU Length %d.  Max expected %d in %s", the lengths printed
// unsigned: a peer's 0xFFFFFFFF is 4294967295, not -1.
CONDITION DULPRV_pushIllegalPDULength(uint32_t length, uint32_t limit, const char* routine);
// A DUL_READ_TIMEOUT whose text says what did not come and the limit:
// "<what> within <seconds> seconds".
CONDITION DULPRV_pushTimeout(const char* what, int seconds);
