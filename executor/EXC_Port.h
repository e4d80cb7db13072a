/*
 * Ports: one port number of a cluster and its load-balancing policy.
 *
 * A port keeps its servers twice, newest first: the pool-element list
 * (pmpeServerHead, to find and free elements) and the server list
 * (pserverHead, for everything else); both gain and lose a server together.
 * Rules are kept the same way, the rule list in priority order.
 *
 * Invariant the round robin relies on: after every change of a server's
 * weight, type or membership, lMaxWeight, bAllZero, ulNumNodesDown,
 * bAllLocalsZero and ulNumNodesLocal describe exactly the servers of
 * pserverHead (EXC_PSetMaxWeight), and every rule's server set is current.
 *
 * Cross-port affinity: a slave uses its master's table (pat), its own myAT
 * stays empty; a master's slaves form a chain through pportCPASlaves.
 *
 * Guarded by lockConfig. EXC_PDeleteServer takes lockConfig itself; so does
 * EXC_PDelete for its rules, cross-port links and affinity table. The
 * others run under the caller's lockConfig.
 */
#pragma once

#include <cstdint>

#include "EXC_AffinityTable.h"

struct Cluster;
struct Server;
struct Rule;
struct PoolElement;
struct PortPayload;
struct IPDataPacket;
struct ConnectionRecord;

/* Protocol bits (ucType). */
constexpr uint8_t EXC_PROTO_TCP = 0x01;
constexpr uint8_t EXC_PROTO_UDP = 0x02;

/* Forwarding methods (sMethod); 0 until a method is set. */
constexpr int16_t EXC_METHOD_MAC = 1;
constexpr int16_t EXC_METHOD_NAT = 3;

/* Methods as the port command counts them. */
constexpr uint16_t EXC_PAYLOAD_METHOD_MAC = 0;
constexpr uint16_t EXC_PAYLOAD_METHOD_NAT = 1;
constexpr uint16_t EXC_PAYLOAD_METHOD_CBR = 2;

constexpr uint32_t EXC_PORT_MAX_RULES = 1000;
constexpr int16_t EXC_WEIGHT_BOUND_MIN = 1;
constexpr int16_t EXC_WEIGHT_BOUND_MAX = 100;
/* The one positive refusal of the port settings: a weight bound outside 1..100. */
constexpr int32_t EXC_PORT_BAD_WEIGHT_BOUND = 16;

struct Port {
    uint32_t ulMaxNumberOfServers;
    uint32_t ulMaxNumberOfRules;
    uint32_t ulStickyTime;
    uint16_t usAffinityType;
    uint32_t ulStaleTimeout;
    int16_t sWeightBound;
    uint16_t usPort; /* wire */
    uint8_t ucType;
    int16_t sMethod;
    uint8_t ucReplicate;
    uint32_t ulConnectionsPerSecond;
    uint32_t ulActiveConnections;
    uint32_t ulNumHalfOpen;
    uint32_t ulMaxHalfOpen;
    uint32_t ulNumServers;
    uint32_t ulNumNodesDown;
    uint32_t ulStickyClientAddrMask; /* wire */
    uint8_t bAllZero;
    uint32_t ulNumRules;
    uint32_t ulNextRuleId;
    int32_t iHighestRulePriority;
    int32_t lMaxWeight;
    Server* pserverNextLoginNode;
    int32_t lLoopCount;
    AffinityTable* pat;
    AffinityTable myAT;
    Port* pportCPAMaster;
    Port* pportCPASlaves;
    Cluster* pclus;
    PoolElement* pmpeServerHead;
    PoolElement* pmpeRuleHead;
    Server* pserverHead;
    Rule* pruleHead;
    Port* pportNext;
    Port* pportPrev;
    uint32_t ulNumNodesLocal;
    uint8_t bAllLocalsZero;
    uint8_t bCbrProxy;
    uint32_t ulBytesTransferred;
    uint32_t ulBytesPerSecond;
    uint8_t bDiscardSYNs;
    uint8_t bDropNextSYN;
    uint32_t ulDiscardSYNsTime;
    uint32_t ulNumSYNsDiscarded;
};

/* Initialises a port taken from the pool; makes no affinity table. Returns 0. */
int32_t EXC_PInit(Port* pport, uint16_t usPort, Cluster* pclus, uint32_t ulMaxNumberOfServers, uint32_t ulStaleTimeout,
                  uint32_t ulStickyTime, uint16_t usAffinityType, int16_t sWeightBound, uint8_t ucType, int16_t sMethod,
                  uint8_t ucReplicate);

/*
 * Applies the flagged settings of a port payload in their fixed order;
 * refused settings keep their flags. Returns the value of the last step
 * that writes one (0, 16, -27, -84, -59 or a cross-port code). The caller
 * holds lockConfig and not lockAffinity.
 */
int32_t EXC_PUpdatePort(Port* pport, PortPayload* ppl);

/* Deletes every server and rule, leaves the cross-port group, frees the affinity table. Called without lockConfig. 0. */
int32_t EXC_PDelete(Port* pport);

/* First server with that key (or forwarding address): 0, or -11 with *ppserver null. */
int32_t EXC_PSelectServer(Port* pport, uint32_t ulServerIdKey, Server** ppserver);
int32_t EXC_PSelectServerByAddr(Port* pport, uint32_t ulAddress, Server** ppserver);

/* Adds a server at the port's top weight: 0, -15, -14 or -13 (*ppserver null on failure). */
int32_t EXC_PInsertServer(Port* pport, const char* pszName, uint32_t ulServerIdKey, uint32_t ulAddress,
                          uint16_t usMapPort, const uint8_t* pucMac, const char* pszCookieValue,
                          const char* pszActiveCookieID, Server** ppserver);

/* Removes a server with its connections and affinity records; takes lockConfig. 0 or -11. */
int32_t EXC_PDeleteServer(Port* pport, Server* pserver);

/* Down keeps the weight in sSavedWeight and drops the server's connections and records; up restores it. 0. */
int32_t EXC_PMarkServerDown(Port* pport, Server* pserver);
int32_t EXC_PMarkServerUp(Port* pport, Server* pserver);

/* 0, or 16 when the bound is outside 1..100 (nothing changed). Lowers servers above a lower bound. */
int32_t EXC_PSetWeightBound(Port* pport, int16_t sWeightBound);

/* Recomputes the weight summary of the port and of every rule's server set. */
void EXC_PSetMaxWeight(Port* pport);

/* Rules by name (exact, within 20 bytes): 0 or -44; insert 0, -47, -46, -45; delete 0 or -44. */
int32_t EXC_PSelectRule(Port* pport, const char* pszName, Rule** pprule);
int32_t EXC_PInsertRule(Port* pport, const char* pszName, Rule** pprule);
int32_t EXC_PDeleteRule(Port* pport, Rule* prule);

/* Sticky mask of 1..32 leading bits in wire order (0 otherwise), and back (0 for a non-prefix mask). */
uint32_t EXC_PStickyBitsToMask(uint32_t ulBits);
uint32_t EXC_PMaskToStickyBits(uint32_t ulMask);

/* Half-open count of the port (a null port is ignored). */
void EXC_PIncrementHalfOpen(Port* pport);
void EXC_PClearHalfOpen(Port* pport);

/* Bytes per second of the port, its rules and its servers. */
void EXC_PCalculateBPS(int32_t iTraceLevel, Port* pport, uint32_t ulInterval);

/* Level-5 dump of the port's fields. */
void EXC_LogPortObject(Port* pport);

/*
 * Chooses the server of a new flow: affinity, then the first satisfied
 * rule, then the port's weighted round robin. Returns 1 with *ppserver set,
 * else 0 with *ppserver null, or EXC_ERR_HTTP_TOO_MANY_HEADERS with
 * *ppserver null for a content-based-routing port's request whose header
 * lines the parser cannot hold (it is refused, never chosen for without its
 * rules). bLocalOnly limits the round robin to local
 * servers; pcr supplies the buffered request on a content-based-routing
 * port. Runs under lockConfig, never with lockAffinity held.
 */
int32_t EXC_PChooseRightServer(Port* pport, IPDataPacket* ppkt, Server** ppserver, int32_t bLocalOnly,
                               ConnectionRecord* pcr);
