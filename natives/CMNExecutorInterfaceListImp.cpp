/*
 * Cluster addresses on interface aliases, and the machine's interface list.
 *
 * The list is the kernel executor's answer to command 54, kept until the
 * next refresh. Aliases are changed by running /sbin/ifconfig with an
 * argument list (never a shell), so no name or address text can change what
 * runs; interface names are checked against the characters a name may hold.
 */
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "CMNExecutorInterfaceImp.h"
#include "CMNImpUtils.h"
#include "CMNRunProgram.h"
#include "EXC_Commands.h"
#include "EXC_InterfaceList.h"

InterfaceList TheInterfaceList;

namespace {

constexpr int CMN_ERR_NO_INTERFACE = -62;
constexpr int CMN_ERR_NO_ALIAS = -63;
constexpr const char* CMN_IFCONFIG = "/sbin/ifconfig";
constexpr size_t CMN_NAME_MAX = EXC_IFLIST_NAME_SIZE;

uint32_t prv_Count()
{
    return TheInterfaceList.ulCount < EXC_IFLIST_MAX_ENTRIES ? TheInterfaceList.ulCount : EXC_IFLIST_MAX_ENTRIES;
}

/* The entry's name as a terminated text (the field need not be terminated). */
void prv_EntryName(const InterfaceListEntry& e, char (&szName)[CMN_NAME_MAX + 1])
{
    std::memcpy(szName, e.name, CMN_NAME_MAX);
    szName[CMN_NAME_MAX] = '\0';
}

/* The length of the name's interface part (before the first colon). */
size_t prv_BaseLength(const char* pszName)
{
    const char* pszColon = std::strchr(pszName, ':');
    return pszColon != nullptr ? static_cast<size_t>(pszColon - pszName) : std::strlen(pszName);
}

void prv_Dotted(uint32_t ulHostOrder, char* pszText) { getAddress(htonl(ulHostOrder), pszText); }

int refreshInterfaceList()
{
    std::memset(&TheInterfaceList, 0, sizeof(TheInterfaceList));
    std::memset(&ucb, 0, UCB_HEADER_SIZE + sizeof(InterfaceList));
    ucb.h.iCmd = EXC_COMMAND_GetInterfaceList;
    ucb.h.iLength = UCB_HEADER_SIZE + sizeof(InterfaceList);
    int iRc = prv_EXC_Command(&ucb);
    if (iRc != 0) return iRc;
    std::memcpy(&TheInterfaceList, ucb.aucPayload, sizeof(InterfaceList));
    return static_cast<int>(prv_Count());
}

/* The first entry whose network holds the address (host order); null when none. */
const InterfaceListEntry* findClusterConfigInfo(uint32_t ulAddress)
{
    for (uint32_t i = 0; i < prv_Count(); i++) {
        const InterfaceListEntry& e = TheInterfaceList.aile[i];
        if (e.netnumber == (ulAddress & e.netmask)) return &e;
    }
    return nullptr;
}

/*
 * The highest alias number among the entries of the named interface (the
 * whole interface part of the name compared, so eth1 is not eth10); 0 when
 * none has one; -1 when no entry belongs to the interface.
 */
int getAlias(const char* pszName)
{
    refreshInterfaceList();
    size_t ulBase = prv_BaseLength(pszName);
    int iHighest = -1;
    for (uint32_t i = 0; i < prv_Count(); i++) {
        char szName[CMN_NAME_MAX + 1];
        prv_EntryName(TheInterfaceList.aile[i], szName);
        if (prv_BaseLength(szName) != ulBase || std::strncmp(szName, pszName, ulBase) != 0) continue;
        if (iHighest < 0) iHighest = 0;
        const char* pszColon = std::strchr(szName, ':');
        int iNumber = pszColon != nullptr && pszColon[1] != '\0' ? get_number(pszColon + 1) : -1;
        if (iNumber > iHighest) iHighest = iNumber;
    }
    return iHighest;
}

/* The name of the first alias entry whose ip is the address (network order); false when none. */
bool getInterface(uint32_t ulAddress, char (&szName)[CMN_NAME_MAX + 1])
{
    refreshInterfaceList();
    for (uint32_t i = 0; i < prv_Count(); i++) {
        const InterfaceListEntry& e = TheInterfaceList.aile[i];
        char szEntry[CMN_NAME_MAX + 1];
        prv_EntryName(e, szEntry);
        if (std::strchr(szEntry, ':') != nullptr && e.ip == ntohl(ulAddress)) {
            std::memcpy(szName, szEntry, sizeof(szEntry));
            return true;
        }
    }
    return false;
}

/* The dotted netmask of the first entry named exactly so; false when none. */
bool getNetmask(const char* pszName, char* pszNetmask)
{
    refreshInterfaceList();
    for (uint32_t i = 0; i < prv_Count(); i++) {
        char szEntry[CMN_NAME_MAX + 1];
        prv_EntryName(TheInterfaceList.aile[i], szEntry);
        if (std::strcmp(szEntry, pszName) == 0) {
            prv_Dotted(TheInterfaceList.aile[i].netmask, pszNetmask);
            return true;
        }
    }
    return false;
}

bool prv_AddressIsOnEntry(uint32_t ulAddress)
{
    for (uint32_t i = 0; i < prv_Count(); i++)
        if (TheInterfaceList.aile[i].ip == ntohl(ulAddress)) return true;
    return false;
}

/* The interface name and netmask the object gives; false when either cannot go into the command. */
bool prv_ProvidedInfo(JNIEnv* env, jobject obj, char* pszName, size_t ulName, char* pszNetmask, size_t ulNetmask)
{
    jstring js = nullptr;
    if (GetJavaStringField(env, obj, "InterfaceName", &js) != 0 ||
        CMN_GetLatin1Chars(env, js, pszName, ulName) < 0 || !CMN_IsInterfaceName(pszName))
        return false;
    if (GetJavaStringField(env, obj, "NetMask", &js) != 0 ||
        CMN_GetLatin1Chars(env, js, pszNetmask, ulNetmask) < 0 || isinet_addr(pszNetmask) != 1)
        return false;
    return true;
}

/* The alias entry of the cluster the object's Address names; false when the text does not convert or none. */
bool prv_ClusterAlias(JNIEnv* env, jobject obj, uint32_t* pulAddress, char (&szAlias)[CMN_NAME_MAX + 1])
{
    return JStringFieldToAddr(env, obj, "Address", pulAddress) == 0 && getInterface(*pulAddress, szAlias);
}

}  // namespace

CMN_NATIVE(jint, configureClusterNative)(JNIEnv* env, jobject, jobject obj)
{
    CMN_GUARD_RECORD();
    uint32_t ulAddress = 0;
    if (JStringFieldToAddr(env, obj, "Address", &ulAddress) != 0) return CMN_ERR_ADDRESS;
    uint8_t ucProvided = 0;
    GetJavaByteField(env, obj, "ConfigInfoProvided", &ucProvided);
    char szName[16] = {};
    char szNetmask[64] = {};
    if (ucProvided == 1) {
        if (!prv_ProvidedInfo(env, obj, szName, sizeof(szName), szNetmask, sizeof(szNetmask)))
            return CMN_ERR_ADDRESS;
    } else {
        if (prv_AddressIsOnEntry(ulAddress)) return 0;
        const InterfaceListEntry* pe = findClusterConfigInfo(ntohl(ulAddress));
        if (pe == nullptr) return CMN_ERR_NO_INTERFACE;
        char szEntry[CMN_NAME_MAX + 1];
        prv_EntryName(*pe, szEntry);
        if (!CMN_IsInterfaceName(szEntry)) return CMN_ERR_ADDRESS;
        std::snprintf(szName, sizeof(szName), "%s", szEntry);
        prv_Dotted(pe->netmask, szNetmask);
    }
    int iAlias = getAlias(szName);
    if (iAlias < 0) return CMN_ERR_NO_INTERFACE;
    char szLabel[32];
    if (std::strchr(szName, ':') != nullptr)
        std::snprintf(szLabel, sizeof(szLabel), "%s", szName);
    else
        std::snprintf(szLabel, sizeof(szLabel), "%s:%d", szName, iAlias + 1);
    char szAddress[16];
    getAddress(ulAddress, szAddress);
    const char* apszArgs[] = {CMN_IFCONFIG, szLabel, szAddress, "netmask", szNetmask, "up", nullptr};
    return CMN_RunProgram(apszArgs);
}

CMN_NATIVE(jint, unconfigureClusterNative)(JNIEnv* env, jobject, jobject obj)
{
    CMN_GUARD_RECORD();
    uint32_t ulAddress = 0;
    char szAlias[CMN_NAME_MAX + 1];
    if (!prv_ClusterAlias(env, obj, &ulAddress, szAlias)) return CMN_ERR_NO_ALIAS;
    if (!CMN_IsInterfaceName(szAlias)) return CMN_ERR_ADDRESS;
    char szAddress[16];
    getAddress(ulAddress, szAddress);
    const char* apszArgs[] = {CMN_IFCONFIG, szAlias, szAddress, "down", nullptr};
    return CMN_RunProgram(apszArgs);
}

CMN_NATIVE(jint, clusterConfigureStatusNative)(JNIEnv* env, jobject, jobject obj)
{
    CMN_GUARD_RECORD();
    uint32_t ulAddress = 0;
    char szAlias[CMN_NAME_MAX + 1];
    if (!prv_ClusterAlias(env, obj, &ulAddress, szAlias)) return CMN_ERR_NO_ALIAS;
    return 0;
}

CMN_NATIVE(jint, getClusterConfigureInfoNative)(JNIEnv* env, jobject, jobject obj)
{
    CMN_GUARD_RECORD();
    uint32_t ulAddress = 0;
    char szAlias[CMN_NAME_MAX + 1];
    if (!prv_ClusterAlias(env, obj, &ulAddress, szAlias)) return CMN_ERR_NO_ALIAS;
    szAlias[prv_BaseLength(szAlias)] = '\0';
    char szNetmask[16];
    if (!getNetmask(szAlias, szNetmask)) return CMN_ERR_NO_ALIAS;
    SetJavaStringField(env, obj, "NetMask", szNetmask);
    SetJavaStringField(env, obj, "InterfaceName", szAlias);
    return 0;
}

CMN_NATIVE(jint, getNicAddrNative)(JNIEnv*, jobject, jint iAddress)
{
    CMN_GUARD_RECORD();
    uint32_t ulAddress = ntohl(static_cast<uint32_t>(iAddress));
    for (uint32_t i = 0; i < prv_Count(); i++) {
        const InterfaceListEntry& e = TheInterfaceList.aile[i];
        char szEntry[CMN_NAME_MAX + 1];
        prv_EntryName(e, szEntry);
        if (std::strchr(szEntry, ':') == nullptr && e.netnumber == (ulAddress & e.netmask))
            return static_cast<jint>(htonl(e.ip));
    }
    return 0;
}

CMN_NATIVE(jint, setInterfacesNative)(JNIEnv*, jobject)
{
    CMN_GUARD_RECORD();
    return refreshInterfaceList();
}

CMN_NATIVE(jint, getInterfaceListNative)(JNIEnv*, jobject)
{
    std::printf("Entering getInterfaceList\n");
    int lRc = -1;
    std::printf("Exiting getInterfaceList. lRc = %d.\n", lRc);
    std::fflush(stdout);
    return lRc;
}
