// In-memory PDU records of the upper layer, their builders, streamers and
// parsers, and the conversions between parsed PDUs and the caller's records.
// Private to the dul facility.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "dul/dulprotocol.h"

// PDU types.
inline constexpr uint8_t DUL_TYPEASSOCIATERQ = 0x01;
inline constexpr uint8_t DUL_TYPEASSOCIATEAC = 0x02;
inline constexpr uint8_t DUL_TYPEASSOCIATERJ = 0x03;
inline constexpr uint8_t DUL_TYPEDATA = 0x04;
inline constexpr uint8_t DUL_TYPERELEASERQ = 0x05;
inline constexpr uint8_t DUL_TYPERELEASERP = 0x06;
inline constexpr uint8_t DUL_TYPEABORT = 0x07;

// Item and sub-item types.
inline constexpr uint8_t DUL_TYPEAPPLICATIONCONTEXT = 0x10;
inline constexpr uint8_t DUL_TYPEPRESENTATIONCONTEXTRQ = 0x20;
inline constexpr uint8_t DUL_TYPEPRESENTATIONCONTEXTAC = 0x21;
inline constexpr uint8_t DUL_TYPEABSTRACTSYNTAX = 0x30;
inline constexpr uint8_t DUL_TYPETRANSFERSYNTAX = 0x40;
inline constexpr uint8_t DUL_TYPEUSERINFO = 0x50;
inline constexpr uint8_t DUL_TYPEMAXLENGTH = 0x51;
inline constexpr uint8_t DUL_TYPEIMPLEMENTATIONCLASSUID = 0x52;
inline constexpr uint8_t DUL_TYPEASYNCOPERATIONS = 0x53;
inline constexpr uint8_t DUL_TYPESCUSCPROLE = 0x54;
inline constexpr uint8_t DUL_TYPEIMPLEMENTATIONVERSIONNAME = 0x55;

// Head sizes: PDU head, the fixed part of A-ASSOCIATE-RQ/AC, an item head,
// the short PDUs and the head of a one-PDV P-DATA-TF.
inline constexpr size_t DUL_PDU_HEAD = 6;
inline constexpr size_t DUL_ASSOCIATE_FIXED = 74;
inline constexpr size_t DUL_ITEM_HEAD = 4;
inline constexpr size_t DUL_SHORT_PDU = 10;
inline constexpr size_t DUL_DATA_PDU_HEAD = 12;

// Application context, abstract/transfer syntax, implementation class UID
// and version name. An item length of 0 marks an absent item.
struct PRV_UIDItem {
    LST_Node link;
    uint8_t type;
    uint8_t rsv1;
    uint16_t length;
    char data[DUL_LEN_UID + 1];
};

struct PRV_MaxLengthItem {
    uint8_t type;
    uint8_t rsv1;
    uint16_t length;
    uint32_t maxLength;
};

struct PRV_SCUSCPRole {
    LST_Node link;
    uint8_t type;
    uint8_t rsv1;
    uint16_t length;
    char SOPClassUID[DUL_LEN_UID + 1];
    uint8_t SCURole;
    uint8_t SCPRole;
};

struct PRV_PresentationContextItem {
    LST_Node link;
    uint8_t type; // 0x20 proposal, 0x21 answer
    uint8_t rsv1;
    uint16_t length;
    uint8_t contextID;
    uint8_t rsv2;
    uint8_t result;
    uint8_t rsv3;
    PRV_UIDItem abstractSyntax;   // absent in an answer
    LST_List* transferSyntaxList; // of PRV_UIDItem
};

struct PRV_UserInfoItem {
    uint8_t type;
    uint8_t rsv1;
    uint16_t length;
    PRV_MaxLengthItem maxLength;
    PRV_UIDItem implementationClassUID;
    PRV_UIDItem implementationVersionName;
    LST_List* SCUSCPRoleList; // of PRV_SCUSCPRole
};

// A-ASSOCIATE-RQ or -AC, built for sending or filled by the parser.
struct PRV_AssociatePDU {
    uint8_t type;
    uint8_t rsv1;
    uint32_t length;
    uint16_t protocol;
    uint8_t rsv2[2];
    char calledAPTitle[DUL_LEN_TITLE + 1];
    char callingAPTitle[DUL_LEN_TITLE + 1];
    uint8_t rsv3[32];
    PRV_UIDItem applicationContext;
    LST_List* presentationCtxList; // of PRV_PresentationContextItem
    PRV_UserInfoItem userInfo;
};

// A-ASSOCIATE-RJ, A-RELEASE-RQ/RP, A-ABORT: PDU bytes 6 to 9 are
// rsv2, result, source, reason (result is reserved in an A-ABORT).
struct PRV_ShortPDU {
    uint8_t type;
    uint8_t rsv1;
    uint32_t length;
    uint8_t rsv2;
    uint8_t result;
    uint8_t source;
    uint8_t reason;
};

// P-DATA-TF carrying one PDV; the fragment is not owned.
struct PRV_DataPDU {
    uint8_t type;
    uint8_t rsv1;
    uint32_t length;
    uint32_t pdvLength;
    uint8_t contextID;
    uint8_t messageControlHeader; // 0x01 command, 0x02 last fragment
    const void* data;
};

// Diagnostic flags, all switched together by DUL_SetDebug.
extern std::atomic<bool> DULPRV_protocolTrace;     // listen and accept
extern std::atomic<bool> DULPRV_stateMachineTrace; // PDU dumps, flush after parse
extern std::atomic<bool> DULPRV_parserTrace;       // no effect
extern std::atomic<bool> DULPRV_constructTrace;    // "Constructing Associate .. PDU"

// Builders. type 1 builds an A-ASSOCIATE-RQ, any other value an -AC. On
// success pdu->length is final; free the lists with destroyAssociatePDU,
// whether streaming succeeds or not (also after a failed build).
CONDITION constructAssociatePDU(const DUL_AssociationParameters* params, uint8_t type,
                                PRV_AssociatePDU* pdu);
CONDITION constructRejectPDU(uint8_t result, uint8_t source, uint8_t reason, PRV_ShortPDU* pdu);
CONDITION constructReleaseRQPDU(PRV_ShortPDU* pdu);
CONDITION constructReleaseRPPDU(PRV_ShortPDU* pdu);
CONDITION constructAbortPDU(uint8_t source, uint8_t reason, PRV_ShortPDU* pdu);
CONDITION constructDataPDU(const void* fragment, uint32_t length, DUL_DATAPDV type,
                           uint8_t contextID, int last, PRV_DataPDU* pdu);

// Streamers: write into buffer (capacity bytes) and report the bytes
// written. An associate PDU takes pdu->length + 6 bytes.
CONDITION streamAssociatePDU(const PRV_AssociatePDU* pdu, unsigned char* buffer, size_t capacity,
                             size_t* written);
CONDITION streamRejectReleaseAbortPDU(const PRV_ShortPDU* pdu, unsigned char* buffer,
                                      size_t capacity, size_t* written);
// Only the 12 head bytes; the fragment goes out separately.
CONDITION streamDataPDUHead(const PRV_DataPDU* pdu, unsigned char* buffer, size_t capacity,
                            size_t* written);

// Frees every list of a built or parsed associate PDU record; safe on a
// cleared record and on one whose build or parse failed half way.
void destroyAssociatePDU(PRV_AssociatePDU* pdu);

// An associate PDU record whose lists are freed when the scope ends, built,
// parsed or failed half way.
class PRV_OwnedAssociatePDU {
  public:
    PRV_OwnedAssociatePDU() = default;
    ~PRV_OwnedAssociatePDU() { destroyAssociatePDU(&pdu_); }
    PRV_OwnedAssociatePDU(const PRV_OwnedAssociatePDU&) = delete;
    PRV_OwnedAssociatePDU& operator=(const PRV_OwnedAssociatePDU&) = delete;
    PRV_AssociatePDU* get() { return &pdu_; }
    PRV_AssociatePDU* operator->() { return &pdu_; }

  private:
    PRV_AssociatePDU pdu_{};
};

// Parses an A-ASSOCIATE-RQ or -AC. pdu holds the whole PDU, head included;
// pduLength is the length from its head and must fit in pdu. Every item is
// checked against what remains; a failure leaves lists for
// destroyAssociatePDU.
CONDITION parseAssociate(std::span<const std::byte> pdu, uint32_t pduLength,
                         PRV_AssociatePDU* assoc);

// Appends one DUL_PresentationContext per parsed context item to *out.
CONDITION translatePresentationContextList(LST_List** items, LST_List** roles, LST_List** out);

// Acceptor's conversion of a parsed A-ASSOCIATE-RQ into params (action
// AE 6); routine names the caller in failure texts. The peer's maximum PDU
// is stored in *sendLimit when sendLimit is not null. The parsed record
// keeps its lists: its owner frees them (PRV_OwnedAssociatePDU).
CONDITION DULPRV_convertAssociateRQ(PRV_AssociatePDU* assoc, DUL_AssociationParameters* params,
                                    uint32_t* sendLimit, const char* routine);

// Requestor's conversion of a parsed A-ASSOCIATE-AC into params (action
// AE 3): the accepted list, matched against params->requestedContexts.
CONDITION DULPRV_convertAssociateAC(PRV_AssociatePDU* assoc, DUL_AssociationParameters* params,
                                    uint32_t* sendLimit);

// parseAssociate and the acceptor's conversion without an association.
CONDITION DULPRV_translateAssocReq(std::span<const std::byte> pdu, uint32_t pduLength,
                                   DUL_AssociationParameters* params);

// Replaces trailing spaces by terminators.
void trimBlanks(char* text);

// Frees every item of a list of plain records (UIDs, roles, transfer
// syntaxes) and destroys the list; nothing when *list is null.
void DULPRV_freeItems(LST_List** list);

// Frees the contexts of *list with their transfer syntaxes and destroys the
// list (which sets *list to null); nothing when *list is null.
CONDITION freePresentationContextList(LST_List** list);

// Every DUL record is allocated cleared through DULPRV_calloc (calloc by
// default; tests swap in one that fails) and released with free, so that
// records made by one module can be freed by another.
extern void* (*DULPRV_calloc)(size_t count, size_t size);

template <class T> T* DULPRV_allocCleared() {
    return static_cast<T*>(DULPRV_calloc(1, sizeof(T)));
}

struct DULPRV_Free {
    void operator()(void* p) const { std::free(p); }
};

// Visits the items of a list (null or empty: none) without moving its cursor.
template <class T, class F> void DULPRV_forEach(const LST_List* list, F&& visit) {
    for (LST_Node* n = list ? list->head : nullptr; n != nullptr; n = n->next)
        visit(*static_cast<T*>(static_cast<void*>(n)));
}
