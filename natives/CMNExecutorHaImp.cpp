/*
 * The high-availability natives: the pairing, heartbeat pairs, reach
 * targets, a target's new state, takeover, and the state of one machine.
 *
 * A command the channel did not deliver is a failure: every native reports
 * it. The counts a machine's status gives are bounded by the arrays that
 * carry them.
 */
#include <arpa/inet.h>

#include <cstring>

#include "CMNExecutorInterfaceImp.h"
#include "CMNImpUtils.h"
#include "EXC_Commands.h"
#include "EXC_HaCommands.h"

namespace {

// Codes the HA natives return for their own checks and failures; the channel's own result is
// returned only by the status and pairing natives.
constexpr int CMN_HA_BAD_TIMER = -6;
constexpr int CMN_HA_TIMERS_FAILED = -17;
constexpr int CMN_HA_REACH_FAILED = -34;
constexpr int CMN_HA_HB_FAILED = -35;
constexpr int CMN_HA_TAKEOVER_FAILED = -36;
constexpr int CMN_HA_BAD_MASK = -46;
constexpr int CMN_HA_BAD_ADDRESS = -47;
// Bounds the heartbeat-pair and reach-target counts copied to Java, and sizes the local array used
// for each copy.
constexpr uint32_t CMN_HA_MAX_ITEMS = 32;
constexpr int32_t CMN_HA_INFO_LENGTH = 1320;

// Views the static record as an HA command, so every HA native shares the one record under the
// record guard.
HaCommandPayload* prv_Ha() { return reinterpret_cast<HaCommandPayload*>(&ucb); }

// Does not clear the record: callers clear and fill the arguments first, then this sets the header
// just before sending.
int prv_SendHa(int32_t iCmd)
{
    prv_Ha()->h.iCmd = iCmd;
    prv_Ha()->h.iLength = EXC_HA_COMMAND_LENGTH;
    return prv_EXC_Command(&ucb);
}

/* An HA command of these arguments on a cleared record. */
int prv_HaCommand(int32_t iCmd, uint32_t ulArg1, uint32_t ulArg2 = 0, uint32_t ulArg3 = 0)
{
    // Clearing first makes any argument the caller leaves out go as 0 rather than what an earlier
    // command left in the record.
    std::memset(&ucb, 0, EXC_HA_COMMAND_LENGTH);
    prv_Ha()->ulArg1 = ulArg1;
    prv_Ha()->ulArg2 = ulArg2;
    prv_Ha()->ulArg3 = ulArg3;
    return prv_SendHa(iCmd);
}

/* A command of the header only. */
int prv_HeaderCommand(int32_t iCmd)
{
    // Only the header is cleared and sent, so the rest of the record is neither cleared nor sent.
    std::memset(&ucb, 0, UCB_HEADER_SIZE);
    ucb.h.iCmd = iCmd;
    ucb.h.iLength = UCB_HEADER_SIZE;
    return prv_EXC_Command(&ucb);
}

// True only when JStringToAddr returns 0; the natives map false to their own code.
bool prv_Address(JNIEnv* env, jstring js, uint32_t* pul) { return JStringToAddr(env, js, pul) == 0; }

/* Writes an int array field from element 0 with ulCount values. */
void prv_SetArray(JNIEnv* env, jobject obj, const char* pszName, const int32_t* pai, uint32_t ulCount)
{
    SetJavaIntArrayField(env, obj, pszName, 0, static_cast<int32_t>(ulCount), pai);
}

}  // namespace

// Fills the Java status object from one GetHAInfo exchange; on a channel failure the channel
// result is returned and the object keeps only what it had.
CMN_NATIVE(jint, getHAInfoNative)(JNIEnv* env, jobject, jobject obj)
{
    CMN_GUARD_RECORD();
    int32_t iAddress = 0;
    GetJavaIntField(env, obj, "haFsmAddress", &iAddress);
    auto* pp = reinterpret_cast<HaInfo*>(&ucb);
    // The clear must come before the address is set, since both write the same static record.
    std::memset(&ucb, 0, CMN_HA_INFO_LENGTH);
    // The Java int is sent in network order, and the reply's address is turned back with ntohl
    // further down.
    pp->haFsmAddress = htonl(static_cast<uint32_t>(iAddress));
    pp->h.iCmd = EXC_COMMAND_GetHAInfo;
    pp->h.iLength = CMN_HA_INFO_LENGTH;
    int iRc = prv_EXC_Command(&ucb);
    if (iRc != 0) return iRc;
    // Clamps each count to 32, so a reply claiming 40 pairs yields 32 values and the same 32 is
    // written as haHBCount.
    uint32_t ulPairs = pp->haHBCount < CMN_HA_MAX_ITEMS ? pp->haHBCount : CMN_HA_MAX_ITEMS;
    uint32_t ulTargets = pp->haReachCount < CMN_HA_MAX_ITEMS ? pp->haReachCount : CMN_HA_MAX_ITEMS;
    SetJavaIntField(env, obj, "haFsmMode", static_cast<int32_t>(pp->haFsmMode));
    SetJavaIntField(env, obj, "haFsmAddress", static_cast<int32_t>(ntohl(pp->haFsmAddress)));
    SetJavaIntField(env, obj, "haRole", pp->haRole);
    SetJavaIntField(env, obj, "haStrategy", pp->haStrategy);
    SetJavaIntField(env, obj, "haState", pp->haState);
    SetJavaIntField(env, obj, "haSubstate", pp->haSubstate);
    SetJavaIntField(env, obj, "haPort", pp->haPort);
    SetJavaIntField(env, obj, "haHBCount", static_cast<int32_t>(ulPairs));
    SetJavaIntField(env, obj, "haPeer", pp->haPeer);
    // Reused for every array: each loop overwrites only the first ulPairs or ulTargets entries,
    // and only those are written out.
    int32_t ai[CMN_HA_MAX_ITEMS];
    for (uint32_t i = 0; i < ulPairs; i++) ai[i] = static_cast<int32_t>(ntohl(pp->pairs[i].laddr));
    prv_SetArray(env, obj, "haLocal_Address", ai, ulPairs);
    for (uint32_t i = 0; i < ulPairs; i++) ai[i] = static_cast<int32_t>(ntohl(pp->pairs[i].raddr));
    prv_SetArray(env, obj, "haRemote_Address", ai, ulPairs);
    for (uint32_t i = 0; i < ulPairs; i++) ai[i] = pp->pairs[i].stat;
    prv_SetArray(env, obj, "haStatus", ai, ulPairs);
    SetJavaIntField(env, obj, "haReachCount", static_cast<int32_t>(ulTargets));
    for (uint32_t i = 0; i < ulTargets; i++) ai[i] = static_cast<int32_t>(ntohl(pp->targets[i].addr));
    prv_SetArray(env, obj, "haAddress", ai, ulTargets);
    for (uint32_t i = 0; i < ulTargets; i++) ai[i] = static_cast<int32_t>(ntohl(pp->targets[i].mask));
    prv_SetArray(env, obj, "haMask", ai, ulTargets);
    for (uint32_t i = 0; i < ulTargets; i++) ai[i] = pp->targets[i].Type;
    prv_SetArray(env, obj, "haType", ai, ulTargets);
    for (uint32_t i = 0; i < ulTargets; i++) ai[i] = pp->targets[i].MyStat;
    prv_SetArray(env, obj, "haAddress_status", ai, ulTargets);
    for (uint32_t i = 0; i < ulTargets; i++) ai[i] = pp->targets[i].RemStat;
    prv_SetArray(env, obj, "haRemote_status", ai, ulTargets);
    for (uint32_t i = 0; i < ulTargets; i++) ai[i] = static_cast<int32_t>(pp->targets[i].Time);
    prv_SetArray(env, obj, "haLTimeStamp", ai, ulTargets);
    for (uint32_t i = 0; i < ulTargets; i++) ai[i] = static_cast<int32_t>(pp->targets[i].RTime);
    prv_SetArray(env, obj, "haRTimeStamp", ai, ulTargets);
    return 0;
}

// Role and strategy go into the record before the port is checked; a bad port returns -10 before
// anything is sent.
CMN_NATIVE(jint, backupAddNative)(JNIEnv* env, jobject, jint iRole, jint iStrategy, jstring jsPort)
{
    CMN_GUARD_RECORD();
    std::memset(&ucb, 0, EXC_HA_COMMAND_LENGTH);
    prv_Ha()->ulArg1 = static_cast<uint32_t>(iRole);
    prv_Ha()->ulArg2 = static_cast<uint32_t>(iStrategy);
    char szPort[16];
    // The port text must fit 16 bytes; get_number then gives -1 for any non-digit, so "80a" ends
    // as -10.
    if (jsPort == nullptr || CMN_GetLatin1Chars(env, jsPort, szPort, sizeof(szPort)) < 0) return CMN_ERR_BAD_PORT;
    int iPort = get_number(szPort);
    // An empty text gives 0 and is refused, as is 65536.
    if (iPort <= 0 || iPort > 65535) return CMN_ERR_BAD_PORT;
    prv_Ha()->ulArg3 = static_cast<uint32_t>(iPort);
    /* A refusal, or a command not delivered, is reported rather than taken as success. */
    return prv_SendHa(EXC_COMMAND_BackupAdd);
}

CMN_NATIVE(jint, backupDelNative)(JNIEnv*, jobject)
{
    CMN_GUARD_RECORD();
    return prv_HeaderCommand(EXC_COMMAND_BackupDel);
}

// Bad address text gives -47 and bad mask text gives -46; any nonzero channel result, whether
// undelivered or refused, becomes -34.
CMN_NATIVE(jint, addReachNative)(JNIEnv* env, jobject, jstring jsAddress, jstring jsMask, jint iType)
{
    CMN_GUARD_RECORD();
    uint32_t ulAddress = 0, ulMask = 0;
    if (!prv_Address(env, jsAddress, &ulAddress)) return CMN_HA_BAD_ADDRESS;
    if (!prv_Address(env, jsMask, &ulMask)) return CMN_HA_BAD_MASK;
    return prv_HaCommand(EXC_COMMAND_AddReach, ulAddress, ulMask, static_cast<uint32_t>(iType)) != 0 ? CMN_HA_REACH_FAILED : 0;
}

CMN_NATIVE(jint, delReachNative)(JNIEnv* env, jobject, jstring jsAddress)
{
    CMN_GUARD_RECORD();
    uint32_t ulAddress = 0;
    if (!prv_Address(env, jsAddress, &ulAddress)) return CMN_HA_BAD_ADDRESS;
    // A failed command is reported with the same -47 as unreadable address text.
    return prv_HaCommand(EXC_COMMAND_DelReach, ulAddress) != 0 ? CMN_HA_BAD_ADDRESS : 0;
}

// Bad local text gives -46 and bad partner text gives -47.
CMN_NATIVE(jint, addHBNative)(JNIEnv* env, jobject, jstring jsLocal, jstring jsPartner)
{
    CMN_GUARD_RECORD();
    uint32_t ulLocal = 0, ulPartner = 0;
    if (!prv_Address(env, jsLocal, &ulLocal)) return CMN_HA_BAD_MASK;
    if (!prv_Address(env, jsPartner, &ulPartner)) return CMN_HA_BAD_ADDRESS;
    if (prv_HaCommand(EXC_COMMAND_AddHB, ulLocal, ulPartner) == 0) return 0;
    // prv_EXC_Command zeroes iErrno before sending, so this is this command's reason; a command
    // that was not delivered leaves 0 and ends as -35.
    int32_t iErrno = ucb.h.iErrno;
    // Reasons -44 and -45 pass through unchanged; any other reason becomes -35.
    return iErrno == -44 || iErrno == -45 ? iErrno : CMN_HA_HB_FAILED;
}

CMN_NATIVE(jint, delHBNative)(JNIEnv* env, jobject, jstring jsAddress)
{
    CMN_GUARD_RECORD();
    uint32_t ulAddress = 0;
    if (!prv_Address(env, jsAddress, &ulAddress)) return CMN_HA_BAD_ADDRESS;
    return prv_HaCommand(EXC_COMMAND_DelHB, ulAddress) != 0 ? CMN_HA_BAD_ADDRESS : 0;
}

// Takes numbers, not texts: the address, status and type go into the record as the Java ints'
// bits, with no byte-order change.
CMN_NATIVE(jint, chgReachNative)(JNIEnv*, jobject, jint iAddress, jint iStatus, jint iType)
{
    CMN_GUARD_RECORD();
    return prv_HaCommand(EXC_COMMAND_ChgReach, static_cast<uint32_t>(iAddress), static_cast<uint32_t>(iStatus),
                         static_cast<uint32_t>(iType)) != 0 ? CMN_ERR_UNMAPPED : 0;
}

CMN_NATIVE(jint, takeoverNative)(JNIEnv* env, jobject, jstring jsAddress)
{
    CMN_GUARD_RECORD();
    uint32_t ulAddress = 0;
    // Unreadable address text returns -1, not one of the file's codes.
    if (!prv_Address(env, jsAddress, &ulAddress)) return -1;
    return prv_HaCommand(EXC_COMMAND_Takeover, ulAddress) != 0 ? CMN_HA_TAKEOVER_FAILED : 0;
}

CMN_NATIVE(jint, setTimersNative)(JNIEnv* env, jobject, jstring js1, jstring js2, jstring js3, jstring js4, jstring js5,
                                  jstring js6, jstring js7)
{
    CMN_GUARD_RECORD();
    // Each of the seven texts must be non-null, fit 16 bytes and be digits only; for example "12a"
    // makes get_number return -1, and the native returns -6 before sending.
    for (jstring js : {js1, js2, js3, js4, js5, js6, js7}) {
        char szText[16];
        if (js == nullptr || CMN_GetLatin1Chars(env, js, szText, sizeof(szText)) < 0 || get_number(szText) < 0)
            return CMN_HA_BAD_TIMER;
    }
    // Only the header goes out, and any nonzero channel result becomes -17.
    return prv_HeaderCommand(EXC_COMMAND_SetTimers) != 0 ? CMN_HA_TIMERS_FAILED : 0;
}
