/*
 * The weighted round robin shared by ports and server sets.
 *
 * A holder (a Port or a ServerSet) keeps a cursor (pserverNextLoginNode, the
 * node to test next; null = start a new pass), a level (lLoopCount) and its
 * weight summary. Nodes are visited in list order. A pass at level L takes,
 * one per choice, every server whose weight is at least L; when a pass ends
 * the level falls by one, and when it falls to 0 a cycle has ended and the
 * level starts again at lMaxWeight. Over a cycle a server of weight w is
 * chosen w times; weights 0 and -1 (down) never are.
 *
 * At each cycle end the summary decides whether any server can qualify:
 * none when every server is down or at 0, or, for a local-only choice, when
 * no local server has a weight. The choice then fails with the cursor at the
 * head and the level at the top, so the next choice starts a clean cycle.
 * A level above the top (weights were lowered) only runs empty passes down
 * to the top.
 *
 * Traits supply the list: Head(holder), Next(node), ServerOf(node).
 */
#pragma once

#include <cstdint>

#include "EXC_Server.h"

template <typename Traits, typename Holder>
inline int32_t EXC_RRChoose(Holder* ph, Server** ppserver, int32_t bLocalOnly)
{
    *ppserver = nullptr;
    /* Any non-zero flag means local-only, in the guards as in the test, so a cycle always ends. */
    const bool bLocal = bLocalOnly != 0;
    for (;;) {
        if (ph->pserverNextLoginNode == nullptr) {
            ph->lLoopCount -= 1;
            ph->pserverNextLoginNode = Traits::Head(ph);
            if (ph->lLoopCount <= 0) {
                ph->lLoopCount = ph->lMaxWeight;
                if (ph->ulNumNodesDown == ph->ulNumServers || ph->bAllZero != 0 ||
                    (bLocal && ph->bAllLocalsZero != 0) || (bLocal && ph->ulNumNodesLocal == 0))
                    return 0;
            }
            /* An empty list with a stale summary: fail rather than spin. */
            if (ph->pserverNextLoginNode == nullptr) return 0;
        }
        auto* pnode = ph->pserverNextLoginNode;
        Server* pserver = Traits::ServerOf(pnode);
        ph->pserverNextLoginNode = Traits::Next(pnode);
        if (pserver->sWeight >= ph->lLoopCount && (!bLocal || pserver->ucType == EXC_SERVER_LOCAL)) {
            *ppserver = pserver;
            return 1;
        }
    }
}

/*
 * The weight summary over a holder's nodes: lMaxWeight, bAllZero,
 * ulNumNodesDown and bAllLocalsZero from the servers' weights and types.
 * ulNumServers, ulNumNodesLocal, the cursor and the level are left as they are.
 */
template <typename Traits, typename Holder>
inline void EXC_RRSummarise(Holder* ph, int16_t sWeightBound)
{
    int32_t lLocalMax = 0;
    ph->lMaxWeight = 0;
    ph->ulNumNodesDown = 0;
    for (auto* pnode = Traits::Head(ph); pnode != nullptr; pnode = Traits::Next(pnode)) {
        const Server* pserver = Traits::ServerOf(pnode);
        if (pserver->sWeight <= 0) ph->ulNumNodesDown += 1;
        if (pserver->sWeight > ph->lMaxWeight) ph->lMaxWeight = pserver->sWeight;
        if (pserver->ucType == EXC_SERVER_LOCAL && pserver->sWeight > lLocalMax) lLocalMax = pserver->sWeight;
    }
    if (ph->ulNumNodesDown > ph->ulNumServers) ph->ulNumNodesDown = ph->ulNumServers;
    if (ph->lMaxWeight == 0) {
        ph->lMaxWeight = sWeightBound / 2;
        if (ph->lMaxWeight < 1) ph->lMaxWeight = 1;
        ph->bAllZero = 1;
    } else {
        ph->bAllZero = 0;
    }
    ph->bAllLocalsZero = (lLocalMax == 0) ? 1 : 0;
}
