/*
 * The command channel of the executor natives and what their families share.
 *
 * One static command record (ucb) serves most natives; records whose length
 * grows with a count are allocated at exactly that length. The channel sends
 * a record either to the kernel executor through its command device (device
 * mode) or to the user-space executor's EXC_UserInput in libkavu (proxy
 * mode). Every native that touches the record, the device or the mode holds
 * CMN_RecordGuard for its whole call, so two Java threads never interleave
 * one record; natives that rely on what an earlier native left in the record
 * still need their caller to keep the order.
 */
#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <type_traits>

#include "EXC_CommandRecord.h"

extern UCB ucb;
extern int hOxaPd;
extern uint8_t prv_giHVXServerModality;
extern void* ueHandle;
extern int32_t (*pfEXC_UserInput)(UCB*);

/* Held by each native for its whole call. */
std::mutex& CMN_RecordMutex();
using CMN_RecordGuard = std::lock_guard<std::mutex>;
#define CMN_GUARD_RECORD() CMN_RecordGuard cmnRecordGuard(CMN_RecordMutex())

/* 1 when the device is open (opening it when it was not), else 0. */
int EXC_is_loaded();
void EXC_close_handle();
/* 0 delivered and done; -1 not deliverable (or refused with a positive reason); else the error or reason. */
int prv_EXC_Command(UCB* pucb);
int prv_EXC_Command_Kernel(UCB* pucb);

/* Appends pszPiece, growing the buffer by 10,000 bytes beyond the need; -1 (buffer kept) when it cannot. */
int appendbuffer(char** ppszBuffer, const char* pszPiece, int* piSize);
/* The decimal value of a text of digits only (empty: 0); -1 for anything else or a value beyond INT_MAX. */
int get_number(const char* pszText);

/* The server key of an ID text of at most 64 bytes. */
int initCRCTable();
uint32_t makeHashResult(const char* pszServerId, int32_t* piKey);

/* Report commands on the static record without touching Java: the channel result. */
int getExecutorReport();
int getClusterReport(uint32_t ulCluster);
int getPortReport(uint32_t ulCluster, int32_t iPort);

/* Seconds west of Greenwich of the local time zone now (its real offset, summer time included). */
int32_t CMN_SecondsWest();

/*
 * A rate native: only iCmd, iLength and the connections per second go into
 * the record, so the command names the object an earlier report left there.
 * Returns the channel result.
 */
template <typename Payload>
int CMN_SetRate(JNIEnv* env, jobject obj, int32_t iCmd);

/* The natives' own codes. */
constexpr int CMN_ERR_NO_CLUSTER_TEXT = -3;
constexpr int CMN_ERR_BAD_PORT = -10;
constexpr int CMN_ERR_NO_MEMORY = -28;
constexpr int CMN_ERR_UNMAPPED = -99;
/*
 * A count whose record would not fit in UCB_SIZE, a negative count, or a
 * Java array shorter than the count it must hold: nothing is sent.
 */
constexpr int CMN_ERR_BAD_ARGUMENT = -101;

/* One executor reason and the native's code for it. */
struct CMN_ReasonMap {
    int32_t iReason;
    int iCode;
};
/* The code for the record's reason (iErrno) from a table; -99 when the table has none. */
int CMN_MapReason(const UCB* pucb, const CMN_ReasonMap* pmap, size_t ulCount);
template <size_t N>
int CMN_Map(const UCB* pucb, const CMN_ReasonMap (&amap)[N])
{
    return CMN_MapReason(pucb, amap, N);
}

/* Sends the record: 0 when done, else the table's code for its reason. */
template <size_t N>
int CMN_Send(UCB* pucb, const CMN_ReasonMap (&amap)[N])
{
    return prv_EXC_Command(pucb) == 0 ? 0 : CMN_MapReason(pucb, amap, N);
}

/* A record of ulLength bytes, zeroed, with iCmd and iLength set; null when there is no memory. */
UCB* CMN_NewRecord(int32_t iCmd, uint32_t ulLength);
void CMN_FreeRecord(UCB* pucb);

/* A list text: "+item" pieces in a buffer that starts at 10,000 bytes. */
struct CMN_ListText {
    char* pszText = nullptr;
    int iSize = 0;
    bool bFull = false; /* a growth failed: no more items */
};
/* false when the first buffer cannot be allocated. */
bool CMN_ListStart(CMN_ListText* plist);
void CMN_ListAdd(CMN_ListText* plist, const char* pszItem);
/* Appends the text to the StringBuffer and frees it. */
void CMN_ListFinish(JNIEnv* env, jobject sb, CMN_ListText* plist);
/* Frees the text without appending anything. */
void CMN_ListDrop(CMN_ListText* plist);
/* Adds a field of ulSize bytes that need not be terminated as one item. */
void CMN_ListAddField(CMN_ListText* plist, const char* pcField, size_t ulSize);

/*
 * The start of a list native for a port: the text buffer (-28), the cluster
 * text (-3) and the port (-10), nothing appended on these; then the port's
 * report, whose channel result is returned with the empty text appended.
 * 0 leaves the report in the static record and the text started.
 */
int CMN_ListForPort(JNIEnv* env, jstring jsCluster, int32_t iPort, jobject sb, CMN_ListText* plist,
                    uint32_t* pulCluster);

/*
 * The common road of a list native once it knows the count: a count whose
 * record would not fit is refused (-101, the empty text appended); the list
 * record of exactly that count is allocated (-28, nothing appended), filled
 * by fill(payload), sent (a failure maps the record's reason, the empty text
 * appended), and each(item) runs for every item of the reply's count (at
 * most the count asked for). The text is appended and freed on every path.
 */
template <typename Payload, typename Fill, typename Each>
int CMN_RunList(JNIEnv* env, jobject sb, CMN_ListText* plist, int32_t iCmd, uint32_t ulCount, uint32_t ulMax,
                const CMN_ReasonMap* pmap, size_t ulMap, Fill fill, Each each)
{
    using Item = std::remove_reference_t<decltype(Payload::aItems[0])>;
    if (ulCount > ulMax) {
        CMN_ListFinish(env, sb, plist);
        return CMN_ERR_BAD_ARGUMENT;
    }
    UCB* prec = CMN_NewRecord(iCmd, static_cast<uint32_t>(offsetof(Payload, aItems) + sizeof(Item) * ulCount));
    if (prec == nullptr) {
        CMN_ListDrop(plist);
        return CMN_ERR_NO_MEMORY;
    }
    auto* pp = reinterpret_cast<Payload*>(prec);
    pp->ulCount = ulCount;
    fill(pp);
    int iRc = 0;
    if (prv_EXC_Command(prec) != 0) {
        iRc = CMN_MapReason(prec, pmap, ulMap);
    } else {
        uint32_t ulGot = pp->ulCount < ulCount ? pp->ulCount : ulCount;
        for (uint32_t i = 0; i < ulGot; i++) each(pp->aItems[i], i);
    }
    CMN_FreeRecord(prec);
    CMN_ListFinish(env, sb, plist);
    return iRc;
}

/* A flag as the natives send it: 1 when the Java byte is 1, else 0. */
uint8_t CMN_Flag(JNIEnv* env, jobject obj, const char* pszName);
/* Reads a setting's flag into its payload place and, when it is 1, runs the reader of its value. */
template <typename Read>
void CMN_Setting(JNIEnv* env, jobject obj, const char* pszFlag, uint8_t* pucFlag, Read read)
{
    *pucFlag = CMN_Flag(env, obj, pszFlag);
    if (*pucFlag == 1) read();
}
int32_t CMN_Int(JNIEnv* env, jobject obj, const char* pszName);
uint8_t CMN_Byte(JNIEnv* env, jobject obj, const char* pszName);
uint16_t CMN_Char(JNIEnv* env, jobject obj, const char* pszName);
/* Copies a String field as ISO-8859-1 into a field of ulSize bytes; false when null or too long. */
bool CMN_TextField(JNIEnv* env, jobject obj, const char* pszName, char* pszOut, size_t ulSize);

/* The JNI name of a native of CMNExecutorInterface. */
#define CMN_NATIVE(ret, name) \
    extern "C" JNIEXPORT ret JNICALL Java_com_oxa_internet_zt_common_CMNExecutorInterface_##name

/* Whether a Java int is a port number. */
inline bool CMN_IsPort(int32_t iPort) { return iPort >= 0 && iPort <= 65535; }

template <typename Payload>
int CMN_SetRate(JNIEnv* env, jobject obj, int32_t iCmd)
{
    auto* pp = reinterpret_cast<Payload*>(&ucb);
    pp->h.iCmd = iCmd;
    pp->h.iLength = sizeof(Payload);
    pp->iConnectionsPerSecond = static_cast<decltype(pp->iConnectionsPerSecond)>(CMN_Int(env, obj, "iConnectionsPerSecond"));
    return prv_EXC_Command(&ucb);
}
