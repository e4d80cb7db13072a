/*
 * The command channel, the user-space executor's control and the helpers
 * that the executor natives share (see CMNExecutorInterfaceImp.h).
 *
 * State: the static record, the device descriptor (-1 while closed), the
 * mode flag (0 device mode) and the loaded libkavu with its command entry.
 * All of it is guarded by one mutex that each native holds for its call.
 *
 * Device mode speaks the command device's protocol (oxazt_client.h): the
 * record goes out with its iLength bytes and comes back as the executor
 * left it. The device stays open until stopExecutorNative closes it, or
 * until the connection to it breaks (the host went away): then the next
 * command opens it again.
 *
 * libkavu is loaded from the directory this library was loaded from, by its
 * absolute path, never through a search path.
 */
#include "CMNExecutorInterfaceImp.h"

#include <arpa/inet.h>
#include <dlfcn.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CMNImpUtils.h"
#include "EXC_Commands.h"
#include "EXC_ConfigCommands.h"
#include "oxazt_client.h"

UCB ucb;
int hOxaPd = -1;
uint8_t prv_giHVXServerModality = 0;
void* ueHandle = nullptr;
int32_t (*pfEXC_UserInput)(UCB*) = nullptr;

namespace {

constexpr int CMN_LIST_START_SIZE = 10000;
constexpr int CMN_LIST_GROWTH = 10001;
constexpr size_t CMN_LIST_ITEM_SIZE = 100;
constexpr const char* CMN_STOP_COMMAND = "/opt/zt/servers/bin/lxexecutor stop";
constexpr const char* CMN_USER_EXECUTOR_LIBRARY = "libkavu.so";

/* Errors after which the device connection is of no further use. */
bool prv_bConnectionLost(int iErr) { return iErr == EPIPE || iErr == ECONNRESET || iErr == ENOTCONN || iErr == EPROTO; }

/* The directory of this library, with a trailing slash; empty when it cannot be told. */
std::string prv_OwnDirectory()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&prv_EXC_Command), &info) == 0 || info.dli_fname == nullptr) return {};
    char* pszReal = realpath(info.dli_fname, nullptr);
    if (pszReal == nullptr) return {};
    std::string path(pszReal);
    std::free(pszReal);
    size_t ulSlash = path.rfind('/');
    return ulSlash == std::string::npos ? std::string() : path.substr(0, ulSlash + 1);
}

/* An export of the loaded libkavu, or null. */
void* prv_UserExport(const char* pszName) { return ueHandle != nullptr ? dlsym(ueHandle, pszName) : nullptr; }

int prv_CallLifeCycle(const char* pszName)
{
    auto pf = reinterpret_cast<int (*)()>(prv_UserExport(pszName));
    return pf != nullptr ? pf() : -1;
}

}  // namespace

std::mutex& CMN_RecordMutex()
{
    static std::mutex mtx;
    return mtx;
}

/* ---- the channel ---- */

int EXC_is_loaded()
{
    if (hOxaPd == -1) hOxaPd = oxazt_client_open(nullptr);
    return hOxaPd != -1 ? 1 : 0;
}

void EXC_close_handle()
{
    if (hOxaPd == -1) return;
    oxazt_client_close(hOxaPd);
    hOxaPd = -1;
}

int prv_EXC_Command_Kernel(UCB* pucb)
{
    if (hOxaPd == -1 && EXC_is_loaded() == 0) return -1;
    /* The device reads iLength bytes; a length outside the record's bounds sends only what surely exists. */
    int32_t iLen = pucb->h.iLength;
    size_t ulSend = iLen >= static_cast<int32_t>(UCB_HEADER_SIZE) && iLen <= static_cast<int32_t>(UCB_SIZE)
                        ? static_cast<size_t>(iLen)
                        : UCB_HEADER_SIZE;
    if (oxazt_client_ioctl(hOxaPd, 0, pucb, ulSend) < 0) {
        int iErr = errno;
        if (prv_bConnectionLost(iErr)) EXC_close_handle();
        return iErr;
    }
    if (pucb->h.iRC == -1) {
        errno = pucb->h.iErrno;
        return -1;
    }
    return pucb->h.iRC;
}

int prv_EXC_Command(UCB* pucb)
{
    if (pucb == nullptr) return -1;
    pucb->h.iRC = 0;
    pucb->h.iErrno = 0;
    if (prv_giHVXServerModality != 0) return pfEXC_UserInput != nullptr ? pfEXC_UserInput(pucb) : -1;
    return prv_EXC_Command_Kernel(pucb);
}

/* ---- shared helpers ---- */

int appendbuffer(char** ppszBuffer, const char* pszPiece, int* piSize)
{
    size_t ulText = std::strlen(*ppszBuffer);
    size_t ulPiece = std::strlen(pszPiece);
    if (ulText + ulPiece + 1 > static_cast<size_t>(*piSize)) {
        size_t ulNew = ulText + ulPiece + CMN_LIST_GROWTH;
        if (ulNew > INT_MAX) return -1;
        auto* pszNew = static_cast<char*>(std::malloc(ulNew));
        if (pszNew == nullptr) return -1;
        std::memcpy(pszNew, *ppszBuffer, ulText + 1);
        std::free(*ppszBuffer);
        *ppszBuffer = pszNew;
        *piSize = static_cast<int>(ulNew);
    }
    std::memcpy(*ppszBuffer + ulText, pszPiece, ulPiece + 1);
    return 0;
}

int get_number(const char* pszText)
{
    int64_t llValue = 0;
    for (const char* p = pszText; *p != '\0'; p++) {
        if (*p < '0' || *p > '9') return -1;
        llValue = llValue * 10 + (*p - '0');
        /* Many digits would wrap: the text is no number the natives can use. */
        if (llValue > INT_MAX) return -1;
    }
    return static_cast<int>(llValue);
}

int CMN_MapReason(const UCB* pucb, const CMN_ReasonMap* pmap, size_t ulCount)
{
    for (size_t i = 0; i < ulCount; i++)
        if (pmap[i].iReason == pucb->h.iErrno) return pmap[i].iCode;
    return CMN_ERR_UNMAPPED;
}

UCB* CMN_NewRecord(int32_t iCmd, uint32_t ulLength)
{
    if (ulLength < UCB_HEADER_SIZE || ulLength > UCB_SIZE) return nullptr;
    auto* pucb = static_cast<UCB*>(std::calloc(1, ulLength < sizeof(UCBHeader) ? sizeof(UCBHeader) : ulLength));
    if (pucb == nullptr) return nullptr;
    pucb->h.iCmd = iCmd;
    pucb->h.iLength = static_cast<int32_t>(ulLength);
    return pucb;
}

void CMN_FreeRecord(UCB* pucb) { std::free(pucb); }

bool CMN_ListStart(CMN_ListText* plist)
{
    plist->pszText = static_cast<char*>(std::malloc(CMN_LIST_START_SIZE));
    if (plist->pszText == nullptr) return false;
    plist->pszText[0] = '\0';
    plist->iSize = CMN_LIST_START_SIZE;
    plist->bFull = false;
    return true;
}

void CMN_ListAdd(CMN_ListText* plist, const char* pszItem)
{
    if (plist->bFull) return;
    char szItem[CMN_LIST_ITEM_SIZE];
    std::snprintf(szItem, sizeof(szItem), "+%s", pszItem);
    if (appendbuffer(&plist->pszText, szItem, &plist->iSize) != 0) plist->bFull = true;
}

void CMN_ListFinish(JNIEnv* env, jobject sb, CMN_ListText* plist)
{
    jstring js = CMN_NewLatin1String(env, plist->pszText, static_cast<size_t>(plist->iSize));
    if (js != nullptr) {
        AppendJavaStringBuffer(env, sb, js);
        env->DeleteLocalRef(js);
    }
    std::free(plist->pszText);
    plist->pszText = nullptr;
}

void CMN_ListDrop(CMN_ListText* plist)
{
    std::free(plist->pszText);
    plist->pszText = nullptr;
}

void CMN_ListAddField(CMN_ListText* plist, const char* pcField, size_t ulSize)
{
    char szItem[CMN_LIST_ITEM_SIZE] = {};
    std::memcpy(szItem, pcField, ulSize < sizeof(szItem) - 1 ? ulSize : sizeof(szItem) - 1);
    CMN_ListAdd(plist, szItem);
}

uint8_t CMN_Flag(JNIEnv* env, jobject obj, const char* pszName)
{
    /* Only 1 sets: any other value would make the executor apply what an earlier command left. */
    return CMN_Byte(env, obj, pszName) == 1 ? 1 : 0;
}

int32_t CMN_Int(JNIEnv* env, jobject obj, const char* pszName)
{
    int32_t iValue = 0;
    GetJavaIntField(env, obj, pszName, &iValue);
    return iValue;
}

uint8_t CMN_Byte(JNIEnv* env, jobject obj, const char* pszName)
{
    uint8_t ucValue = 0;
    GetJavaByteField(env, obj, pszName, &ucValue);
    return ucValue;
}

uint16_t CMN_Char(JNIEnv* env, jobject obj, const char* pszName)
{
    uint16_t usValue = 0;
    GetJavaCharField(env, obj, pszName, &usValue);
    return usValue;
}

bool CMN_TextField(JNIEnv* env, jobject obj, const char* pszName, char* pszOut, size_t ulSize)
{
    jstring js = nullptr;
    if (GetJavaStringField(env, obj, pszName, &js) != 0 || js == nullptr) return false;
    int32_t iLen = CMN_GetLatin1Chars(env, js, pszOut, ulSize);
    env->DeleteLocalRef(js);
    return iLen >= 0;
}

/* ---- reports used by the list natives ---- */

int getExecutorReport()
{
    ucb.h.iCmd = EXC_COMMAND_GetExecutorReport;
    ucb.h.iLength = sizeof(ExecutorReportPayload);
    return prv_EXC_Command(&ucb);
}

int getClusterReport(uint32_t ulCluster)
{
    auto* pp = reinterpret_cast<ClusterReportPayload*>(&ucb);
    ucb.h.iCmd = EXC_COMMAND_GetClusterReport;
    ucb.h.iLength = sizeof(ClusterReportPayload);
    pp->Address = ulCluster;
    return prv_EXC_Command(&ucb);
}

int getPortReport(uint32_t ulCluster, int32_t iPort)
{
    auto* pp = reinterpret_cast<PortReportPayload*>(&ucb);
    ucb.h.iCmd = EXC_COMMAND_GetPortReport;
    ucb.h.iLength = sizeof(PortReportPayload);
    pp->ClusterAddress = ulCluster;
    pp->PortNumber = htons(static_cast<uint16_t>(iPort));
    return prv_EXC_Command(&ucb);
}

int CMN_ListForPort(JNIEnv* env, jstring jsCluster, int32_t iPort, jobject sb, CMN_ListText* plist,
                    uint32_t* pulCluster)
{
    if (!CMN_ListStart(plist)) return CMN_ERR_NO_MEMORY;
    int iRc = JStringToAddr(env, jsCluster, pulCluster) != 0 ? CMN_ERR_NO_CLUSTER_TEXT
              : !CMN_IsPort(iPort)                             ? CMN_ERR_BAD_PORT
                                                               : 0;
    if (iRc != 0) {
        CMN_ListDrop(plist);
        return iRc;
    }
    iRc = getPortReport(*pulCluster, iPort);
    if (iRc != 0) CMN_ListFinish(env, sb, plist);
    return iRc;
}

/* ---- natives: the device and the user-space executor ---- */

CMN_NATIVE(jint, isLoadedNative)(JNIEnv*, jobject)
{
    CMN_GUARD_RECORD();
    return EXC_is_loaded();
}

CMN_NATIVE(jint, linuxUpNative)(JNIEnv*, jobject)
{
    int fd = oxazt_client_open(nullptr);
    if (fd < 0) return 0;
    oxazt_client_close(fd);
    return 1;
}

CMN_NATIVE(jint, solarisUpNative)(JNIEnv*, jobject) { return 0; }

CMN_NATIVE(jstring, ScriptPrefixNative)(JNIEnv* env, jobject) { return CMN_NewLatin1String(env, ""); }

CMN_NATIVE(jstring, stopExecutorNative)(JNIEnv* env, jobject)
{
    CMN_GUARD_RECORD();
    EXC_close_handle();
    int iStatus = std::system(CMN_STOP_COMMAND);
    return CMN_NewLatin1String(env, iStatus == 0 ? "EOK" : "FAILURE");
}

CMN_NATIVE(jstring, updateKernelNative)(JNIEnv* env, jobject)
{
    return CMN_NewLatin1String(env, "MADE IT INSIDE native updateKernel\n");
}

CMN_NATIVE(void, setHVXServerModalityNative)(JNIEnv*, jobject, jbyte bFlag)
{
    CMN_GUARD_RECORD();
    prv_giHVXServerModality = static_cast<uint8_t>(bFlag);
}

CMN_NATIVE(jint, loadUserExecutorNative)(JNIEnv*, jobject)
{
    CMN_GUARD_RECORD();
    std::string dir = prv_OwnDirectory();
    ueHandle = dir.empty() ? nullptr : dlopen((dir + CMN_USER_EXECUTOR_LIBRARY).c_str(), RTLD_LAZY);
    pfEXC_UserInput = reinterpret_cast<int32_t (*)(UCB*)>(prv_UserExport("EXC_UserInput"));
    /* A 64-bit address does not fit the int answer: any value but 0 and -1 tells success. */
    return pfEXC_UserInput != nullptr ? 1 : -1;
}

CMN_NATIVE(jint, startUserExecutorNative)(JNIEnv*, jobject)
{
    CMN_GUARD_RECORD();
    return prv_CallLifeCycle("EXC_UsrExecutorInit");
}

CMN_NATIVE(jint, stopUserExecutorNative)(JNIEnv*, jobject)
{
    CMN_GUARD_RECORD();
    return prv_CallLifeCycle("EXC_UsrExecutorTerm");
}

CMN_NATIVE(jint, userExecutorProcessInitNative)(JNIEnv*, jobject)
{
    CMN_GUARD_RECORD();
    return prv_CallLifeCycle("EXC_UsrExecutorProcessInit");
}

CMN_NATIVE(jint, userExecutorProcessTermNative)(JNIEnv*, jobject)
{
    CMN_GUARD_RECORD();
    return prv_CallLifeCycle("EXC_UsrExecutorProcessTerm");
}

CMN_NATIVE(jint, userExecutorStartedNative)(JNIEnv*, jobject)
{
    CMN_GUARD_RECORD();
    auto pf = reinterpret_cast<int (*)()>(prv_UserExport("EXC_UsrExecutorStarted"));
    return pf != nullptr && pf() != 0 ? 1 : 0;
}
