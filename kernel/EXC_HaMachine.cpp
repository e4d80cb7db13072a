/*
 * The high-availability machine: its timers, the state table zt_fsm and its
 * actions, the choice of the partner to talk to and the counting of missed
 * heartbeats.
 *
 * A machine decides whether this dispatcher owns a set of cluster addresses
 * (ZT_ACTIVE) or stands by (ZT_STANDBY), and whether the two connection
 * tables are in step (the substate). Every event enters through run_machine
 * with lockConfig held by the caller; run_machine takes lockHaQueue around
 * the step, and the actions take lockConnectionTable inside it.
 */
#include <cstring>

#include "EXC_Cluster.h"
#include "EXC_ClusterSet.h"
#include "EXC_ConnectionRecord.h"
#include "EXC_ConnectionTable.h"
#include "EXC_Executor.h"
#include "EXC_HaFsm.h"
#include "EXC_HaMachine.h"
#include "EXC_HaMsg.h"
#include "EXC_HaQueue.h"
#include "EXC_HaQueueOps.h"
#include "EXC_Log.h"
#include "EXC_Types.h"

namespace {

using HaAction = int32_t (*)(HaFsm*, uint16_t, const uint8_t*, uint32_t);

// One cell of zt_fsm: the state to enter when neither action names one, and up to two actions that
// run in order. An action that returns a nonzero value chooses the next state itself.
struct HaCell {
    uint8_t ucNext;
    HaAction a1;
    HaAction a2;
};

// Names used only in traces, indexed by state value. The order must follow the state enumeration.
const char* const kapszStates[ZT_NUM_STATES] = {"ZT_IDLE",    "ZT_LISTEN",  "ZT_ACTIVE",
                                                 "ZT_STANDBY", "ZT_PREEMPT", "ZT_ELECT"};
// Names for traces, indexed by event value. The order must follow the event enumeration, so adding
// an event means adding its name at the same position.
const char* const kapszEvents[ZT_NUM_EVENTS] = {
    "ZT_CREATE_BKP", "ZT_DELETE_BKP",   "ZT_DB_UPDATE", "ZT_DB_REACH", "ZT_HEARTBEATQ", "ZT_HEARTBEATR",
    "ZT_DB_SYNC_REQ", "ZT_DB_SYNC_RSP", "ZT_DB_SYNC_DONE", "ZT_GET_ACTIVE", "ZT_LET_ACTIVE", "ZT_T1_FIRED",
    "ZT_T2_FIRED",   "ZT_T3_FIRED",     "ZT_T4_FIRED",  "ZT_T5_FIRED", "ZT_T6_FIRED",   "ZT_T7_FIRED",
    "ZT_OPERATOR_SWITCH"};

// Sets the substate and counts a change only when the value actually differs, so repeated calls
// with the same substate are not counted.
void prv_SetSub(HaFsm* pfsm, uint8_t ucSub)
{
    if (pfsm->sub != ucSub) pfsm->cnt.ulCntSubStateChanges++;
    pfsm->sub = ucSub;
}

// Gives the address of the elected partner pair, or 0 when elect_prefered found no live pair.
uint32_t prv_Partner(const HaFsm* pfsm) { return pfsm->peer == HA_NO_PEER ? 0 : pfsm->pairs[pfsm->peer].raddr; }

// A message is an HaHeader followed directly by its records. The records may be unaligned, so
// callers copy each one out with memcpy rather than reading through this pointer.
const HaDbRecord* prv_DbRecords(const uint8_t* pucMsg)
{
    return reinterpret_cast<const HaDbRecord*>(pucMsg + sizeof(HaHeader));
}

uint16_t prv_RecordCount(const uint8_t* pucMsg)
{
    // Copies the header out so that an unaligned message buffer is never read through a struct
    // pointer.
    HaHeader hdr;
    std::memcpy(&hdr, pucMsg, sizeof(hdr));
    return hdr.recnb;
}

/* ---- timers ---- */

void zt_tim_init(HaFsm* pfsm)
{
    // Default tick counts for the timers, in timer order. Each timer i fires event ZT_T1_FIRED +
    // i, which relies on the seven timer events following one another in the enumeration.
    static constexpr uint32_t kaulVal[HA_NUM_TIMERS] = {15, 4, 4, 1, 100, 1, 3};
    for (uint32_t i = 0; i < HA_NUM_TIMERS; i++) {
        pfsm->timers[i].state = HA_TIMER_IDLE;
        pfsm->timers[i].val = kaulVal[i];
        pfsm->timers[i].cur = 0;
        pfsm->timers[i].event = ZT_T1_FIRED + i;
    }
}

// Sets the defaults of a new machine: primary role, manual strategy, idle, not synchronized, and
// the default HA port.
void backup_init(HaFsm* pfsm)
{
    pfsm->role = HA_ROLE_PRIMARY;
    pfsm->strat = HA_STRATEGY_MANUAL;
    pfsm->state = ZT_IDLE;
    pfsm->sub = ZT_NOT_SYNCHRONIZED;
    pfsm->port = HA_PORT_DEFAULT;
}

/* ---- actions ---- */

int32_t err(HaFsm* pfsm, uint16_t usEvent, const uint8_t* pucMsg, uint32_t)
{
    // Traces only when there is no message, as with timer events. Returning 0 lets the cell's own
    // next state apply.
    if (pucMsg == nullptr) EXC_TRACE(1, "\n\r>>>Error in State %d, Event %d\n\r", pfsm->state, usEvent);
    return 0;
}

// Takes ownership of the addresses: enables ARP and sends a gratuitous ARP for each cluster. In
// mutual mode only clusters whose primary host equals this machine's address are announced. Only
// successful sends are counted.
int32_t u1(HaFsm* pfsm, uint16_t, const uint8_t*, uint32_t)
{
    HaEnableArp(pfsm);
    Executor* pexec = pfsm->pexec;
    if (pexec->pClusterSet == nullptr) return 0;
    bool bMutual = pfsm->mode == HA_MODE_MUTUAL;
    for (Cluster* pc = pexec->pClusterSet->pclusHead; pc != nullptr; pc = pc->pclusNext) {
        if (bMutual && pc->sPrimaryHost != pfsm->addr) continue;
        int32_t iRC = gratuitous_arp(pc->Address);
        if (iRC == 0) {
            pfsm->cnt.ulCntGratArp++;
            if (bMutual)
                EXC_TRACE(5, "Sent GRAT ARP for :%s \n\r", inet_ntoa(pc->Address));
            else
                EXC_TRACE(5, "Sent a gratuitous arp for :%s \n\r", inet_ntoa(pc->Address));
        } else if (bMutual) {
            EXC_TRACE(1, "Error %d sending GRAT ARP for :%s \n\r", iRC, inet_ntoa(pc->Address));
        } else {
            EXC_TRACE(1, "Error %d sending a gratuitous arp for :%s \n\r", iRC, inet_ntoa(pc->Address));
        }
    }
    return 0;
}

// Hands ownership to the partner: tells it ZT_LET_ACTIVE, then stops answering ARP.
int32_t u0(HaFsm* pfsm, uint16_t, const uint8_t*, uint32_t)
{
    ZtrHaSnd(pfsm, prv_Partner(pfsm), ZT_LET_ACTIVE);
    HaDisableArp(pfsm);
    return 0;
}

// Returns the machine to a resting state. On ZT_DELETE_BKP both queues are emptied and deleted and
// ARP is enabled again. Every event stops all timers and marks the tables as not in step.
int32_t a0(HaFsm* pfsm, uint16_t usEvent, const uint8_t*, uint32_t)
{
    if (usEvent == ZT_DELETE_BKP) {
        while (f_getQ(pfsm->ha_qh) != nullptr) {}
        while (f_getQ(pfsm->re_qh) != nullptr) {}
        f_deleteQ(pfsm->ha_qh);
        f_deleteQ(pfsm->re_qh);
        HaEnableArp(pfsm);
    }
    for (uint32_t i = 0; i < HA_NUM_TIMERS; i++) zt_stop_timer(pfsm, i);
    prv_SetSub(pfsm, ZT_NOT_SYNCHRONIZED);
    return 0;
}

int32_t a1(HaFsm* pfsm, uint16_t usEvent, const uint8_t*, uint32_t)
{
    // Only creation resets the partner and creates the two queues that ZtrHaSnd later reads from.
    if (usEvent == ZT_CREATE_BKP) {
        pfsm->peer = HA_NO_PEER;
        pfsm->ha_qh = f_createQ("haqueue", 0, 12, 0);
        pfsm->re_qh = f_createQ("requeue", 0, 12, 0);
    }
    // Reached from ZT_PREEMPT after err. The partner asked first, so this side yields with
    // ZT_LET_ACTIVE. T1 is then restarted on every path.
    if (usEvent == ZT_GET_ACTIVE) ZtrHaSnd(pfsm, prv_Partner(pfsm), ZT_LET_ACTIVE);
    zt_start_timer(pfsm, HA_T1);
    return 0;
}

void prv_ApplyReach(HaFsm* pfsm, const uint8_t* pucMsg)
{
    // For each reach record, updates the first target with the same address with the remote status
    // and the time it arrived. Records for unknown addresses are ignored.
    uint16_t usCount = prv_RecordCount(pucMsg);
    if (usCount != 0) EXC_TRACE(5, "Got ZT_DB_REACH : %d\n\r", usCount);
    for (uint16_t r = 0; r < usCount; r++) {
        HaReachRecord rec;
        std::memcpy(&rec, pucMsg + sizeof(HaHeader) + r * sizeof(HaReachRecord), sizeof(rec));
        for (uint32_t t = 0; t < pfsm->reachCount; t++) {
            if (pfsm->targets[t].addr != rec.addr) continue;
            pfsm->targets[t].RemStat = rec.status;
            pfsm->targets[t].RTime = EXC_HostTime();
            break;
        }
    }
}

int32_t a2(HaFsm* pfsm, uint16_t usEvent, const uint8_t* pucMsg, uint32_t ulSrc)
{
    if (pucMsg == nullptr) {
        EXC_TRACE(1, ">>>Error in State %s, action a2, Event %s, pkt=0x%x\n", kapszStates[pfsm->state],
                  kapszEvents[usEvent], 0);
    }
    // Every event that reaches a2 restarts T2, including timer events with no message. T2
    // therefore fires only after a quiet interval.
    zt_start_timer(pfsm, HA_T2);
    /* Each accepted part of a full copy shows progress: the copy timer counts only a stall. */
    if (usEvent == ZT_DB_SYNC_RSP && pfsm->sub == ZT_SYNC_IN)
        zt_start_timer(pfsm, HA_T5);
    else if (pfsm->sub != ZT_SYNCHRONIZED && !timer_is_active(pfsm, HA_T5))
        zt_start_timer(pfsm, HA_T5);
    // A timer event carries no message, so only the timers above change.
    if (pucMsg == nullptr) return 0;
    if (usEvent == ZT_DB_UPDATE || usEvent == ZT_DB_SYNC_RSP) {
        uint16_t usCount = prv_RecordCount(pucMsg);
        // Each database record is handed to ec_ha_sync one at a time. The count in the header
        // decides how many records are read.
        for (uint16_t r = 0; r < usCount; r++) {
            HaDbRecord rec;
            std::memcpy(&rec, prv_DbRecords(pucMsg) + r, sizeof(rec));
            int32_t iRC = ec_ha_sync(pfsm, &rec);
            EXC_TRACE(5, "Added record - rc = %d\n\r", iRC);
        }
    } else if (usEvent == ZT_DB_REACH) {
        prv_ApplyReach(pfsm, pucMsg);
    } else if (usEvent == ZT_HEARTBEATQ) {
        ZtrHaSnd(pfsm, ulSrc, ZT_HEARTBEATR);
    }
    return 0;
}

// Runs the active side's periodic work on each T4 firing. It sends a heartbeat query to every pair
// and sends pending reach data unless a full copy is going out. During a full copy it sends up to
// 10 ZT_DB_SYNC_RSP messages per tick. When synchronized, it drains the update queue.
int32_t a3(HaFsm* pfsm, uint16_t usEvent, const uint8_t* pucMsg, uint32_t ulSrc)
{
    if (usEvent == ZT_T4_FIRED) {
        for (uint32_t i = 0; i < pfsm->hbCount; i++) ZtrHaSnd(pfsm, pfsm->pairs[i].raddr, ZT_HEARTBEATQ);
        uint32_t ulPartner = prv_Partner(pfsm);
        if (f_countQ(pfsm->re_qh) > 0 && pfsm->sub != ZT_SYNC_OUT) ZtrHaSnd(pfsm, ulPartner, ZT_DB_REACH);
        if (pfsm->sub == ZT_SYNC_OUT) {
            for (int step = 0; step < 10; step++) {
                // a3 itself never advances sync_counter. The copy ends once the counter exceeds
                // EXC_CT_HASH_MASK, and then the partner gets ZT_DB_SYNC_DONE and a final reach
                // message.
                if (pfsm->sync_counter > EXC_CT_HASH_MASK) {
                    ZtrHaSnd(pfsm, ulPartner, ZT_DB_SYNC_DONE);
                    ZtrHaSnd(pfsm, ulPartner, ZT_DB_REACH);
                    // Announces the addresses again only if this side is meant to hold them: under
                    // the manual strategy, or as an automatic primary.
                    bool bAnnounce = pfsm->strat == HA_STRATEGY_MANUAL ||
                                     (pfsm->role == HA_ROLE_PRIMARY && pfsm->strat == HA_STRATEGY_AUTO);
                    if (bAnnounce && pfsm->state == ZT_ACTIVE) {
                        EXC_TRACE(5, "a3: QM 3/12/2000 63749: Issuing grat arps upon synching.\n");
                        u1(pfsm, usEvent, pucMsg, ulSrc);
                    }
                    prv_SetSub(pfsm, ZT_SYNCHRONIZED);
                    break;
                }
                ZtrHaSnd(pfsm, ulPartner, ZT_DB_SYNC_RSP);
            }
        } else if (pfsm->sub == ZT_SYNCHRONIZED) {
            /* Each message takes up to 26 records; one that takes none (no partner, no route) ends the round. */
            while (f_countQ(pfsm->ha_qh) > 0) {
                // When a send takes nothing from the queue, the loop ends instead of spinning for
                // the rest of the tick.
                int32_t iBefore = f_countQ(pfsm->ha_qh);
                ZtrHaSnd(pfsm, ulPartner, ZT_DB_UPDATE);
                if (f_countQ(pfsm->ha_qh) == iBefore) break;
            }
        }
    }
    // T4 is restarted after every call, whatever the event. This is how ZT_LET_ACTIVE and
    // ZT_DB_SYNC_REQ start the periodic tick.
    zt_start_timer(pfsm, HA_T4);
    return 0;
}

// Asks the partner for a full copy and starts T5. In ZT_STANDBY, if T5 fires before a response
// arrives, s0 runs again.
int32_t s0(HaFsm* pfsm, uint16_t, const uint8_t*, uint32_t)
{
    prv_SetSub(pfsm, ZT_SYNC_IN);
    ZtrHaSnd(pfsm, prv_Partner(pfsm), ZT_DB_SYNC_REQ);
    zt_start_timer(pfsm, HA_T5);
    return 0;
}

// Begins sending a full copy from the first position. The records themselves go out on later T4
// ticks through a3.
int32_t s1(HaFsm* pfsm, uint16_t, const uint8_t*, uint32_t)
{
    prv_SetSub(pfsm, ZT_SYNC_OUT);
    pfsm->sync_counter = 0;
    ZtrHaSnd(pfsm, prv_Partner(pfsm), ZT_DB_REACH);
    return 0;
}

// Asks the partner for ownership. T3 is started only if idle, so repeated requests do not push
// back the deadline after which ZT_PREEMPT turns active.
int32_t s2(HaFsm* pfsm, uint16_t, const uint8_t*, uint32_t)
{
    if (!timer_is_active(pfsm, HA_T3)) zt_start_timer(pfsm, HA_T3);
    ZtrHaSnd(pfsm, prv_Partner(pfsm), ZT_GET_ACTIVE);
    return 0;
}

// Tells whether any target has this side's status ucMine together with the partner's status
// ucTheirs.
bool prv_AnyTarget(const HaFsm* pfsm, uint8_t ucMine, uint8_t ucTheirs)
{
    for (uint32_t t = 0; t < pfsm->reachCount; t++)
        if (pfsm->targets[t].MyStat == ucMine && pfsm->targets[t].RemStat == ucTheirs) return true;
    return false;
}

// Decides between standby and preemption after an event in ZT_STANDBY. Its nonzero return becomes
// the state, overriding the cell's ZT_ELECT.
int32_t tSun(HaFsm* pfsm, uint16_t usEvent, const uint8_t* pucMsg, uint32_t ulSrc)
{
    if (usEvent == ZT_DB_SYNC_DONE) {
        prv_SetSub(pfsm, ZT_SYNCHRONIZED);
        zt_stop_timer(pfsm, HA_T5);
    }
    // No decision is made until the tables are in step.
    if (pfsm->sub != ZT_SYNCHRONIZED) return ZT_STANDBY;
    // A target reachable here but not at the partner starts T7. If that is still true when T7
    // fires, this side asks for ownership.
    if (usEvent == ZT_T7_FIRED && prv_AnyTarget(pfsm, HA_REACH_REACHABLE, HA_REACH_UNREACHABLE)) {
        s2(pfsm, usEvent, pucMsg, ulSrc);
        return ZT_PREEMPT;
    }
    if (prv_AnyTarget(pfsm, HA_REACH_REACHABLE, HA_REACH_UNREACHABLE) && !timer_is_active(pfsm, HA_T7))
        zt_start_timer(pfsm, HA_T7);
    // Only an automatic primary preempts on its own. With no targets at all the loop below passes,
    // and it preempts.
    if (!(pfsm->role == HA_ROLE_PRIMARY && pfsm->strat == HA_STRATEGY_AUTO)) return ZT_STANDBY;
    for (uint32_t t = 0; t < pfsm->reachCount; t++)
        if (pfsm->targets[t].MyStat != HA_REACH_REACHABLE) return ZT_STANDBY;
    s2(pfsm, usEvent, pucMsg, ulSrc);
    return ZT_PREEMPT;
}

// The active side got traffic from a partner that also acts. A backup requests a full copy and
// stands by. A primary applies the message first, then does the same. Any other role returns 0,
// which leaves the machine in ZT_ELECT, where every event leads to ZT_IDLE without an action.
int32_t t1(HaFsm* pfsm, uint16_t usEvent, const uint8_t* pucMsg, uint32_t ulSrc)
{
    if (pfsm->role == HA_ROLE_BACKUP) {
        prv_SetSub(pfsm, ZT_SYNC_IN);
        ZtrHaSnd(pfsm, prv_Partner(pfsm), ZT_DB_SYNC_REQ);
        zt_start_timer(pfsm, HA_T5);
        return ZT_STANDBY;
    }
    if (pfsm->role == HA_ROLE_PRIMARY) {
        a2(pfsm, usEvent, pucMsg, ulSrc);
        s0(pfsm, usEvent, pucMsg, ulSrc);
        return ZT_STANDBY;
    }
    return 0;
}

// A heartbeat response keeps the active side active. A primary that is still marked not
// synchronized is marked synchronized here.
int32_t t2(HaFsm* pfsm, uint16_t, const uint8_t*, uint32_t)
{
    if (pfsm->role == HA_ROLE_PRIMARY && pfsm->state == ZT_ACTIVE && pfsm->sub == ZT_NOT_SYNCHRONIZED)
        pfsm->sub = ZT_SYNCHRONIZED;
    return ZT_ACTIVE;
}

/* ---- the table: [event][state] ---- */

constexpr HaCell IDLE_ERR = {ZT_IDLE, err, nullptr};
// Every event in ZT_ELECT leads to ZT_IDLE without an action.
constexpr HaCell ELECT_IDLE = {ZT_IDLE, nullptr, nullptr};
// A cell with no action that only moves to state s.
constexpr HaCell prv_L(uint8_t s) { return {s, nullptr, nullptr}; }

// Indexed [event][state]. Rows follow the event order and columns the state order, from ZT_IDLE to
// ZT_ELECT. Example: ZT_DB_REACH in ZT_STANDBY runs a2, which applies the records, and then tSun,
// whose return value picks the next state.
const HaCell zt_fsm[ZT_NUM_EVENTS][ZT_NUM_STATES] = {
    /* ZT_CREATE_BKP */
    {{ZT_LISTEN, a1, nullptr}, {ZT_LISTEN, a1, nullptr}, {ZT_LISTEN, a1, nullptr},
     {ZT_LISTEN, a1, nullptr}, {ZT_LISTEN, a1, nullptr}, ELECT_IDLE},
    /* ZT_DELETE_BKP */
    {IDLE_ERR, {ZT_IDLE, a0, nullptr}, {ZT_IDLE, a0, nullptr}, {ZT_IDLE, a0, nullptr},
     {ZT_IDLE, a0, nullptr}, ELECT_IDLE},
    /* ZT_DB_UPDATE */
    {IDLE_ERR, {ZT_STANDBY, a2, s0}, {ZT_ELECT, t1, nullptr}, {ZT_STANDBY, a2, nullptr},
     {ZT_PREEMPT, a2, s2}, ELECT_IDLE},
    /* ZT_DB_REACH */
    {IDLE_ERR, {ZT_STANDBY, a2, s0}, {ZT_ELECT, t1, nullptr}, {ZT_ELECT, a2, tSun},
     {ZT_PREEMPT, a2, s2}, ELECT_IDLE},
    /* ZT_HEARTBEATQ */
    {IDLE_ERR, {ZT_STANDBY, a2, s0}, {ZT_ELECT, t1, nullptr}, {ZT_ELECT, a2, tSun},
     {ZT_PREEMPT, a2, s2}, ELECT_IDLE},
    /* ZT_HEARTBEATR */
    {IDLE_ERR, prv_L(ZT_LISTEN), {ZT_ACTIVE, t2, nullptr}, prv_L(ZT_STANDBY), prv_L(ZT_PREEMPT), ELECT_IDLE},
    /* ZT_DB_SYNC_REQ */
    {IDLE_ERR, {ZT_LISTEN, err, nullptr}, {ZT_ACTIVE, a3, s1}, {ZT_STANDBY, s1, nullptr},
     {ZT_PREEMPT, err, nullptr}, ELECT_IDLE},
    /* ZT_DB_SYNC_RSP */
    {IDLE_ERR, {ZT_LISTEN, err, nullptr}, {ZT_ACTIVE, err, nullptr}, {ZT_STANDBY, a2, nullptr},
     {ZT_PREEMPT, err, nullptr}, ELECT_IDLE},
    /* ZT_DB_SYNC_DONE */
    {IDLE_ERR, {ZT_LISTEN, err, nullptr}, {ZT_ACTIVE, err, nullptr}, {ZT_ELECT, tSun, nullptr},
     {ZT_PREEMPT, err, nullptr}, ELECT_IDLE},
    /* ZT_GET_ACTIVE */
    {IDLE_ERR, {ZT_LISTEN, err, nullptr}, {ZT_STANDBY, a2, u0}, {ZT_STANDBY, u0, nullptr},
     {ZT_LISTEN, err, a1}, ELECT_IDLE},
    /* ZT_LET_ACTIVE */
    {IDLE_ERR, {ZT_ACTIVE, a3, u1}, {ZT_ACTIVE, err, nullptr}, {ZT_ACTIVE, a3, u1},
     {ZT_ACTIVE, a3, u1}, ELECT_IDLE},
    /* ZT_T1_FIRED */
    {IDLE_ERR, {ZT_ACTIVE, a3, u1}, prv_L(ZT_ACTIVE), prv_L(ZT_STANDBY), prv_L(ZT_PREEMPT), ELECT_IDLE},
    /* ZT_T2_FIRED */
    {IDLE_ERR, prv_L(ZT_LISTEN), prv_L(ZT_ACTIVE), {ZT_ACTIVE, a3, u1}, prv_L(ZT_PREEMPT), ELECT_IDLE},
    /* ZT_T3_FIRED */
    {IDLE_ERR, prv_L(ZT_LISTEN), prv_L(ZT_ACTIVE), prv_L(ZT_STANDBY), {ZT_ACTIVE, a3, u1}, ELECT_IDLE},
    /* ZT_T4_FIRED */
    {IDLE_ERR, prv_L(ZT_LISTEN), {ZT_ACTIVE, a3, nullptr}, prv_L(ZT_STANDBY), prv_L(ZT_PREEMPT), ELECT_IDLE},
    /* ZT_T5_FIRED */
    {IDLE_ERR, prv_L(ZT_LISTEN), prv_L(ZT_ACTIVE), {ZT_STANDBY, s0, nullptr}, prv_L(ZT_PREEMPT), ELECT_IDLE},
    /* ZT_T6_FIRED */
    {IDLE_ERR, prv_L(ZT_LISTEN), {ZT_ACTIVE, u1, nullptr}, prv_L(ZT_STANDBY), prv_L(ZT_PREEMPT), ELECT_IDLE},
    /* ZT_T7_FIRED */
    {IDLE_ERR, prv_L(ZT_LISTEN), prv_L(ZT_ACTIVE), {ZT_ELECT, tSun, nullptr}, prv_L(ZT_PREEMPT), ELECT_IDLE},
    /* ZT_OPERATOR_SWITCH */
    {IDLE_ERR, {ZT_ACTIVE, a3, u1}, prv_L(ZT_ACTIVE), {ZT_PREEMPT, a2, s2},
     {ZT_PREEMPT, s2, nullptr}, ELECT_IDLE},
};

}  // namespace

/* ---- timers ---- */

void zt_start_timer(HaFsm* pfsm, uint32_t ulIndex)
{
    // Starting resets the count, so starting a running timer delays it by a full period.
    pfsm->timers[ulIndex].cur = 0;
    pfsm->timers[ulIndex].state = HA_TIMER_ACTIVE;
}

// Stopping keeps the count. The next start resets it.
void zt_stop_timer(HaFsm* pfsm, uint32_t ulIndex) { pfsm->timers[ulIndex].state = HA_TIMER_IDLE; }

int32_t timer_is_active(const HaFsm* pfsm, uint32_t ulIndex)
{
    return pfsm->timers[ulIndex].state == HA_TIMER_ACTIVE ? 1 : 0;
}

int32_t EXC_hafsmInit(HaFsm* pfsm, Executor* pexec)
{
    // Everything not set below starts at zero: queues, counters, pairs and targets.
    std::memset(pfsm, 0, sizeof(*pfsm));
    pfsm->pexec = pexec;
    pfsm->mode = HA_MODE_SINGLE;
    pfsm->addr = 0;
    zt_tim_init(pfsm);
    backup_init(pfsm);
    // Set after the zero fill, since a zero peer would name pair 0 as partner.
    pfsm->peer = HA_NO_PEER;
    return 0;
}

int32_t EXC_set_timer_value(HaFsm* pfsm, uint32_t ulIndex, uint32_t ulSeconds)
{
    // Timer values can change only while the machine is idle.
    if (pfsm->state != ZT_IDLE) return -1;
    if (ulIndex == 2) pfsm->cnt.ulTimer2 = ulSeconds;
    // Indexes run from 1 to HA_NUM_TIMERS, so index 1 is T1.
    if (ulIndex < 1 || ulIndex > HA_NUM_TIMERS || ulSeconds == 0) return -1;
    /* An hour at most, so the tick count cannot wrap. */
    if (ulSeconds > HA_TIMER_MAX_SECONDS) ulSeconds = HA_TIMER_MAX_SECONDS;
    // Stored as twice the seconds, in timer ticks. Example: index 2 with 30 seconds sets
    // timers[1].val to 60.
    pfsm->timers[ulIndex - 1].val = ulSeconds * 2;
    return 0;
}

/* ---- partner bookkeeping ---- */

void updateBeatsMissed(HaFsm* pfsm)
{
    // Counts one missed beat per tick for each pair marked live. elect_prefered clears the count
    // when a message arrives from that address, and drops the pair once the count passes 8.
    EXC_TRACE(9, "ubm: Entry.\n");
    for (uint32_t i = 0; i < pfsm->hbCount; i++) {
        HeartbeatPair* pp = &pfsm->pairs[i];
        EXC_TRACE(9, "ubm: i=%d, Remote_Address[i]=0x%X, ulBeatsMissed=%d.\n", i, pp->raddr, pp->ulBeatsMissed);
        if (pp->stat != 1) continue;
        EXC_TRACE(9, "ubm: incrementing ulBeatsMissed.\n");
        pp->ulBeatsMissed++;
    }
    EXC_TRACE(9, "ubm: Exit.\n");
}

// Elects as partner the first live pair in table order. A message from a pair's address makes that
// pair live again. Example: with pairs A and B live and A at 9 missed beats, A is dropped and B
// becomes the partner.
void elect_prefered(HaFsm* pfsm, uint32_t ulSrc)
{
    pfsm->peer = HA_NO_PEER;
    for (uint32_t i = 0; i < pfsm->hbCount; i++) {
        HeartbeatPair* pp = &pfsm->pairs[i];
        bool bCandidate;
        if (ulSrc != 0 && ulSrc == pp->raddr) {
            pp->stat = 1;
            pp->ulBeatsMissed = 0;
            bCandidate = true;
        } else if (pp->stat == 1 && pp->ulBeatsMissed > 8) {
            pp->stat = 0;
            bCandidate = false;
        } else {
            bCandidate = pp->stat == 1;
        }
        if (bCandidate && pfsm->peer == HA_NO_PEER) pfsm->peer = static_cast<uint8_t>(i);
    }
    // Without a partner, the tables can no longer be considered in step.
    if (pfsm->peer == HA_NO_PEER) prv_SetSub(pfsm, ZT_NOT_SYNCHRONIZED);
}

/* ---- the table: [event][state] ---- */

void run_machine(HaFsm* pfsm, uint16_t usEvent, const uint8_t* pucMsg, uint32_t ulSrc)
{
    // Both values index zt_fsm, so both are checked before any lock is taken.
    if (usEvent >= ZT_NUM_EVENTS) {
        EXC_TRACE(5, "run_machine: event=%d\n", usEvent);
        return;
    }
    if (pfsm->state >= ZT_NUM_STATES) {
        EXC_TRACE(5, "run_machine: state=%d\n", pfsm->state);
        return;
    }
    Executor* pexec = pfsm->pexec;
    EXC_HostLockTake(&pexec->lockHaQueue);
    // The partner is chosen before the actions, since they address it through prv_Partner.
    elect_prefered(pfsm, ulSrc);
    const HaCell& cell = zt_fsm[usEvent][pfsm->state];
    // Both actions always run, first a1 then a2. A nonzero return from the first wins over the
    // second, and otherwise the cell's state applies.
    int32_t iFirst = cell.a1 != nullptr ? cell.a1(pfsm, usEvent, pucMsg, ulSrc) : 0;
    int32_t iSecond = cell.a2 != nullptr ? cell.a2(pfsm, usEvent, pucMsg, ulSrc) : 0;
    if (iFirst != 0)
        pfsm->state = static_cast<uint8_t>(iFirst);
    else if (iSecond != 0)
        pfsm->state = static_cast<uint8_t>(iSecond);
    else
        pfsm->state = cell.ucNext;
    EXC_HostLockRelease(&pexec->lockHaQueue);
    // The state change is counted, and the ARP answers are brought in line, after the queue lock
    // is released.
    if (pfsm->state != pfsm->previous_state) {
        pfsm->cnt.ulCntStateChanges++;
        EXC_HaSyncArpQuiet(pexec);
    }
    pfsm->previous_state = pfsm->state;
}

// Advances every active timer by one tick and runs each expired timer's event through the machine,
// in timer order. It holds lockConfig because run_machine requires it.
void check_hafsm_timers(HaFsm* pfsm)
{
    EXC_LockGuard guard(&pfsm->pexec->lockConfig);
    for (uint32_t i = 0; i < HA_NUM_TIMERS; i++) {
        HaTimer* pt = &pfsm->timers[i];
        if (pt->state != HA_TIMER_ACTIVE) continue;
        pt->cur++;
        /* Reaching or passing the value fires: a value lowered below the count cannot be missed. */
        if (pt->cur < pt->val) continue;
        // The timer is made idle before its event runs, so an action that restarts it is not
        // undone.
        pt->state = HA_TIMER_IDLE;
        run_machine(pfsm, static_cast<uint16_t>(pt->event), nullptr, 0);
    }
    updateBeatsMissed(pfsm);
    /* Clusters come and go while a machine stands by: keep their ARP answers in line. */
    if (pfsm == &pfsm->pexec->fsmPrimary) EXC_HaSyncArpQuiet(pfsm->pexec);
}

/* ---- addresses ---- */

int32_t EXC_setFsmAddresses(Executor* pexec, uint32_t ulRole)
{
    // Every role needs a heartbeat pair for this dispatcher's address. Without one, nothing
    // changes. A primary watches its own address, a backup watches its partner's, and both roles
    // watch each of them on its own machine.
    uint32_t ulPartner = 0;
    if (EXC_getRemoteAddressHB(&pexec->fsmPrimary, pexec->NFA, &ulPartner) != 0) return EXC_ERR_NO_HB_PAIR;
    switch (ulRole) {
    case HA_ROLE_PRIMARY:
        pexec->fsmPrimary.addr = pexec->NFA;
        pexec->fsmBackup.addr = 0;
        return 0;
    case HA_ROLE_BACKUP:
        pexec->fsmPrimary.addr = ulPartner;
        pexec->fsmBackup.addr = 0;
        return 0;
    case HA_ROLE_BOTH:
        pexec->fsmPrimary.addr = pexec->NFA;
        pexec->fsmBackup.addr = ulPartner;
        return 0;
    default:
        return -1;
    }
}

// Looks up the machine that serves ulAddr on the single executor.
HaFsm* EXC_getFsm(uint32_t ulAddr) { return EXC_HaFsmForAddress(peTheZTExecutor, ulAddr); }

