/*
 * The server-directed affinity native: affinity records that the management
 * service places, removes, collects and lists itself, in the whole static
 * record.
 *
 * The entry count is checked against what one record holds (1,142) and
 * against the Java arrays before any element is read; the reply's entries
 * are written only as far as every output array reaches.
 */
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "CMNExecutorInterfaceImp.h"
#include "CMNImpUtils.h"
#include "EXC_Commands.h"
#include "EXC_ConnectionCommands.h"

namespace {

constexpr int CMN_ERR_AFFINITY_MEMORY = -102;

/* Sets iResponse and answers the same. */
int prv_Answer(JNIEnv* env, jobject obj, int iRc)
{
    SetJavaIntField(env, obj, "iResponse", iRc);
    return iRc;
}

/* Reads the entries to send into the payload; false when an array is shorter than the count. */
bool prv_ReadEntries(JNIEnv* env, jobject obj, int32_t iCount, ServerDirectedAffinityPayload* pp)
{
    std::vector<int32_t> aiClient(iCount), aiServer(iCount);
    if (GetJavaIntArrayField(env, obj, "aiClientAddr", 0, iCount, aiClient.data()) != 0 ||
        GetJavaIntArrayField(env, obj, "aiServerAddr", 0, iCount, aiServer.data()) != 0)
        return false;
    for (int32_t i = 0; i < iCount; i++) {
        AffinityDumpRecord& r = pp->aItems[i];
        r.ulClientAddr = static_cast<uint32_t>(aiClient[i]);
        r.ulServerAddr = static_cast<uint32_t>(aiServer[i]);
        /* The server is named by the key of its address's dotted text. */
        char szServer[16];
        getAddress(r.ulServerAddr, szServer);
        int32_t iKey = 0;
        makeHashResult(szServer, &iKey);
        r.ulServerIdKey = static_cast<uint32_t>(iKey);
    }
    return true;
}

/* Writes the reply's entries as far as every output array reaches. */
void prv_WriteEntries(JNIEnv* env, jobject obj, const ServerDirectedAffinityPayload* pp, int32_t iCount)
{
    int32_t iFit = iCount;
    for (const char* pszName : {"aiClientAddr", "aiServerAddr", "aiNumActive", "aiAgeOrResponse"})
        iFit = std::min(iFit, std::max(0, GetJavaArrayFieldLength(env, obj, pszName, "[I")));
    std::vector<int32_t> aiClient(iFit), aiServer(iFit), aiActive(iFit), aiAge(iFit);
    for (int32_t i = 0; i < iFit; i++) {
        aiClient[i] = static_cast<int32_t>(pp->aItems[i].ulClientAddr);
        aiServer[i] = static_cast<int32_t>(pp->aItems[i].ulServerAddr);
        aiActive[i] = static_cast<int32_t>(pp->aItems[i].num);
        aiAge[i] = static_cast<int32_t>(pp->aItems[i].age);
    }
    SetJavaIntArrayField(env, obj, "aiClientAddr", 0, iFit, aiClient.data());
    SetJavaIntArrayField(env, obj, "aiServerAddr", 0, iFit, aiServer.data());
    SetJavaIntArrayField(env, obj, "aiNumActive", 0, iFit, aiActive.data());
    SetJavaIntArrayField(env, obj, "aiAgeOrResponse", 0, iFit, aiAge.data());
}

}  // namespace

CMN_NATIVE(jint, serverDirectedAffinityNative)(JNIEnv* env, jobject, jobject obj)
{
    CMN_GUARD_RECORD();
    auto* pp = reinterpret_cast<ServerDirectedAffinityPayload*>(&ucb);
    pp->h.iCmd = EXC_COMMAND_ServerDirectedAffinity;
    pp->h.iLength = static_cast<int32_t>(UCB_SIZE);
    pp->ulSubCommand = static_cast<uint32_t>(CMN_Int(env, obj, "iCommand"));
    pp->ulClusterAddr = static_cast<uint32_t>(CMN_Int(env, obj, "iClusterAddr"));
    pp->usPort = htons(static_cast<uint16_t>(CMN_Int(env, obj, "iPort")));
    int32_t iCount = CMN_Int(env, obj, "iNumAffinities");
    pp->ulCount = static_cast<uint32_t>(iCount);
    if (iCount < 0 || static_cast<uint32_t>(iCount) > EXC_AFFINITY_DUMP_MAX) return prv_Answer(env, obj, CMN_ERR_BAD_ARGUMENT);
    try {
        if (iCount > 0 && !prv_ReadEntries(env, obj, iCount, pp)) return prv_Answer(env, obj, CMN_ERR_BAD_ARGUMENT);
    } catch (const std::bad_alloc&) {
        return prv_Answer(env, obj, CMN_ERR_AFFINITY_MEMORY);
    }

    if (prv_EXC_Command(&ucb) != 0) return prv_Answer(env, obj, pp->h.iErrno != 0 ? pp->h.iErrno : CMN_ERR_UNMAPPED);
    SetJavaIntField(env, obj, "iResponse", pp->iAnswer);
    SetJavaIntField(env, obj, "iTime", static_cast<int32_t>(pp->ulTimeNow));
    int32_t iGot = static_cast<int32_t>(std::min<uint32_t>(pp->ulCount, EXC_AFFINITY_DUMP_MAX));
    SetJavaIntField(env, obj, "iNumAffinities", iGot);
    try {
        if (iGot > 0) prv_WriteEntries(env, obj, pp, iGot);
    } catch (const std::bad_alloc&) {
        return prv_Answer(env, obj, CMN_ERR_AFFINITY_MEMORY);
    }
    return 0;
}
