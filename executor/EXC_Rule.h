/*
 * Rules: conditions that narrow the choice of server for a port's connections.
 *
 * A rule belongs to one port, sits in the port's rule list in ascending
 * priority and owns a server set (ss) of the port's servers. Names are
 * compared and copied within their 20 bytes: a name of exactly 20 bytes has
 * no terminator.
 *
 * Guarded by lockConfig: commands change rules under it, the packet path
 * evaluates them under it.
 */
#pragma once

#include <cstdint>

#include "EXC_ServerSet.h"

struct Port;
struct Server;
struct PatternNode;
struct RulePayload;
struct IPDataPacket;
struct ClientData;

constexpr uint32_t EXC_RULE_NAME_SIZE = 20;
constexpr uint32_t EXC_RULE_PATTERN_SIZE = 100;
constexpr uint32_t EXC_RULE_COOKIE_NAME_SIZE = 100;

/* Rule types (ucRuleType); any other value is never satisfied. */
constexpr uint8_t EXC_RULE_ALWAYS = 0;
constexpr uint8_t EXC_RULE_CLIENT_ADDRESS = 1;
constexpr uint8_t EXC_RULE_CLIENT_PORT = 2;
constexpr uint8_t EXC_RULE_TIME = 3;
constexpr uint8_t EXC_RULE_CONNECTIONS_PER_SECOND = 4;
constexpr uint8_t EXC_RULE_ACTIVE_CONNECTIONS = 5;
constexpr uint8_t EXC_RULE_CONTENT = 6;
constexpr uint8_t EXC_RULE_SERVICE_TOS = 7;
constexpr uint8_t EXC_RULE_BYTES_PER_SECOND = 8;
constexpr uint8_t EXC_RULE_SHARED_BANDWIDTH = 9;
constexpr uint8_t EXC_RULE_TYPE_NOT_SET = 255;

/* How a server is chosen within the rule's set (iWhatAffinity). */
constexpr int32_t EXC_RULE_AFFINITY_NONE = 0;
constexpr int32_t EXC_RULE_AFFINITY_PASSIVE_COOKIE = 1;
constexpr int32_t EXC_RULE_AFFINITY_URI = 2;
constexpr int32_t EXC_RULE_AFFINITY_ACTIVE_COOKIE = 3;

struct Rule {
    Port* pport;
    char szRuleName[EXC_RULE_NAME_SIZE];
    char szPattern[EXC_RULE_PATTERN_SIZE];
    char szCookieName[EXC_RULE_COOKIE_NAME_SIZE];
    uint32_t iUniqueId;
    uint32_t bEvaluate;
    uint32_t ulConnectionsPerSecond;
    uint32_t ulActiveConnections;
    uint32_t ulBytesTransferred;
    uint32_t ulBytesPerSecond;
    uint8_t ucRuleType;
    uint32_t ulBeginRange;
    uint32_t ulEndRange;
    int32_t iPriority;
    uint32_t ulTimesFired;
    uint8_t ucTosMustClear;
    uint8_t ucTosMustSet;
    int32_t iShareLevel;
    int32_t iWhatAffinity;
    uint32_t ulStickyTime;
    PatternNode* ppnPattern;
    ServerSet ss;
    Rule* pruleNext;
    Rule* prulePrev;
};

/* Fills a rule taken from the pool (name within 20 bytes, rest zeroed) and its empty set. Returns 0. */
int32_t EXC_RInit(Rule* prule, Port* pport, const char* pszName, int32_t iPriority, uint32_t ulId);
/* Frees the pattern tree and every link of the set. Returns 0. */
int32_t EXC_RDelete(Rule* prule);
/* Applies the flagged settings of a rule payload: 0, or -70 when the pattern does not parse. */
int32_t EXC_RUpdateRule(Rule* prule, RulePayload* ppl);
/* Adds the port's server with that key to the set: 0, -11, -51 or -49; *pplink null on failure. */
int32_t EXC_RUseServer(Rule* prule, uint32_t ulServerIdKey, ServerLink** pplink);
/* Drops a server from the set: 0 or -48. */
int32_t EXC_RDropServer(Rule* prule, Server* pserver);
/* Look the server's link up and change nothing (the port recomputes the sets). */
void EXC_RMarkServerDown(Rule* prule, Server* pserver);
void EXC_RMarkServerUp(Rule* prule, Server* pserver);
/* 1 with *ppss = the rule's set when the connection satisfies the rule, else 0 with it null. */
int32_t EXC_RIsSatisfied(Rule* prule, IPDataPacket* ppkt, ServerSet** ppss, int32_t bLocalOnly, ClientData* pcd);
/* Bytes per second of the rule's servers over the interval (>= 1). */
void EXC_RCalculateBPS(int32_t iTraceLevel, Rule* prule, uint32_t ulInterval);
