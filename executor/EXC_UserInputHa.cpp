/*
 * The high-availability commands: configure and remove the pairing (40,
 * 41), reach targets (43, 44, 48), heartbeat pairs (45, 46), a machine's
 * status (47), the operator's takeover (51) and the machines' timers (the
 * set-timer request of 53). All but 53 hold lockConfig; the machines do the
 * work (EXC_HaFsm.h).
 */
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "EXC_CommandTable.h"
#include "EXC_Commands.h"
#include "EXC_Executor.h"
#include "EXC_HaCommands.h"
#include "EXC_HaFsm.h"
#include "EXC_Log.h"
#include "EXC_Types.h"
#include "EXC_UserInputInternal.h"

namespace {

/* Where command 40 leaves the reason of a refusal: a text behind its arguments. */
constexpr size_t kReasonOffset = 32;
// Buffer size for the refusal text, terminator included, so a longer reason is cut to 63
// characters by the snprintf below.
constexpr size_t kReasonSize = 64;

// Traces the reason, copies it into the payload and yields EXC_ERR_FAILED, so each refusal in
// prv_BackupAdd is a single return.
int32_t prv_Refuse(UCB* pucb, const char* pszReason)
{
    EXC_TRACE(1, "BkpAdd refused: %s\n", pszReason);
    // The reason goes at a fixed byte offset of the payload viewed as a UCB, the place the opening
    // comment names behind the arguments.
    char* psz = reinterpret_cast<char*>(pucb) + kReasonOffset;
    std::snprintf(psz, kReasonSize, "%s", pszReason);
    return EXC_ERR_FAILED;
}

// True if any of the first hbCount heartbeat pairs has ulLocal as its local address; with no pairs
// it is false.
bool prv_HasPairFrom(const HaFsm* pfsm, uint32_t ulLocal)
{
    for (uint32_t i = 0; i < pfsm->hbCount; i++)
        if (pfsm->pairs[i].laddr == ulLocal) return true;
    return false;
}

/* Command 40: everything is checked before the old pairing is taken down. */
int32_t prv_BackupAdd(Executor* pexec, HaCommandPayload* p)
{
    UCB* pucb = reinterpret_cast<UCB*>(p);
    uint8_t ucRole = static_cast<uint8_t>(p->ulArg1);
    uint8_t ucStrat = static_cast<uint8_t>(p->ulArg2);
    uint16_t usPort = static_cast<uint16_t>(p->ulArg3);
    EXC_LockGuard guard(&pexec->lockConfig);
    // Checks run in this order and the first failing one sets the reason, so role 3 with port 0
    // reports only the role.
    if (ucRole > HA_ROLE_BOTH) return prv_Refuse(pucb, "role must be 0, 1 or 2");
    if (ucStrat > HA_STRATEGY_MANUAL) return prv_Refuse(pucb, "strategy must be 0 or 1");
    if (usPort == 0) return prv_Refuse(pucb, "the HA port must not be 0");
    if (pexec->NFA == 0) return prv_Refuse(pucb, "the non-forwarding address is not set");
    if (!prv_HasPairFrom(&pexec->fsmPrimary, pexec->NFA))
        return prv_Refuse(pucb, "no heartbeat pair has the non-forwarding address as its local address");

    // Both machines are taken down even when only one was running, so no state from the old
    // pairing survives the new settings.
    run_machine(&pexec->fsmPrimary, ZT_DELETE_BKP, nullptr, 0);
    run_machine(&pexec->fsmBackup, ZT_DELETE_BKP, nullptr, 0);
    if (EXC_setFsmAddresses(pexec, ucRole) != 0) return EXC_OK;
    // HA_ROLE_BOTH makes both machines mutual; any other accepted role gives single mode.
    uint32_t ulMode = ucRole == HA_ROLE_BOTH ? HA_MODE_MUTUAL : HA_MODE_SINGLE;
    for (HaFsm* pfsm : {&pexec->fsmPrimary, &pexec->fsmBackup}) {
        pfsm->mode = ulMode;
        pfsm->strat = ucStrat;
        pfsm->port = usPort;
    }
    // With HA_ROLE_BOTH the primary machine plays primary and the backup machine plays backup;
    // otherwise both carry the requested role.
    pexec->fsmPrimary.role = ucRole == HA_ROLE_BOTH ? static_cast<uint8_t>(HA_ROLE_PRIMARY) : ucRole;
    pexec->fsmBackup.role = ucRole == HA_ROLE_BOTH ? static_cast<uint8_t>(HA_ROLE_BACKUP) : ucRole;
    run_machine(&pexec->fsmPrimary, ZT_CREATE_BKP, nullptr, 0);
    // In single mode the backup machine keeps its new settings but is not created.
    if (pexec->fsmPrimary.mode == HA_MODE_MUTUAL) run_machine(&pexec->fsmBackup, ZT_CREATE_BKP, nullptr, 0);
    return EXC_OK;
}

int32_t prv_BackupDel(Executor* pexec)
{
    EXC_LockGuard guard(&pexec->lockConfig);
    EXC_TRACE(5, "BkpDel entry.\n");
    run_machine(&pexec->fsmPrimary, ZT_DELETE_BKP, nullptr, 0);
    run_machine(&pexec->fsmBackup, ZT_DELETE_BKP, nullptr, 0);
    // Mode is reset after the delete events so status reports single mode; role, strategy and port
    // keep their last values.
    pexec->fsmPrimary.mode = HA_MODE_SINGLE;
    pexec->fsmBackup.mode = HA_MODE_SINGLE;
    EXC_TRACE(5, "BkpDel exit: iRC=%d\n", 0);
    return EXC_OK;
}

/* Commands 43 to 46: the list operation on both machines, the second only after the first succeeded. */
int32_t prv_ListCommand(Executor* pexec, HaCommandPayload* p)
{
    EXC_LockGuard guard(&pexec->lockConfig);
    int32_t iRC = 0;
    for (HaFsm* pfsm : {&pexec->fsmPrimary, &pexec->fsmBackup}) {
        // The header's command code picks the operation; any code other than the three named falls
        // to del_heartbeat, so only the four list commands may be routed here.
        switch (p->h.iCmd) {
        case EXC_COMMAND_AddReach: iRC = add_reach(pfsm, p->ulArg1, p->ulArg2, static_cast<uint8_t>(p->ulArg3)); break;
        case EXC_COMMAND_DelReach: iRC = del_reach(pfsm, p->ulArg1); break;
        case EXC_COMMAND_AddHB: iRC = add_heartbeat(pfsm, p->ulArg1, p->ulArg2); break;
        default: iRC = del_heartbeat(pfsm, p->ulArg1); break;
        }
        // On a primary failure the backup is left untouched; on a backup failure the primary's
        // change stays and the backup's code is returned.
        if (iRC != 0) break;
    }
    return iRC;
}

// Looks only at the first reachCount targets.
bool prv_HasTarget(const HaFsm* pfsm, uint32_t ulAddr)
{
    for (uint32_t i = 0; i < pfsm->reachCount; i++)
        if (pfsm->targets[i].addr == ulAddr) return true;
    return false;
}

/* Command 48: -1 when neither machine has the target, so a mistyped address does not pass for done. */
int32_t prv_ChgReach(Executor* pexec, HaCommandPayload* p)
{
    EXC_LockGuard guard(&pexec->lockConfig);
    if (!prv_HasTarget(&pexec->fsmPrimary, p->ulArg1) && !prv_HasTarget(&pexec->fsmBackup, p->ulArg1))
        return EXC_ERR_FAILED;
    // HaChgReach runs on both machines even when only one holds the target, and its result is not
    // checked.
    for (HaFsm* pfsm : {&pexec->fsmPrimary, &pexec->fsmBackup})
        HaChgReach(pfsm, p->ulArg1, static_cast<uint8_t>(p->ulArg2), static_cast<uint8_t>(p->ulArg3));
    return EXC_OK;
}

// All HA_MAX_PAIRS and HA_MAX_TARGETS slots are copied, not just the first hbCount or reachCount,
// so unused slots travel too.
void prv_CopyStatus(const HaFsm* pfsm, HaInfo* pinfo)
{
    pinfo->haFsmMode = pfsm->mode;
    pinfo->haFsmAddress = pfsm->addr;
    pinfo->haRole = pfsm->role;
    pinfo->haStrategy = pfsm->strat;
    pinfo->haState = pfsm->state;
    pinfo->haSubstate = pfsm->sub;
    pinfo->haPort = pfsm->port;
    pinfo->haHBCount = pfsm->hbCount;
    pinfo->haPeer = pfsm->peer;
    for (uint32_t i = 0; i < HA_MAX_PAIRS; i++) {
        const HeartbeatPair& hp = pfsm->pairs[i];
        HaInfoPair& out = pinfo->pairs[i];
        out.laddr = hp.laddr;
        out.raddr = hp.raddr;
        std::memcpy(out.paddr, hp.paddr, sizeof(out.paddr));
        out.stat = hp.stat;
        out.ulBeatsMissed = hp.ulBeatsMissed;
    }
    pinfo->haReachCount = pfsm->reachCount;
    for (uint32_t i = 0; i < HA_MAX_TARGETS; i++) {
        const ReachTarget& rt = pfsm->targets[i];
        HaInfoTarget& out = pinfo->targets[i];
        out.addr = rt.addr;
        out.mask = rt.mask;
        out.Type = rt.Type;
        out.MyStat = rt.MyStat;
        out.RemStat = rt.RemStat;
        out.Time = rt.Time;
        out.RTime = rt.RTime;
    }
}

int32_t prv_GetHAInfo(Executor* pexec, HaInfo* pinfo)
{
    // On entry haFsmAddress selects the machine; a successful copy overwrites it with that
    // machine's address.
    EXC_TRACE(9, "BkpStatus entry: addr=0x%X\n", pinfo->haFsmAddress);
    // The length is set before the lookup, so a failed reply still reports the full HaInfo size.
    pinfo->h.iLength = sizeof(HaInfo);
    int32_t iRC = EXC_OK;
    {
        EXC_LockGuard guard(&pexec->lockConfig);
        HaFsm* pfsm = EXC_getFsm(pinfo->haFsmAddress);
        if (pfsm == nullptr) {
            EXC_TRACE(9, "BkpStatus: NG.\n");
            iRC = EXC_ERR_FAILED;
        } else {
            EXC_TRACE(9, "BkpStatus copying status for: addr=0x%X\n", pinfo->haFsmAddress);
            prv_CopyStatus(pfsm, pinfo);
        }
    }
    EXC_TRACE(9, "\nBkpStatus exit.\n");
    return iRC;
}

int32_t prv_Takeover(Executor* pexec, HaCommandPayload* p)
{
    EXC_LockGuard guard(&pexec->lockConfig);
    HaFsm* pfsm = EXC_getFsm(p->ulArg1);
    // Takeover is allowed only for a manual-strategy machine in standby with a synchronized
    // substate; otherwise nothing is sent to the machine.
    if (pfsm == nullptr || pfsm->strat != HA_STRATEGY_MANUAL || pfsm->state != ZT_STANDBY ||
        pfsm->sub != ZT_SYNCHRONIZED)
        return EXC_ERR_FAILED;
    run_machine(pfsm, ZT_OPERATOR_SWITCH, nullptr, 0);
    return EXC_OK;
}

// Maps each command code to its handler; the four list codes share prv_ListCommand, which tells
// them apart by the code in the payload.
const EXC_CommandRow s_arowsHa[] = {
    EXC_UIRow<prv_BackupAdd>(EXC_COMMAND_BackupAdd),
    EXC_UIRow<prv_BackupDel>(EXC_COMMAND_BackupDel),
    EXC_UIRow<prv_ListCommand>(EXC_COMMAND_AddReach),
    EXC_UIRow<prv_ListCommand>(EXC_COMMAND_DelReach),
    EXC_UIRow<prv_ListCommand>(EXC_COMMAND_AddHB),
    EXC_UIRow<prv_ListCommand>(EXC_COMMAND_DelHB),
    EXC_UIRow<prv_GetHAInfo>(EXC_COMMAND_GetHAInfo),
    EXC_UIRow<prv_ChgReach>(EXC_COMMAND_ChgReach),
    EXC_UIRow<prv_Takeover>(EXC_COMMAND_Takeover),
};

}  // namespace

// The exported table is built from these rows.
extern const EXC_CommandTable g_excHaCommands = EXC_UITable(s_arowsHa);
