/*
 * Affinity tables of sticky ports.
 *
 * Records hang in 256 buckets (a spare array from the executor's stock),
 * chained newest first through their pool elements' links. An address
 * record is idle-expired when no connection uses it (num 0) and it has aged
 * longer than the port's sticky time; an SSL record when it is older than
 * the sticky time, whatever its count. Expired records go lazily, when a
 * lookup passes them, and at the periodic collection.
 *
 * lockAffinity guards every table and the record pool: select, insert and
 * collection expect the caller to hold it; the other operations take it.
 */
#include "EXC_AffinityTable.h"

#include <cstring>

#include "EXC_Executor.h"
#include "EXC_Host.h"
#include "EXC_List.h"
#include "EXC_Log.h"
#include "EXC_MemoryPool.h"
#include "EXC_Port.h"
#include "EXC_SSLAffinity.h"
#include "EXC_Server.h"
#include "EXC_Types.h"

// The bucket array is borrowed from the executor's spare-array stock, so one spare must hold every
// bucket head; with 8-byte pointers, 256 heads need 2048 bytes.
static_assert(EXC_PATE_BYTES >= EXC_AT_NUM_BUCKETS * sizeof(PoolElement*), "a spare array holds 256 bucket heads");

namespace {

AffinityRecord* prv_ATRecord(PoolElement* pmpe) { return EXC_MPObject<AffinityRecord>(pmpe); }

uint32_t prv_ATMask(const AffinityTable* pat, uint32_t ulClientAddr)
{
    return ulClientAddr & pat->pport->ulStickyClientAddrMask;
}

/* The first octet of an address in wire order. */
int32_t prv_ATAddressBucket(uint32_t ulMaskedAddr) { return static_cast<int32_t>(ulMaskedAddr & 0xFF); }

int32_t prv_ATSslBucket(const SslSessionId* pssl)
{
    // Only bytes 3 and 7 of the session ID pick the bucket, so IDs shorter than 8 bytes still read
    // those bytes; with bytes 200 and 100 the bucket is (200 + 100) % 256 = 44.
    return static_cast<int32_t>((static_cast<uint32_t>(pssl->aucId[3]) + pssl->aucId[7]) % EXC_AT_NUM_BUCKETS);
}

bool prv_ATIsExpired(const AffinityTable* pat, const AffinityRecord* par, uint32_t ulNow)
{
    // The unsigned subtraction ulNow - age stays correct across a wrap of the host clock. With a
    // sticky time of 300 and an age of 1000, the record is expired at 1301 but not at 1300.
    const uint32_t ulSticky = pat->pport->ulStickyTime;
    if (pat->pport->usAffinityType == EXC_AFFINITY_SSL) return ulNow - par->age > ulSticky;
    // An address record with any live connection never expires, whatever its age, so a record
    // pinned by EXC_AT_SDA_PIN uses stays.
    return par->num == 0 && ulNow - par->age > ulSticky;
}

bool prv_ATSameSslId(const SslSessionId* pa, const SslSessionId* pb)
{
    // A record without a session ID never matches. The length is checked against EXC_SSL_ID_MAX
    // before memcmp, so a bad stored length cannot make the compare read past aucId.
    return pa != nullptr && pa->usLength == pb->usLength && pa->usLength <= EXC_SSL_ID_MAX &&
           memcmp(pa->aucId, pb->aucId, pa->usLength) == 0;
}

void prv_ATInitHashtableContents(AffinityTable* pat)
{
    if (pat == nullptr) {
        EXC_TRACE(0, "EXC_ATIHC() pat=null\n");
        return;
    }
    if (pat->pate == nullptr) {
        EXC_TRACE(0, "EXC_ATIHC() pat->pate=null\n");
        return;
    }
    // Clears every head without freeing anything, so it is only for a freshly taken array; a
    // filled table is emptied through EXC_ATDeallocateHashtableContents.
    for (uint32_t i = 0; i < EXC_AT_NUM_BUCKETS; ++i) pat->pate[i] = nullptr;
}

/* Unlinks one record from its bucket and gives it, with its session ID, back to the pools. Caller holds lockAffinity. */
void prv_ATDeleteRecord(AffinityTable* pat, PoolElement* pmpe, int32_t iIndex)
{
    if (pat == nullptr) {
        EXC_TRACE(0, "EXC_ATDR() pat=null\n");
        return;
    }
    if (pat->pate == nullptr) {
        EXC_TRACE(0, "EXC_ATDR() pat->pate=null\n");
        return;
    }
    if (iIndex < 0 || static_cast<uint32_t>(iIndex) >= EXC_AT_NUM_BUCKETS) {
        EXC_TRACE(0, "EXC_ATDR: index out of bounds.\n");
        return;
    }
    // The record is unlinked before its element is freed, so the bucket chain never points into
    // the free pool.
    EXC_ListUnlink<&PoolElement::pmpeNext, &PoolElement::pmpePrev>(&pat->pate[iIndex], pmpe);
    AffinityRecord* par = prv_ATRecord(pmpe);
    // The session ID lives in its own pool element, owned by the record since insertion, so it
    // goes back together with the record.
    if (par->pssl != nullptr && par->pssl->pmpe != nullptr) EXC_MPFreeMemoryPoolElement(par->pssl->pmpe);
    par->pssl = nullptr;
    EXC_MPFreeMemoryPoolElement(pmpe);
}

}  // namespace

int32_t EXC_ATInit(AffinityTable* pat, Port* pport)
{
    if (pat == nullptr) {
        EXC_TRACE(0, "EXC_ATInit() pat=null\n");
        return EXC_ERR_FAILED;
    }
    if (pport == nullptr) {
        EXC_TRACE(0, "EXC_ATInit() pport=null\n");
        return EXC_ERR_FAILED;
    }
    pat->pport = pport;
    // When no spare array is left, pport is already set but pate stays null, so every later
    // operation on this table only traces and returns.
    pat->pate = static_cast<PoolElement**>(EXC_GetPate());
    if (pat->pate == nullptr) return EXC_ERR_AFFINITY_NO_ELEMENT;
    prv_ATInitHashtableContents(pat);
    // The level is checked first so that the full table walk is skipped unless level-5 tracing is
    // on.
    if (EXC_LogLevelPasses(EXC_LogTraceLevel(), 5)) EXC_ATLogDebug(pat);
    return EXC_OK;
}

void EXC_ATDeallocateHashtableContents(AffinityTable* pat)
{
    if (pat == nullptr) {
        EXC_TRACE(0, "EXC_ATDHC() pat=null\n");
        return;
    }
    if (pat->pate == nullptr) {
        EXC_TRACE(0, "EXC_ATDHC() pat->pate=null\n");
        return;
    }
    // One lock hold covers the whole emptying, so no lookup sees a half-emptied table.
    EXC_LockGuard guard(&peTheZTExecutor->lockAffinity);
    for (uint32_t i = 0; i < EXC_AT_NUM_BUCKETS; ++i) {
        while (pat->pate[i] != nullptr) prv_ATDeleteRecord(pat, pat->pate[i], static_cast<int32_t>(i));
    }
}

void EXC_ATDelete(AffinityTable* pat)
{
    if (pat == nullptr) {
        EXC_TRACE(0, "EXC_ATDelete() pat=null\n");
        return;
    }
    if (pat->pate == nullptr) {
        EXC_TRACE(0, "EXC_ATDelete() pat->pate=null\n");
        return;
    }
    // Records are returned to the pools before the bucket array is freed, because their removal
    // walks pate.
    EXC_ATDeallocateHashtableContents(pat);
    EXC_HostFree(pat->pate);
    pat->pport = nullptr;
    pat->pate = nullptr;
}

int32_t EXC_ATSelectRecord(AffinityTable* pat, uint32_t ulClientAddr, uint32_t ulServerAddr, AffinityRecord** ppar,
                           int32_t* piIndex, SslSessionId* pssl)
{
    if (pat == nullptr) {
        EXC_TRACE(0, "EXC_ATSR() pat=null\n");
        return EXC_ERR_FAILED;
    }
    if (pat->pate == nullptr) {
        EXC_TRACE(0, "EXC_ATSR() pat->pate=null\n");
        return EXC_ERR_FAILED;
    }
    if (ppar == nullptr) {
        EXC_TRACE(0, "EXC_ATSR() ppar=null\n");
        return EXC_ERR_FAILED;
    }
    if (piIndex == nullptr) {
        EXC_TRACE(0, "EXC_ATSR() piATHashTableIndex=null\n");
        return EXC_ERR_FAILED;
    }
    const uint16_t usKind = pat->pport->usAffinityType;
    const uint32_t ulMasked = prv_ATMask(pat, ulClientAddr);
    int32_t iIndex = 0;
    // Each kind fixes the bucket hash: an address kind passed a session ID, or a port of neither
    // kind, fails with -1 and leaves *piIndex unset.
    if (usKind == EXC_AFFINITY_ADDRESS) {
        if (pssl != nullptr) {
            EXC_TRACE(3, "ATSR() SSL data passed into address affinity type\n");
            return EXC_ERR_FAILED;
        }
        iIndex = prv_ATAddressBucket(ulMasked);
    } else if (usKind == EXC_AFFINITY_SSL) {
        // An SSL lookup without a usable ID returns -26 before *piIndex is written;
        // EXC_ATInsertRecord relies on its own SSL argument check to catch this case.
        if (pssl == nullptr || pssl->usLength == 0) {
            EXC_TRACE(5, "ATSR() exit nosuchrecord.\n");
            return EXC_ERR_NO_AFFINITY_RECORD;
        }
        iIndex = prv_ATSslBucket(pssl);
    } else {
        EXC_TRACE(3, "ATSR() Invalid Port affinity type\n");
        return EXC_ERR_FAILED;
    }
    *piIndex = iIndex;
    EXC_TRACE(5, "ATSR() entry. pat=0x%X cli=0x%X srv=0x%X i=%d\n", pat, ulMasked, ulServerAddr, iIndex);
    EXC_TRACE(5, "ATSR() Affinity type %d\n", usKind);

    const uint32_t ulNow = EXC_HostTime();
    PoolElement* pmpeNext = nullptr;
    for (PoolElement* pmpe = pat->pate[iIndex]; pmpe != nullptr; pmpe = pmpeNext) {
        // The next link is saved first because the current element may go back to the pool in this
        // iteration.
        pmpeNext = pmpe->pmpeNext; /* the record may be deleted below */
        AffinityRecord* par = prv_ATRecord(pmpe);
        if (usKind == EXC_AFFINITY_ADDRESS) {
            /* The matching record is the answer even when expired: the caller decides. */
            if (par->cli == ulMasked && (ulServerAddr == 0 || par->srv->ulAddress == ulServerAddr)) {
                *ppar = par;
                EXC_TRACE(5, "ATSR() exit success.\n");
                return EXC_OK;
            }
            if (prv_ATIsExpired(pat, par, ulNow)) prv_ATDeleteRecord(pat, pmpe, iIndex);
        } else {
            if (prv_ATIsExpired(pat, par, ulNow)) {
                // Marking the age before deletion means a pointer to this record still held
                // elsewhere reads as about to be deleted.
                par->age = EXC_AT_AGE_DELETING;
                prv_ATDeleteRecord(pat, pmpe, iIndex);
            } else if (prv_ATSameSslId(par->pssl, pssl)) {
                *ppar = par;
                EXC_TRACE(5, "ATSR() exit success.\n");
                return EXC_OK;
            }
        }
    }
    EXC_TRACE(5, "ATSR() exit nosuchrecord.\n");
    return EXC_ERR_NO_AFFINITY_RECORD;
}

int32_t EXC_ATInsertRecord(AffinityTable* pat, uint32_t ulClientAddr, Server* pserver, AffinityRecord** ppar,
                           int32_t* piIndex, SslSessionId* pssl)
{
    if (pat == nullptr) {
        EXC_TRACE(0, "EXC_ATIR() pat=null\n");
        return EXC_ERR_FAILED;
    }
    if (pat->pate == nullptr) {
        EXC_TRACE(0, "EXC_ATIR() pat->pate=null\n");
        return EXC_ERR_FAILED;
    }
    const uint32_t ulMasked = prv_ATMask(pat, ulClientAddr);
    int32_t iIndex = -1;
    EXC_TRACE(5, "ATIR() entry. pat=0x%X cli=0x%X srv=0x%X i=%d\n", pat, ulMasked, pserver, iIndex);
    AffinityRecord* parFound = nullptr;
    // The address is masked again inside the select; masking is idempotent, so the key is
    // unchanged. The select also supplies the bucket and clears expired records from it before the
    // new one goes in.
    int32_t iRC = EXC_ATSelectRecord(pat, ulMasked, 0, &parFound, &iIndex, pssl);
    // Any result other than "no such record" counts as existing, including a -1 from the select.
    if (iRC != EXC_ERR_NO_AFFINITY_RECORD) {
        if (ppar != nullptr) *ppar = nullptr;
        EXC_TRACE(5, "ATIR() exit rc=%d\n", EXC_ERR_AFFINITY_EXISTS);
        return EXC_ERR_AFFINITY_EXISTS;
    }
    const bool bSsl = pat->pport->usAffinityType == EXC_AFFINITY_SSL;
    // This check must come before the bucket is used: for such arguments the select returned -26
    // without writing iIndex, which would still be -1.
    if (bSsl && (pssl == nullptr || pssl->usLength == 0)) {
        EXC_TRACE(3, "ATIR() Invalid SSL args passed\n");
        return EXC_ERR_FAILED;
    }
    PoolElement* pmpe = nullptr;
    if (EXC_iMPAllocateMemoryPoolElement(&peTheZTExecutor->mpAffinityRecords, &pmpe) != EXC_OK) {
        if (ppar != nullptr) *ppar = nullptr;
        EXC_TRACE(5, "ATIR() exit rc=%d\n", EXC_ERR_AFFINITY_NO_ELEMENT);
        return EXC_ERR_AFFINITY_NO_ELEMENT;
    }
    // The new record goes to the head of the bucket, so chains run newest first and the lookups
    // meet recent clients first.
    EXC_ListPushFront<&PoolElement::pmpeNext, &PoolElement::pmpePrev>(&pat->pate[iIndex], pmpe);

    AffinityRecord* par = prv_ATRecord(pmpe);
    par->cli = bSsl ? 0 : ulMasked;
    par->srv = pserver;
    par->num = 1;
    // An address record starts with age 0 and num 1, and begins to age only when its last use is
    // released; an SSL record ages from its creation, whatever its count.
    par->age = bSsl ? EXC_HostTime() : 0;
    par->pssl = bSsl ? pssl : nullptr;
    if (ppar != nullptr) *ppar = par;
    if (piIndex != nullptr) *piIndex = iIndex;
    EXC_TRACE(5, "ATIR() exit rc=%d\n", EXC_OK);
    return EXC_OK;
}

int32_t EXC_ATDeleteSDARecord(AffinityTable* pat, uint32_t ulClientAddr, AffinityRecord** ppar, int32_t* piIndex)
{
    if (pat == nullptr) {
        EXC_TRACE(0, "ATDSDAR() pat=null\n");
        return EXC_ERR_FAILED;
    }
    if (pat->pate == nullptr) {
        EXC_TRACE(0, "ATDSDAR() pat->pate=null\n");
        return EXC_ERR_FAILED;
    }
    EXC_LockGuard guard(&peTheZTExecutor->lockAffinity);
    const uint32_t ulMasked = prv_ATMask(pat, ulClientAddr);
    // Only the address hash is used, so this delete finds only address-kind records.
    const int32_t iIndex = prv_ATAddressBucket(ulMasked);
    EXC_TRACE(5, "ATDSDAR() entry. pat=0x%X cli=0x%X i=%d\n", pat, ulMasked, iIndex);
    if (piIndex != nullptr) *piIndex = iIndex;
    for (PoolElement* pmpe = pat->pate[iIndex]; pmpe != nullptr; pmpe = pmpe->pmpeNext) {
        AffinityRecord* par = prv_ATRecord(pmpe);
        if (par->cli == ulMasked) {
            if (ppar != nullptr) *ppar = par;
            prv_ATDeleteRecord(pat, pmpe, iIndex);
            EXC_TRACE(5, "ATDSDAR() exit success.\n");
            return EXC_OK;
        }
    }
    EXC_TRACE(5, "ATDSDAR() exit nosuchrecord.\n");
    return EXC_ERR_NO_AFFINITY_RECORD;
}

void EXC_ATDisconnectClient(AffinityTable* pat, uint32_t ulClientAddr, uint32_t ulServerAddr)
{
    if (pat == nullptr) {
        EXC_TRACE(5, "EXC_ATDC() pat=null\n");
        return;
    }
    if (pat->pate == nullptr) {
        EXC_TRACE(5, "EXC_ATDC() pat->pate=null\n");
        return;
    }
    EXC_LockGuard guard(&peTheZTExecutor->lockAffinity);
    const uint32_t ulMasked = prv_ATMask(pat, ulClientAddr);
    EXC_TRACE(5, "ATDC() entry. pat=0x%X cli=0x%X srv=0x%X\n", pat, ulMasked, ulServerAddr);
    AffinityRecord* par = nullptr;
    int32_t iIndex = 0;
    if (EXC_ATSelectRecord(pat, ulMasked, ulServerAddr, &par, &iIndex, nullptr) == EXC_OK) {
        // Releasing the last use, or releasing one when num is already 0, sets num to 0 and
        // restarts the age. For example num 3 becomes 2 and the record keeps its age.
        if (par->num <= 1) {
            par->num = 0;
            par->age = EXC_HostTime();
            EXC_TRACE(5, "ATDC() final\n");
        } else {
            par->num -= 1;
            EXC_TRACE(5, "ATDC() num=%d\n", par->num);
        }
    }
    EXC_TRACE(5, "ATDC() exit\n");
}

void EXC_ATRemoveServer(AffinityTable* pat, Server* pserver)
{
    if (pat == nullptr) {
        EXC_TRACE(5, "EXC_ATRS() pat=null\n");
        return;
    }
    if (pat->pate == nullptr) {
        EXC_TRACE(5, "EXC_ATRS() pat->pate=null\n");
        return;
    }
    EXC_TRACE(5, "ATRS() entry. pat=0x%X srv=0x%X\n", pat, pserver);
    for (uint32_t i = 0; i < EXC_AT_NUM_BUCKETS; ++i) {
        // The lock is taken and released per bucket, so other holders of lockAffinity can run
        // between buckets of a long removal.
        EXC_LockGuard guard(&peTheZTExecutor->lockAffinity);
        PoolElement* pmpeNext = nullptr;
        for (PoolElement* pmpe = pat->pate[i]; pmpe != nullptr; pmpe = pmpeNext) {
            pmpeNext = pmpe->pmpeNext;
            if (prv_ATRecord(pmpe)->srv == pserver) prv_ATDeleteRecord(pat, pmpe, static_cast<int32_t>(i));
        }
    }
    EXC_TRACE(5, "ATRS() exit\n");
}

int32_t EXC_ATGarbageCollect(AffinityTable* pat)
{
    if (pat == nullptr) {
        EXC_TRACE(5, "EXC_ATGC() pat=null\n");
        return EXC_ERR_FAILED;
    }
    if (pat->pport == nullptr) {
        EXC_TRACE(5, "EXC_ATGC() pat->pport=null\n");
        return EXC_ERR_FAILED;
    }
    if (pat->pate == nullptr) {
        EXC_TRACE(5, "EXC_ATGC() pat->pate=null\n");
        return EXC_ERR_FAILED;
    }
    const uint16_t usKind = pat->pport->usAffinityType;
    EXC_TRACE(5, "ATGC() entry. pat=0x%X pport=0x%X port=%d pate=0x%X\n", pat, pat->pport,
              EXC_Ntohs(pat->pport->usPort), pat->pate);
    const uint32_t ulNow = EXC_HostTime();
    for (uint32_t i = 0; i < EXC_AT_NUM_BUCKETS; ++i) {
        PoolElement* pmpeNext = nullptr;
        for (PoolElement* pmpe = pat->pate[i]; pmpe != nullptr; pmpe = pmpeNext) {
            EXC_TRACE(5, "ATGC() i=%d pmpe=0x%X\n", i, pmpe);
            pmpeNext = pmpe->pmpeNext;
            EXC_TRACE(5, "ATGC() pmpeNext=0x%X\n", pmpeNext);
            AffinityRecord* par = prv_ATRecord(pmpe);
            EXC_TRACE(5, "ATGC() par=0x%X\n", par);
            /* Only records of the table's own kind are judged. */
            const bool bSslRecord = par->pssl != nullptr;
            // A record's kind is told by whether it carries a session ID. An address table leaves
            // records with an ID alone, and an SSL table leaves records without one.
            if (usKind == EXC_AFFINITY_ADDRESS && !bSslRecord && prv_ATIsExpired(pat, par, ulNow)) {
                EXC_TRACE(5, "ATGC() deleting\n");
                prv_ATDeleteRecord(pat, pmpe, static_cast<int32_t>(i));
            } else if (usKind == EXC_AFFINITY_SSL && bSslRecord && prv_ATIsExpired(pat, par, ulNow)) {
                // As in the select, the age is marked before the record is deleted.
                par->age = EXC_AT_AGE_DELETING;
                prv_ATDeleteRecord(pat, pmpe, static_cast<int32_t>(i));
            }
        }
    }
    if (EXC_LogLevelPasses(EXC_LogTraceLevel(), 5)) EXC_ATLogDebug(pat);
    EXC_TRACE(5, "ATGC() exit. pat=0x%X\n", pat);
    return EXC_OK;
}

void EXC_ARLogDebug(AffinityRecord* par)
{
    if (par == nullptr) return;
    // The age column is the time since the record's age stamp, not the stamp itself.
    EXC_TRACE(5, "ARLD(): par=0x%X cli=0x%X num=%d age=%d srv=0x%X\n", par, par->cli, par->num,
              EXC_HostTime() - par->age, par->srv);
}

void EXC_ATLogDebug(AffinityTable* pat)
{
    // A table without a port is not dumped at all, while one without buckets still logs its entry
    // and exit lines.
    if (pat == nullptr || pat->pport == nullptr) return;
    EXC_TRACE(5, "ATLD() entry: pat=0x%X pport=0x%X port=%d pate=0x%X\n", pat, pat->pport,
              EXC_Ntohs(pat->pport->usPort), pat->pate);
    if (pat->pate != nullptr) {
        for (uint32_t i = 0; i < EXC_AT_NUM_BUCKETS; ++i) {
            for (PoolElement* pmpe = pat->pate[i]; pmpe != nullptr; pmpe = pmpe->pmpeNext) {
                EXC_TRACE(5, "ATLD: i=%d\n", i);
                EXC_ARLogDebug(prv_ATRecord(pmpe));
            }
        }
    }
    EXC_TRACE(5, "ATLD() exit\n");
}
