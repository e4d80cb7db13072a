/*
 * The interpreter's tests' configuration commands, sent as records built
 * byte by byte (command_bytes.h), and look-ups of what they configured.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "EXC_Cluster.h"
#include "EXC_ClusterSet.h"
#include "EXC_Executor.h"
#include "EXC_Port.h"
#include "EXC_Types.h"
#include "TH_Host.h"
#include "command_bytes.h"

/* Wire-order value of a dotted address, to compare with executor fields. */
inline uint32_t Wire(const char* pszDotted)
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    std::sscanf(pszDotted, "%u.%u.%u.%u", &a, &b, &c, &d);
    return EXC_WireAddr(static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c),
                        static_cast<uint8_t>(d));
}

/* Command 4 with no settings. */
inline int32_t RunAddCluster(const char* pszAddr)
{
    Rec r;
    r.Addr(ClusterOff::kAddress, pszAddr);
    return r.Run(4, ClusterOff::kSize);
}

/* Command 10; a sticky time and a half-open limit only when given. */
inline int32_t RunAddPort(const char* pszCluster, uint16_t usPort, uint32_t ulSticky = 0, uint32_t ulMaxHalfOpen = 0)
{
    Rec r;
    r.Addr(PortOff::kClusterAddress, pszCluster).Net16(PortOff::kPortNumber, usPort);
    if (ulSticky != 0) r.U32(PortOff::kStickyTime, ulSticky).U8(PortOff::kSetStickyTime, 1);
    if (ulMaxHalfOpen != 0) r.U32(PortOff::kMaxHalfOpen, ulMaxHalfOpen).U8(PortOff::kSetMaxHalfOpen, 1);
    return r.Run(10, PortOff::kSize);
}

/* Command 27 with the name "srv<key>", the key, the address and no settings. */
inline int32_t RunAddServer(const char* pszCluster, uint16_t usPort, uint32_t ulKey, const char* pszAddr)
{
    Rec r;
    using namespace ServerOff;
    r.Text(kServerId, kServerIdWidth, "srv" + std::to_string(ulKey)).U32(kIdKey, ulKey);
    r.Addr(kClusterAddress, pszCluster).Net16(kPort, usPort).Addr(kAddress, pszAddr).Net16(kMapPort, 8080);
    return r.Run(27, kSize);
}

/*
 * Command 5 on every cluster left (removing them gives back what their ports
 * hold); the first result that is not 0 ends it and is returned.
 */
inline int32_t RemoveEveryCluster()
{
    while (TH_Exec()->pClusterSet != nullptr && TH_Exec()->pClusterSet->pclusHead != nullptr) {
        Rec rm;
        rm.U32(ClusterOff::kAddress, TH_Exec()->pClusterSet->pclusHead->Address);
        const int32_t iResult = rm.Run(5, ClusterOff::kSize);
        if (iResult != 0) return iResult;
    }
    return 0;
}

/* The port of a cluster, or nullptr. */
inline Port* FindClusterPort(const char* pszCluster, uint16_t usPort)
{
    Cluster* pclus = nullptr;
    if (EXC_CSFindCluster(TH_Exec()->pClusterSet, Wire(pszCluster), &pclus) != 0) return nullptr;
    Port* pport = nullptr;
    EXC_CSelectPort(pclus, EXC_Htons(usPort), &pport);
    return pport;
}
