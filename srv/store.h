// Shared by the C-STORE service and the C-GET requestor, which receives
// C-STOREs on its own association: part-10 files in and out, and the
// receipt of one instance.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "srv/srvprivate.h"

// What the meta header of a part-10 file to send says, and where its data
// set begins.
struct SRVPRV_FileMeta {
    char classUID[MSG_UID_SIZE];
    char instanceUID[MSG_UID_SIZE];
    char transferSyntax[DUL_LEN_UID + 1];
    size_t dataSetOffset;
};

// Most bytes read to find the end of a meta header.
inline constexpr size_t SRVPRV_META_LIMIT = 132 + 65536;

// Parses the preamble, "DICM" and the group 0002 elements (explicit VR
// little endian) at the start of a file; wholeFile says the bytes are all
// the file has. False with the reason in *why (a constant text).
bool SRVPRV_ParseMeta(std::span<const uint8_t> bytes, bool wholeFile, SRVPRV_FileMeta* meta,
                      const char** why);

// The preamble, "DICM" and meta group of a received instance: version,
// class and instance UIDs, transfer syntax, our implementation.
std::vector<uint8_t> SRVPRV_MetaHeader(const char* classUID, const char* instanceUID,
                                       const char* transferSyntax);

// Receives the data set of the C-STORE request that came on ctx into a
// part-10 file in directory, hands it to the callback and sends the
// response. A refusal status other than 0 reads the data set past and
// answers with it (comment too) without storing anything. SRV_NORMAL once
// the response went out; a failure (pushed, naming routine) when the data
// set broke off or the response could not be sent, the association aborted
// where it would be out of step.
CONDITION SRVPRV_ReceiveInstance(DUL_AssociationHandle* association, DUL_PresentationContext* ctx,
                                 MSG_CStoreRq* request, MSG_CStoreRsp* response,
                                 const SRVPRV_Wait& wait, const char* directory,
                                 SRV_CStoreCallback callback, void* callbackCtx, uint16_t refusal,
                                 const char* refusalComment, const char* routine);
