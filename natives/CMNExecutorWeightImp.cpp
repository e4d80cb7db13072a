/*
 * Server weight natives: the weights, fixed-weight flags and counts of many
 * servers of one port in one allocated record.
 *
 * The weights object carries Java arrays; each is checked against the
 * count it must hold before anything is read, written or sent, and a count
 * whose record would not fit in UCB_SIZE is refused (-101).
 */
#include <arpa/inet.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "CMNExecutorInterfaceImp.h"
#include "CMNImpUtils.h"
#include "EXC_Commands.h"

namespace {

constexpr CMN_ReasonMap g_aWeightReasons[] = {{-5, -5}, {-1, -12}};
constexpr int32_t CMN_REASON_SOME_REFUSED = -1;

/* The int and byte array fields a weights native touches. */
struct ArrayField {
    const char* pszName;
    const char* pszSignature;
};
constexpr ArrayField g_aSetArrays[] = {{"iServerIdKey", "[I"}, {"iWeight", "[I"}, {"bFixedWeight", "[B"}, {"iRC", "[I"}};
constexpr ArrayField g_aGetArrays[] = {{"iAddress", "[I"},    {"iWeight", "[I"}, {"bFixedWeight", "[B"},
                                       {"iTotalConns", "[I"}, {"iActiveConns", "[I"}, {"iRC", "[I"}};

template <size_t N>
bool prv_ArraysHold(JNIEnv* env, jobject obj, const ArrayField (&aFields)[N], int32_t iCount)
{
    for (const ArrayField& f : aFields)
        if (GetJavaArrayFieldLength(env, obj, f.pszName, f.pszSignature) < iCount) return false;
    return true;
}

/* Checks the name and the count, then allocates the record; an early code or 0 with *pprec set. */
int prv_WeightsRecord(JNIEnv* env, jobject obj, int32_t iCmd, int32_t iCount, UCB** pprec)
{
    uint32_t ulCluster = 0;
    if (JStringFieldToAddr(env, obj, "sClusterAddress", &ulCluster) != 0) return CMN_ERR_NO_CLUSTER_TEXT;
    int32_t iPort = CMN_Int(env, obj, "iPortNumber");
    if (!CMN_IsPort(iPort)) return CMN_ERR_BAD_PORT;
    if (iCount < 0 || static_cast<uint32_t>(iCount) > EXC_SERVER_WEIGHTS_MAX) return CMN_ERR_BAD_ARGUMENT;
    UCB* prec = CMN_NewRecord(iCmd, static_cast<uint32_t>(offsetof(ServerWeightsPayload, aItems) +
                                                           sizeof(ServerWeightEntry) * static_cast<uint32_t>(iCount)));
    if (prec == nullptr) return CMN_ERR_NO_MEMORY;
    auto* pp = reinterpret_cast<ServerWeightsPayload*>(prec);
    pp->sClusterAddress = ulCluster;
    pp->iPortNumber = htons(static_cast<uint16_t>(iPort));
    pp->ulCount = static_cast<uint32_t>(iCount);
    *pprec = prec;
    return 0;
}

int prv_GetServerWeights(JNIEnv* env, jobject obj, jint iCount)
{
    UCB* prec = nullptr;
    int iRc = prv_WeightsRecord(env, obj, EXC_COMMAND_GetServerWeights, iCount, &prec);
    if (iRc != 0) return iRc;
    std::unique_ptr<UCB, void (*)(UCB*)> hold(prec, CMN_FreeRecord);
    if (!prv_ArraysHold(env, obj, g_aGetArrays, iCount)) return CMN_ERR_BAD_ARGUMENT;
    auto* pp = reinterpret_cast<ServerWeightsPayload*>(prec);
    if (int iSent = CMN_Send(prec, g_aWeightReasons); iSent != 0) return iSent;
    auto k = static_cast<int32_t>(pp->ulCount < static_cast<uint32_t>(iCount) ? pp->ulCount : static_cast<uint32_t>(iCount));
    jclass cls = env->GetObjectClass(obj);
    jmethodID mid = env->GetMethodID(cls, "setServerId", "(Ljava/lang/String;I)V");
    env->DeleteLocalRef(cls);
    if (mid == nullptr) return CMN_ERR_UNMAPPED; /* the lookup's error is pending for the caller */
    std::vector<int32_t> aiAddress(k), aiWeight(k), aiTotal(k), aiActive(k), aiRC(k);
    std::vector<uint8_t> aucFixed(k);
    for (int32_t i = 0; i < k && !env->ExceptionCheck(); i++) {
        const ServerWeightEntry& e = pp->aItems[i];
        jstring js = CMN_NewLatin1String(env, e.szServerName, sizeof(e.szServerName));
        if (js == nullptr) break;
        env->CallVoidMethod(obj, mid, js, i);
        env->DeleteLocalRef(js);
        aiAddress[i] = static_cast<int32_t>(ntohl(e.iAddress));
        aiWeight[i] = e.iWeight;
        aucFixed[i] = e.bFixedWeight;
        aiTotal[i] = static_cast<int32_t>(e.iTotalConns);
        aiActive[i] = static_cast<int32_t>(e.iActiveConns);
        aiRC[i] = e.iRC;
    }
    SetJavaIntArrayField(env, obj, "iAddress", 0, k, aiAddress.data());
    SetJavaIntArrayField(env, obj, "iWeight", 0, k, aiWeight.data());
    SetJavaByteArrayField(env, obj, "bFixedWeight", 0, k, aucFixed.data());
    SetJavaIntArrayField(env, obj, "iTotalConns", 0, k, aiTotal.data());
    SetJavaIntArrayField(env, obj, "iActiveConns", 0, k, aiActive.data());
    SetJavaIntArrayField(env, obj, "iRC", 0, k, aiRC.data());
    return 0;
}

int prv_SetServerWeights(JNIEnv* env, jobject obj, jint iCount)
{
    UCB* prec = nullptr;
    int iRc = prv_WeightsRecord(env, obj, EXC_COMMAND_SetServerWeights, iCount, &prec);
    if (iRc != 0) return iRc;
    std::unique_ptr<UCB, void (*)(UCB*)> hold(prec, CMN_FreeRecord);
    std::vector<int32_t> aiKey(iCount), aiWeight(iCount), aiRC(iCount);
    std::vector<uint8_t> aucFixed(iCount);
    if (!prv_ArraysHold(env, obj, g_aSetArrays, iCount) ||
        GetJavaIntArrayField(env, obj, "iServerIdKey", 0, iCount, aiKey.data()) != 0 ||
        GetJavaIntArrayField(env, obj, "iWeight", 0, iCount, aiWeight.data()) != 0 ||
        GetJavaByteArrayField(env, obj, "bFixedWeight", 0, iCount, aucFixed.data()) != 0)
        return CMN_ERR_BAD_ARGUMENT;
    auto* pp = reinterpret_cast<ServerWeightsPayload*>(prec);
    for (int32_t i = 0; i < iCount; i++) {
        pp->aItems[i].iServerIdKey = static_cast<uint32_t>(aiKey[i]);
        pp->aItems[i].iWeight = static_cast<int16_t>(aiWeight[i]);
        pp->aItems[i].bFixedWeight = aucFixed[i];
    }
    iRc = CMN_Send(prec, g_aWeightReasons);
    /* A command that failed as a whole wrote no entry: each entry then carries the native's result. */
    bool bEntriesWritten = iRc == 0 || prec->h.iErrno == CMN_REASON_SOME_REFUSED;
    for (int32_t i = 0; i < iCount; i++) aiRC[i] = bEntriesWritten ? pp->aItems[i].iRC : iRc;
    SetJavaIntArrayField(env, obj, "iRC", 0, iCount, aiRC.data());
    return iRc;
}

}  // namespace

/* The record is freed on every path; a Java array copy that finds no memory answers -28. */
CMN_NATIVE(jint, getServerWeightsNative)(JNIEnv* env, jobject, jobject obj, jint iCount)
{
    CMN_GUARD_RECORD();
    try {
        return prv_GetServerWeights(env, obj, iCount);
    } catch (const std::bad_alloc&) {
        return CMN_ERR_NO_MEMORY;
    }
}

CMN_NATIVE(jint, setServerWeightsNative)(JNIEnv* env, jobject, jobject obj, jint iCount)
{
    CMN_GUARD_RECORD();
    try {
        return prv_SetServerWeights(env, obj, iCount);
    } catch (const std::bad_alloc&) {
        return CMN_ERR_NO_MEMORY;
    }
}
