/*
 * High-availability messages, the partner lists and gratuitous ARP: see
 * EXC_HaMsg.h.
 *
 * Sending runs inside a machine step (lockConfig, lockHaQueue held); the
 * machine's sendbuf is used by one step at a time. Records leave a queue
 * only once the message that carries them was handed to the output, so a
 * partner that cannot be reached loses nothing. Receipt checks every length
 * before reading, and accepts a message only on the heartbeat pair whose
 * remote address sent it to its local address.
 */
#include "EXC_HaMsg.h"

#include <cstring>

#include "EXC_Cluster.h"
#include "EXC_ClusterSet.h"
#include "EXC_ConnectionRecord.h"
#include "EXC_ConnectionTable.h"
#include "EXC_Executor.h"
#include "EXC_Gre.h"
#include "EXC_HaQueueOps.h"
#include "EXC_Linux.h"
#include "EXC_Log.h"
#include "EXC_MemoryPool.h"
#include "EXC_PacketHeaders.h"
#include "EXC_Port.h"
#include "EXC_Server.h"
#include "EXC_Send.h"

namespace {

void prv_WriteHeader(HaFsm* pfsm, uint16_t usCmd, uint16_t usRecnb)
{
    HaHeader hdr{1, HA_VERSION, pfsm->addr, usCmd, usRecnb};
    std::memcpy(pfsm->sendbuf, &hdr, sizeof(hdr));
}

void prv_SetRecnb(HaFsm* pfsm, uint16_t usRecnb)
{
    std::memcpy(pfsm->sendbuf + offsetof(HaHeader, recnb), &usRecnb, sizeof(usRecnb));
}

/* Copies a queued record: the plain part always, the NAT half for kind 6 only. */
void prv_CopyQueued(uint8_t* pucDst, const HaDbRecord* phr)
{
    std::memcpy(pucDst, phr, HA_DB_PLAIN_BYTES);
    if (phr->cmd != HA_DB_CONNECTION_NAT) return;
    std::memcpy(pucDst + offsetof(HaDbRecord, nat_l_port), &phr->nat_l_port, 4);
    std::memcpy(pucDst + offsetof(HaDbRecord, nat_l_addr), &phr->nat_l_addr,
                offsetof(HaDbRecord, ucReserved43) - offsetof(HaDbRecord, nat_l_addr));
}

/* Builds the queued updates (up to 26); the number built. */
uint32_t prv_BuildUpdate(HaFsm* pfsm, uint32_t* pulLen)
{
    uint32_t n = 0;
    while (*pulLen + sizeof(HaDbRecord) <= HA_DB_UPDATE_LIMIT) {
        auto* phr = static_cast<const HaDbRecord*>(EXC_QPeek(pfsm->ha_qh, static_cast<int32_t>(n)));
        if (phr == nullptr) break;
        EXC_TRACE(5, "Retreive from at %8.8X\n\r", phr);
        EXC_TRACE(5, "Retrieve cmd %d ports:%d:%d \n\r", phr->cmd, phr->l_port, phr->r_port);
        prv_CopyQueued(pfsm->sendbuf + *pulLen, phr);
        *pulLen += sizeof(HaDbRecord);
        n++;
    }
    return n;
}

/* Builds a reach message: queued changes (outside a full copy), else the whole list; changes built. */
uint32_t prv_BuildReach(HaFsm* pfsm, uint32_t* pulLen, uint16_t* pusRecnb)
{
    uint32_t nQueued = 0;
    uint8_t* pucRec = pfsm->sendbuf + sizeof(HaHeader);
    int32_t iQueued = f_countQ(pfsm->re_qh);
    if (pfsm->re_qh != 0 && iQueued > 0 && pfsm->sub != ZT_SYNC_OUT) {
        EXC_TRACE(5, "Upd Add ZT_DB_REACH %d record(s)\n\r", iQueued);
        for (; nQueued < HA_MAX_REACH_CHANGES; nQueued++) {
            auto* pq = static_cast<const HaReachRecord*>(EXC_QPeek(pfsm->re_qh, static_cast<int32_t>(nQueued)));
            if (pq == nullptr) break;
            HaReachRecord rec{};
            rec.addr = pq->addr;
            rec.mask = pq->mask;
            rec.type = pq->type;
            rec.status = pq->status;
            std::memcpy(pucRec + nQueued * sizeof(rec), &rec, sizeof(rec));
        }
        *pusRecnb = static_cast<uint16_t>(nQueued);
    } else {
        for (uint32_t t = 0; t < pfsm->reachCount; t++) {
            const ReachTarget* pt = &pfsm->targets[t];
            HaReachRecord rec{};
            rec.addr = pt->addr;
            rec.mask = pt->mask;
            rec.type = pt->Type;
            rec.status = pt->MyStat;
            std::memcpy(pucRec + t * sizeof(rec), &rec, sizeof(rec));
        }
        *pusRecnb = pfsm->reachCount;
    }
    *pulLen = sizeof(HaHeader) + *pusRecnb * sizeof(HaReachRecord);
    return nQueued;
}

void prv_Drop(int32_t iHandle, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) f_getQ(iHandle);
}

/* The device that holds the address as one of its own, or null. */
kl_net_device* prv_DeviceHolding(uint32_t ulAddr)
{
    kl_net_device* pfound = nullptr;
    kl_read_lock(&kl_dev_base_lock);
    for (kl_net_device* pdev = kl_dev_base(); pdev != nullptr && pfound == nullptr; pdev = pdev->next) {
        if (pdev->ip_ptr == nullptr) continue;
        for (const kl_in_ifaddr* pifa = pdev->ip_ptr->ifa_list; pifa != nullptr; pifa = pifa->ifa_next)
            if (pifa->ifa_local == ulAddr) pfound = pdev;
    }
    kl_read_unlock(&kl_dev_base_lock);
    return pfound;
}

/* A full-copy candidate: a client-side, packet-made record of a known, non-proxy port with a server. */
bool prv_CopyWorthy(Executor* pexec, ConnectionRecord* pcr)
{
    if ((pcr->ucFlags & (EXC_CRF_SERVER_SIDE | EXC_CRF_ALLOCATED)) != 0 || pcr->psrv == nullptr) return false;
    Cluster* pclus = nullptr;
    Port* pport = nullptr;
    if (EXC_CSSelectCluster(pexec->pClusterSet, pcr->ulClusterAddr, &pclus) != 0 || pclus == nullptr) return false;
    if (EXC_CSelectPort(pclus, pcr->ulClusterPort, &pport) != 0 || pport == nullptr) return false;
    return !(pport->sMethod == EXC_METHOD_NAT && pport->bCbrProxy != 0);
}

/* The most records a message of this command may carry. */
uint32_t prv_MaxRecords(uint16_t usCmd)
{
    switch (usCmd) {
    case ZT_DB_UPDATE: return HA_MAX_DB_UPDATE;
    case ZT_DB_SYNC_RSP: return HA_MAX_DB_SYNC;
    case ZT_DB_REACH: return HA_MAX_REACH_CHANGES;
    default: return 0;
    }
}

uint32_t prv_RecordSize(uint16_t usCmd) { return usCmd == ZT_DB_REACH ? sizeof(HaReachRecord) : sizeof(HaDbRecord); }

/* Removes entry k of n from an array of entries of one list, moving the later ones up. */
template <typename T>
void prv_RemoveAt(T* pa, uint16_t* pusCount, uint32_t k)
{
    for (uint32_t i = k; i + 1 < *pusCount; i++) pa[i] = pa[i + 1];
    std::memset(&pa[*pusCount - 1], 0, sizeof(T));
    (*pusCount)--;
}

}  // namespace

/* ---- building and sending ---- */

/*
 * One full-copy message: walk the buckets from sync_counter; whenever 28
 * records are collected send them at once, and stop at the end of a bucket
 * in which a message went out. What remains goes out through the caller.
 * A record that may not be copied is skipped alone, never the rest of its
 * bucket.
 */
void EXC_HaFullCopyStep(HaFsm* pfsm, uint32_t ulSrc, uint32_t ulDst)
{
    Executor* pexec = pfsm->pexec;
    ConnectionTable* pct = pctTheZTConnectionTable;
    uint16_t usRecnb = 0;
    uint32_t ulBucket = pfsm->sync_counter;
    EXC_LockGuard guard(&pexec->lockConnectionTable);
    while (pct != nullptr && ulBucket <= EXC_CT_HASH_MASK) {
        bool bSentHere = false;
        for (PoolElement* pmpe = pct->apmpeBuckets[ulBucket]; pmpe != nullptr; pmpe = pmpe->pmpeNext) {
            ConnectionRecord* pcr = EXC_MPObject<ConnectionRecord>(pmpe);
            if (!prv_CopyWorthy(pexec, pcr)) continue;
            HaDbRecord rec{};
            EXC_CRFillHaRecord(&rec, HA_DB_CONNECTION, pcr);
            std::memcpy(pfsm->sendbuf + sizeof(HaHeader) + usRecnb * sizeof(HaDbRecord), &rec, sizeof(rec));
            if (++usRecnb < HA_MAX_DB_SYNC) continue;
            prv_SetRecnb(pfsm, usRecnb);
            ZtrHaXmit(ulSrc, ulDst, pfsm->sendbuf, sizeof(HaHeader) + usRecnb * sizeof(HaDbRecord), pfsm->port);
            usRecnb = 0;
            bSentHere = true;
        }
        ulBucket++;
        if (bSentHere) break;
    }
    pfsm->sync_counter = ulBucket > EXC_CT_HASH_MASK ? EXC_CT_NUM_BUCKETS : ulBucket;
    prv_SetRecnb(pfsm, usRecnb);
}

void ZtrHaSnd(HaFsm* pfsm, uint32_t ulDst, uint16_t usCmd)
{
    if (ulDst == 0) return;
    pfsm->cnt.ulCntSnd++;
    /* From the local address of the first pair with that partner, else from the dispatcher's own. */
    uint32_t ulSrc = 0;
    if (EXC_getLocalAddressHB(pfsm, ulDst, &ulSrc) != 0) ulSrc = pfsm->pexec->NFA;
    prv_WriteHeader(pfsm, usCmd, 0);
    uint32_t ulLen = sizeof(HaHeader);
    uint32_t nUpdates = 0;
    uint32_t nReach = 0;
    switch (usCmd) {
    case ZT_DB_UPDATE:
        pfsm->cnt.ulCntSndDbUpd++;
        nUpdates = prv_BuildUpdate(pfsm, &ulLen);
        prv_SetRecnb(pfsm, static_cast<uint16_t>(nUpdates));
        break;
    case ZT_DB_REACH: {
        pfsm->cnt.ulCntSndDbReach++;
        uint16_t usRecnb = 0;
        nReach = prv_BuildReach(pfsm, &ulLen, &usRecnb);
        prv_SetRecnb(pfsm, usRecnb);
        break;
    }
    case ZT_DB_SYNC_RSP: {
        pfsm->cnt.ulCntSndDbSyncRsp++;
        EXC_HaFullCopyStep(pfsm, ulSrc, ulDst);
        uint16_t usRecnb;
        std::memcpy(&usRecnb, pfsm->sendbuf + offsetof(HaHeader, recnb), sizeof(usRecnb));
        ulLen = sizeof(HaHeader) + usRecnb * sizeof(HaDbRecord);
        break;
    }
    case ZT_HEARTBEATQ:
    case ZT_HEARTBEATR:
    case ZT_DB_SYNC_REQ:
    case ZT_DB_SYNC_DONE:
    case ZT_GET_ACTIVE:
    case ZT_LET_ACTIVE:
        pfsm->cnt.ulCntSndMisc++;
        break;
    default:
        break;
    }
    EXC_TRACE(5, "ZtrHaSnd(): Sending pkt...\n");
    if (ZtrHaXmit(ulSrc, ulDst, pfsm->sendbuf, ulLen, pfsm->port) != 0) return;
    prv_Drop(pfsm->ha_qh, nUpdates);
    prv_Drop(pfsm->re_qh, nReach);
}

int32_t ZtrHaXmit(uint32_t ulSrc, uint32_t ulDst, const uint8_t* pucMsg, uint32_t ulLen, uint16_t usPort)
{
    EXC_SendStorage st = EXC_SendNewStorage(ulDst, EXC_GRE_OUTER_LEN + ulLen);
    if (st.eFault == EXC_SendFault::NoNfa) EXC_TRACE(6, "ZtrHaXmit: Returning; NFA has not yet been set.\n");
    if (st.eFault == EXC_SendFault::NoMemory) EXC_TRACE(1, "ZtrHaXmit: Could not get an sk_buff.\n");
    kl_sk_buff* skb = st.skb;
    if (skb == nullptr) return -1;
    std::memcpy(skb->data + EXC_GRE_OUTER_LEN, pucMsg, ulLen);
    if (EXC_unipacket(skb, ulSrc, ulDst, ulDst, usPort, static_cast<uint16_t>(ulLen), EXC_GREKEY_HA) != 0 ||
        EXC_send_packet(skb, ulDst) != 0) {
        kl_kfree_skb(skb);
        return -1;
    }
    return 0;
}

/* ---- receipt ---- */

void ZtrHaRcv(uint8_t* pucMsg, uint32_t ulSrcAddr, uint32_t ulMsgLen)
{
    EXC_TRACE(5, "ZtrHaRcv received pkt. src=0x%X\n", ulSrcAddr);
    if (ulMsgLen < sizeof(HaHeader)) return;
    HaHeader hdr;
    std::memcpy(&hdr, pucMsg, sizeof(hdr));
    if (hdr.vers != HA_VERSION) {
        EXC_TRACE(1, "ZtrHaRcv: error unknown version %d.\n", hdr.vers);
        return;
    }
    /* The outer header stands in front of the message: one 20-byte IPv4 header, no fragment, lengths agreeing. */
    const uint8_t* pucIp = pucMsg - EXC_GRE_OUTER_LEN;
    uint16_t usFrag = EXC_Ntohs(EXC_PHRead16(pucIp + offsetof(IpHdr, usFragOff)));
    if (pucIp[0] != 0x45 || (usFrag & 0x3FFF) != 0 ||
        EXC_Ntohs(EXC_PHRead16(pucIp + offsetof(IpHdr, usTotLen))) != ulMsgLen + EXC_GRE_OUTER_LEN)
        return;
    uint32_t ulDst = EXC_PHRead32(pucIp + offsetof(IpHdr, ulDstAddr));

    Executor* pexec = peTheZTExecutor;
    EXC_LockGuard guard(&pexec->lockConfig);
    HaFsm* pfsm;
    if (pexec->fsmPrimary.addr != 0 && pexec->fsmPrimary.addr == hdr.fsmAddr) {
        EXC_TRACE(1, "ZtrHaRcv: fsmPri\n");
        pfsm = &pexec->fsmPrimary;
    } else if (pexec->fsmBackup.addr != 0 && pexec->fsmBackup.addr == hdr.fsmAddr) {
        EXC_TRACE(1, "ZtrHaRcv: fsmBkp\n");
        pfsm = &pexec->fsmBackup;
    } else {
        EXC_TRACE(1, "ZtrHaRcv error: unknown fsm address 0x%X.\n", hdr.fsmAddr);
        return;
    }
    if (pfsm->state == ZT_IDLE) {
        EXC_TRACE(1, "ZtrHaRcv error: FSM is idle.  Returning.\n");
        return;
    }
    if (hdr.cmd < ZT_DB_UPDATE || hdr.cmd > ZT_LET_ACTIVE) {
        EXC_TRACE(1, "ZtrHaRcv: Error: rcvd bogus command %d.\n", hdr.cmd);
        return;
    }
    /* The records are read in place: their count must fit the message and the command's maximum. */
    if (hdr.recnb > prv_MaxRecords(hdr.cmd) ||
        static_cast<uint32_t>(hdr.recnb) * prv_RecordSize(hdr.cmd) > ulMsgLen - sizeof(HaHeader))
        return;
    /* Only the pair's partner, writing to the pair's own local address over that link, is heard. */
    uint32_t iPair = 0;
    for (; iPair < pfsm->hbCount; iPair++)
        if (pfsm->pairs[iPair].raddr == ulSrcAddr && pfsm->pairs[iPair].laddr == ulDst) break;
    if (iPair == pfsm->hbCount) return;
    kl_net_device* pdevLocal = prv_DeviceHolding(ulDst);
    if (prv_DeviceHolding(ulSrcAddr) != nullptr || pdevLocal == nullptr || EXC_getDeviceForTarget(ulSrcAddr) != pdevLocal)
        return;
    EXC_TRACE(5, "ZtrHaRcv: Found HB pair.  Calling run_machine.\n");
    pfsm->pairs[iPair].stat = 1;
    pfsm->pairs[iPair].ulBeatsMissed = 0;
    if (pfsm->peer == HA_NO_PEER || iPair < pfsm->peer) pfsm->peer = static_cast<uint8_t>(iPair);
    run_machine(pfsm, hdr.cmd, pucMsg, ulSrcAddr);
    pfsm->cnt.ulCntRcv++;
}

/* ---- lists ---- */

int32_t add_heartbeat(HaFsm* pfsm, uint32_t ulLocal, uint32_t ulRemote)
{
    if (pfsm->hbCount >= HA_MAX_PAIRS) return -1;
    HeartbeatPair* pp = &pfsm->pairs[pfsm->hbCount++];
    std::memset(pp, 0, sizeof(*pp));
    pp->laddr = ulLocal;
    pp->raddr = ulRemote;
    return 0;
}

int32_t del_heartbeat(HaFsm* pfsm, uint32_t ulAddr)
{
    for (uint32_t i = 0; i < pfsm->hbCount; i++) {
        if (pfsm->pairs[i].raddr != ulAddr && pfsm->pairs[i].laddr != ulAddr) continue;
        prv_RemoveAt(pfsm->pairs, &pfsm->hbCount, i);
        return 0;
    }
    return -1;
}

int32_t add_reach(HaFsm* pfsm, uint32_t ulAddr, uint32_t ulMask, uint8_t ucType)
{
    if (pfsm->reachCount >= HA_MAX_TARGETS) return -1;
    ReachTarget* pt = &pfsm->targets[pfsm->reachCount++];
    std::memset(pt, 0, sizeof(*pt));
    pt->addr = ulAddr;
    pt->mask = ulMask;
    pt->Type = ucType;
    return 0;
}

int32_t del_reach(HaFsm* pfsm, uint32_t ulAddr)
{
    for (uint32_t i = 0; i < pfsm->reachCount; i++) {
        if (pfsm->targets[i].addr != ulAddr) continue;
        prv_RemoveAt(pfsm->targets, &pfsm->reachCount, i);
        return 0;
    }
    return -1;
}

void HaChgReach(HaFsm* pfsm, uint32_t ulAddr, uint8_t ucStatus, uint8_t ucType)
{
    ReachTarget* pt = nullptr;
    for (uint32_t i = 0; i < pfsm->reachCount && pt == nullptr; i++)
        if (pfsm->targets[i].addr == ulAddr) pt = &pfsm->targets[i];
    if (pt == nullptr) return;
    if (pfsm->re_qh != 0) {
        /* One queued change per target: a newer status replaces the one still waiting. */
        HaReachRecord* pq = nullptr;
        for (int32_t k = 0; pq == nullptr; k++) {
            auto* p = static_cast<HaReachRecord*>(EXC_QPeek(pfsm->re_qh, k));
            if (p == nullptr) break;
            if (p->addr == ulAddr) pq = p;
        }
        if (pq == nullptr) pq = static_cast<HaReachRecord*>(f_putQ(pfsm->re_qh, nullptr));
        if (pq == nullptr) {
            EXC_TRACE(1, ">>>Cannot get memory in re queue\n\r");
        } else {
            std::memset(pq, 0, sizeof(*pq));
            pq->addr = ulAddr;
            pq->mask = pt->mask;
            pq->type = ucType;
            pq->status = ucStatus;
        }
    }
    pt->MyStat = ucStatus;
    pt->Time = EXC_HostTime();
}

int32_t EXC_getRemoteAddressHB(HaFsm* pfsm, uint32_t ulLocal, uint32_t* pulRemote)
{
    for (uint32_t i = 0; i < pfsm->hbCount; i++) {
        if (pfsm->pairs[i].laddr != ulLocal) continue;
        *pulRemote = pfsm->pairs[i].raddr;
        return 0;
    }
    return -1;
}

int32_t EXC_getLocalAddressHB(HaFsm* pfsm, uint32_t ulRemote, uint32_t* pulLocal)
{
    for (uint32_t i = 0; i < pfsm->hbCount; i++) {
        if (pfsm->pairs[i].raddr != ulRemote) continue;
        *pulLocal = pfsm->pairs[i].laddr;
        return 0;
    }
    return -1;
}

/* ---- announcing the cluster addresses ---- */

int32_t gratuitous_arp(uint32_t ulAddr)
{
    kl_net_device* pdev = EXC_getDeviceForTarget(ulAddr);
    if (pdev == nullptr) return -1;
    kl_arp_send(KL_ARPOP_REQUEST, KL_ETH_P_IP, ulAddr, pdev, ulAddr, nullptr, nullptr, nullptr);
    return 0;
}

/* The answers follow the machine's state after each step (EXC_HaSyncArpQuiet); these mark the points. */
void HaEnableArp(HaFsm*) {}
void HaDisableArp(HaFsm*) {}

void EXC_HaSyncArpQuiet(Executor* pexec)
{
    static uint32_t s_aulQuiet[1024];
    uint32_t n = 0;
    if (pexec->pClusterSet != nullptr) {
        for (Cluster* pc = pexec->pClusterSet->pclusHead; pc != nullptr && n < 1024; pc = pc->pclusNext) {
            HaFsm* pfsm = EXC_getFsmForCluster(pc->sPrimaryHost);
            if (pfsm == nullptr || pfsm->state == ZT_IDLE || pfsm->state == ZT_ACTIVE) continue;
            s_aulQuiet[n++] = pc->Address;
        }
    }
    kl_arp_quiet_set(s_aulQuiet, n);
}
