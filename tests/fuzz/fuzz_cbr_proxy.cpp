/*
 * Stateful fuzz target of the content-based-routing proxy: whole connections
 * through three proxy ports on the memory backend. The module is loaded once
 * (a load fills its pools, which takes tens of milliseconds); every input
 * configures it anew, the timer ages everything out at its end and the
 * configuration is deleted, so that each input starts from what a fresh
 * load has (a crash file reproduces alone).
 *
 * The cluster 192.0.2.100 has three proxy ports, each server behind a return
 * address of its port:
 *   80   content rules: URIs under /a/ to s1 and s3 (URI affinity), under /b/
 *        to s2 and s3 (passive cookie srv=one|two|three), Method=POST to s1 and s2
 *        (active cookie); the round robin of s1, s2, s3 otherwise; at most
 *        3 half-open connections; return address 192.0.2.3;
 *   81   client-address affinity for 15 s, s1 and s2, return 192.0.2.4;
 *   443  SSL session-ID affinity for 15 s, s1 and s2, return 192.0.2.5.
 * Clients are four slots on 203.0.113.10 and .11 (two slots each).
 *
 * An input runs in one of two modes. Its first byte 0xFD asks for the
 * byte-stream mode (see the layout above kModelMagic): a client or two and
 * the servers are small TCP models, the input loses, duplicates and reorders
 * their segments on every leg, a heal phase without loss follows, and an
 * oracle judges the bytes each side received: every request reaches one
 * server the rules allow, once and in order, every answer reaches its
 * client the same way, unless a reset ended the connection; no side ever
 * receives a byte the other did not send there. A first byte 0xFC asks for
 * the same models speaking HTTP with its framings (see the layout above
 * kHttpMagic): pipelining at any point of an answer, request bodies,
 * answers by length, chunked, by close, to HEAD, 204, 304 and after 100
 * Continue, merged retransmissions, late SYN copies, FINs reordered ahead of
 * data, servers with small windows and runs with the executor's sending
 * states used up; each request, pipelined or not, must reach a server its
 * rules allow, and a reset of a client that nothing called for fails. A
 * first byte 0xFB adds servers that end an answer with their close
 * (Connection: close, HTTP/1.0, or a FIN behind a length) while the client
 * has written, or writes at that moment, its next requests, methods beyond
 * GET, HEAD and POST, empty lines between requests and bare-LF heads; no
 * request behind such a close may reach another server, and the client
 * gets no byte after the FIN. A first byte 0xFA adds to that servers with a
 * window of 100 or with a slow reader (a window that shrinks to 0 and
 * opens again), pairs of the executor's numbers still in TIME_WAIT at the
 * server (its SYN answered by a bare ACK of the old connection), a server's
 * last answer segment with its FIN past a gap, and 65 to 130 connections of
 * one client address (see the layout above kHttpPeersMagic). A first byte
 * 0xF9 adds to that a crowd of one address (see the layout above
 * kHttpCrowdMagic): up to 200 connections, each writing its requests in two
 * writes with a pause between, or trickling its next request; clients that
 * never acknowledge an answer or hold a zero window; a kept-alive client
 * whose next request comes while its address holds its share; clients 0
 * and 1 keep their segment size there, so a merged retransmission joins a
 * gap, held segments and the FIN. Its oracle adds: an honest client is
 * never reset while most waiting places are free; no place stays out of its
 * address's share while its client reads or acknowledges nothing; no
 * client's bytes wait unacknowledged in the heal phase. In every model mode
 * the oracle also judges the executor's own numbers: no segment toward a
 * server numbered past what that server connection was sent (over bytes the
 * executor received; resets included, but one at a number the server's
 * segment acknowledged), no window it advertises to either side moving a
 * right edge left, and no client's retransmission timeout (each client
 * takes round-trip samples as RFC 6298 with Karn's rule) past a plain
 * peer's under the same loss (see ClientSample).
 *
 * Any other input is a script of up to 64 steps (see the layout above Kind): client segments with
 * flags, sequence and acknowledgement numbers mostly right (taken from what
 * the client sent and what the executor sent it) and sometimes wild, payloads
 * from a table of HTTP and TLS pieces or raw bytes; the servers' answers to
 * the executor's own connections (SYN-ACK, data, FIN, RST, a SYN of their
 * own), numbered from the packets the module sent them; a client segment in
 * two IP fragments; half-second timer ticks and longer jumps of the clock;
 * weight changes. Every packet carries correct IP and TCP checksums.
 *
 * Checks, aborting with a line on stderr: after every step, no active,
 * half-open, finishing or waiting count has wrapped below zero and no
 * closing count fell back; the waiting places add up (per address, in and
 * out of its share, in all; see CheckPlaces) and each holds bytes, and every
 * half second each record in the connection table that names a place holds
 * it; every whole TCP segment the module sends has
 * correct checksums; no request is routed for a client connection that never
 * acknowledged the executor's SYN-ACK; no server segment reaches a client
 * before the server acknowledged the executor's SYN (resets aside); no
 * segment outside the window its sender was given passes to the other side
 * (1,024 for a client until its server connection is open, 65,535 after, and
 * for a server). After the input, once
 * the timer has aged everything out: every count is 0, no connection record,
 * affinity use or record, SSL session ID, ephemeral port, fragment record or
 * socket buffer is left, no rule of the kernel layer was broken and no
 * closing count fell back (debug counter CntCountFallback).
 *
 * Environment:
 *   CBR_FUZZ_TRACE=1       prints every step and every packet the module sent
 *                          (with a crash file: fuzz_cbr_proxy FILE; the seeds
 *                          in corpus-cbr/ include small reproducers of faults
 *                          found); =2
 *                          also the module's log at trace level 5;
 *   CBR_FUZZ_STATS=1       prints at exit how far the inputs got: requests
 *                          routed, server handshakes answered, spliced data
 *                          segments each way, server switches, closes; for
 *                          the byte-stream mode the segments lost, duplicated
 *                          and reordered on each leg, the inputs that lost
 *                          segments on each leg and how many of them still
 *                          delivered every byte, requests and answers
 *                          delivered, connections ended by a reset; for
 *                          the HTTP mode the merged retransmissions, SYN
 *                          copies and lone FINs sent and delivered, bytes
 *                          dropped past a server's window, runs with the
 *                          sending states taken (once, after every tick),
 *                          pipelined requests written and routed, bodies by
 *                          kind, 100 Continue answers, requests refused for
 *                          their header lines and answers written and
 *                          delivered whole by framing; segments servers
 *                          dropped past their window, the oracle's findings
 *                          on the executor's numbers; for 0xFA runs with a
 *                          window of 100 and slow readers (zero windows,
 *                          window updates), client pure ACKs past the bytes
 *                          a server has, FINs past a gap, SYNs answered by a
 *                          bare ACK of a TIME_WAIT (ended by a reset,
 *                          SYN-ACKs after), many-connections runs and their
 *                          connections (whole, reset, two requests on two
 *                          server connections); clients' round-trip samples
 *                          (from bytes received past a gap), the largest
 *                          RTO; for 0xF9 runs paced, with tricklers, with
 *                          silent readers, honest clients reset. =2 also
 *                          counts and prints the byte-stream oracle's
 *                          failures instead of stopping at the first. Over a
 *                          corpus, from the top of the tree:
 *                            CBR_FUZZ_STATS=1 build-fuzz/cmake/tests/fuzz/fuzz_cbr_proxy \
 *                                -runs=0 tests/fuzz/corpus-cbr build-fuzz/cbr/corpus
 *   CBR_FUZZ_NUMBERS=N     which checks of the executor's own numbers and
 *                          tables run (bits: 1 past what a server was sent,
 *                          2 right edges toward servers, 4 toward clients,
 *                          8 the waiting places, 16 clients' RTOs, 32
 *                          honest clients reset, 64 silent clients' places
 *                          and stalls; 127 unless set), to look past a fault
 *                          known there;
 *   CBR_FUZZ_WRITE_SEEDS=D writes the hand-made seed scripts into the folder D
 *                          and exits (tests/fuzz/corpus-cbr was made so).
 *
 * Build with clang: -DEXC_FUZZ=ON and CMAKE_CXX_FLAGS containing
 * -fsanitize=fuzzer-no-link,address,undefined (scripts/fuzz.sh cbr does).
 */
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "EXC_AffinityTable.h"
#include "EXC_CbrProxy.h"
#include "EXC_CbrProxyInternal.h"
#include "EXC_Cluster.h"
#include "EXC_ClusterSet.h"
#include "EXC_Commands.h"
#include "EXC_ConnectionTable.h"
#include "EXC_ConfigCommands.h"
#include "EXC_Executor.h"
#include "EXC_Log.h"
#include "EXC_Port.h"
#include "EXC_ProxyWaiting.h"
#include "EXC_ReturnAddressTable.h"
#include "EXC_Rule.h"
#include "EXC_Server.h"
#include "EXC_Types.h"
#include "EXC_Linux.h"
#include "KL_Chrdev.h"
#include "KL_Mem.h"
#include "fuzz_kernel_checks.h"
#include "kernel_devices.h"
#include "kernel_packet_builder.h"
#include "pool_use.h"

using namespace kpb;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10;

constexpr uint32_t kCluster = Ip(192, 0, 2, 100);
constexpr uint32_t kNfa = Ip(192, 0, 2, 2);
constexpr uint32_t kGateway = Ip(192, 0, 2, 1);

/* Settings short enough that the final ageing is quick. */
constexpr uint32_t kFinTimeout = 10;
constexpr uint32_t kStaleTimeout = 20;
constexpr uint32_t kStickyTime = 15;
/* Ageing at the end: past the stale time, the collection's quiet period, the sticky time, the affinity collection. */
constexpr uint32_t kFinalHalfSeconds = 300;

/* The time of day at the load and at the start of every input. */
constexpr int64_t kLoadSeconds = 1000000;

/* A count above this has wrapped below zero. */
constexpr uint32_t kWrapped = 1000000;

constexpr uint32_t kMaxSteps = 64;
constexpr uint32_t kSlots = 4;
constexpr uint32_t kMaxServerConns = 8;

/* ------------------------------------------------------------------ setup */

struct PortSpec {
    uint16_t usPort;
    uint16_t usMapPort;
    uint32_t ulReturn;
    uint32_t ulStickyTime;
    uint16_t usAffinityType;
    uint32_t ulMaxHalfOpen;
};

const PortSpec kPorts[] = {
    {80, 8080, Ip(192, 0, 2, 3), 0, EXC_AFFINITY_ADDRESS, 3},
    {81, 8081, Ip(192, 0, 2, 4), kStickyTime, EXC_AFFINITY_ADDRESS, 0},
    {443, 8443, Ip(192, 0, 2, 5), kStickyTime, EXC_AFFINITY_SSL, 0},
};
constexpr uint32_t kNumPorts = sizeof(kPorts) / sizeof(kPorts[0]);

struct ServerSpec {
    uint32_t ulPortIndex;
    uint8_t ucLast; /* 192.0.2.x, also the key */
    const char* pszCookie;
    const char* pszActiveId;
};

const ServerSpec kServers[] = {
    {0, 21, "one", "ck1"}, {0, 22, "two", "ck2"}, {0, 23, "three", "ck3"}, {1, 21, "", ""},
    {1, 22, "", ""},       {2, 21, "", ""},       {2, 22, "", ""},
};
constexpr uint32_t kNumServers = sizeof(kServers) / sizeof(kServers[0]);

struct RuleSpec {
    const char* pszName;
    const char* pszPattern;
    int32_t iAffinity;
    int32_t iPriority;
    uint8_t aucKeys[2];
};

const RuleSpec kRules[] = {
    {"to-a", "URI=/a/*", EXC_RULE_AFFINITY_URI, 1, {21, 23}},
    {"to-b", "URI=/b/*", EXC_RULE_AFFINITY_PASSIVE_COOKIE, 2, {22, 23}},
    {"posts", "Method=POST", EXC_RULE_AFFINITY_ACTIVE_COOKIE, 3, {21, 22}},
};

struct Module {
    Executor* pexec = nullptr;
    Port* apport[kNumPorts] = {};
    Server* apserver[kNumServers] = {};
};

Module g_mod;

/* A host-order address as text. */
std::string Dotted(uint32_t a)
{
    char sz[20];
    std::snprintf(sz, sizeof(sz), "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
    return sz;
}

[[noreturn]] void Fail(const std::string& what)
{
    std::fprintf(stderr, "fuzz_cbr_proxy: %s\n", what.c_str());
    std::abort();
}

void Expect(bool bOk, const char* pszWhat)
{
    if (!bOk) Fail(std::string("set-up failed: ") + pszWhat);
}

/* Room in the configuration pools, as the command path makes before every command. */
void MakeRoom(Executor* pexec)
{
    for (MemoryPool* pmp : {&pexec->mpClusters, &pexec->mpPatternNodes, &pexec->mpPorts, &pexec->mpRules,
                            &pexec->mpServers, &pexec->mpServerLinks})
        EXC_MPCheckSpace(pmp, 1, EXC_MP_LOCK_CONFIG);
}

Port* AddPort(Cluster* pclus, const PortSpec& spec)
{
    Port* pport = nullptr;
    Expect(EXC_CInsertPort(pclus, Wire16(spec.usPort), &pport) == EXC_OK, "port");
    PortPayload pl;
    std::memset(&pl, 0, sizeof(pl));
    pl.SetMethod = 1;
    pl.iMethod = EXC_PAYLOAD_METHOD_CBR;
    pl.SetStaleTimeout = 1;
    pl.StaleTimeout = kStaleTimeout;
    pl.SetStickyTime = 1;
    pl.StickyTime = spec.ulStickyTime;
    pl.SetAffinityType = 1;
    pl.AffinityType = spec.usAffinityType;
    pl.SetMaxHalfOpen = 1;
    pl.iMaxHalfOpen = spec.ulMaxHalfOpen;
    Expect(EXC_PUpdatePort(pport, &pl) == EXC_OK, "port settings");
    return pport;
}

Server* AddServer(Port* pport, const PortSpec& port, const ServerSpec& spec)
{
    Server* ps = nullptr;
    const uint8_t aucMac[6] = {2, 0, 0, 0, 0, spec.ucLast};
    const uint32_t ulAddr = Wire(Ip(192, 0, 2, spec.ucLast));
    Expect(EXC_PInsertServer(pport, "srv", spec.ucLast, ulAddr, Wire16(port.usMapPort), aucMac, spec.pszCookie,
                             spec.pszActiveId, &ps) == EXC_OK,
           "server");
    ServerPayload sl;
    std::memset(&sl, 0, sizeof(sl));
    sl.SetWeight = 1;
    sl._iWeight = 1;
    sl.SetReturnAddress = 1;
    sl._sReturnAddress = Wire(port.ulReturn);
    Expect(EXC_SUpdateServer(ps, &sl) == EXC_OK, "server settings");
    return ps;
}

void AddRule(Port* pport, const RuleSpec& spec)
{
    Rule* prule = nullptr;
    Expect(EXC_PInsertRule(pport, spec.pszName, &prule) == EXC_OK, "rule");
    RulePayload pl;
    std::memset(&pl, 0, sizeof(pl));
    pl.SetRuleType = 1;
    pl.RuleType = EXC_RULE_CONTENT;
    pl.SetPattern = 1;
    std::snprintf(pl.Pattern, sizeof(pl.Pattern), "%s", spec.pszPattern);
    pl.SetWhatAffinity = 1;
    pl.WhatAffinity = static_cast<uint32_t>(spec.iAffinity);
    pl.SetStickyTime = 1;
    pl.StickyTime = kStickyTime;
    pl.SetPriority = 1;
    pl.Priority = spec.iPriority;
    pl.SetCookieName = 1;
    std::snprintf(pl.CookieName, sizeof(pl.CookieName), "srv");
    Expect(EXC_RUpdateRule(prule, &pl) == EXC_OK, "rule settings");
    for (uint8_t ucKey : spec.aucKeys) {
        ServerLink* plink = nullptr;
        Expect(EXC_RUseServer(prule, ucKey, &plink) == EXC_OK, "rule server");
    }
}

/* The chunks of the sending states' pool after the load. */
uint32_t g_ulSendChunksAtLoad = 0;

uint32_t PoolChunks(const MemoryPool& mp)
{
    uint32_t n = 0;
    for (const PoolChunk* pc = mp.pchunkFirst; pc != nullptr; pc = pc->pchunkNext) n++;
    return n;
}

/*
 * An input that took the sending states made their pool grow on every
 * tick, and a pool never shrinks: once none is in use, it goes back to
 * what the load made, so that inputs neither pile up memory nor meet a
 * pool another input grew (a crash file then meets the pool it met in the
 * run that found it).
 */
void RestoreSendPool()
{
    MemoryPool& mp = peTheZTExecutor->mpProxySends;
    if (PoolChunks(mp) == g_ulSendChunksAtLoad || PoolElementsInUse(mp) != 0) return;
    const uint32_t ulSize = mp.ulElementSize, ulPerChunk = mp.ulElementsPerChunk;
    /* As the load makes it: nothing else runs, and the first chunks may wait for memory, so no lock is held. */
    EXC_MPFree(&mp);
    Expect(EXC_iMPInit(&mp, ulSize, ulPerChunk) == 0, "sending states' pool");
    EXC_MPGrowTo(&mp, UINT32_MAX, g_ulSendChunksAtLoad, EXC_MP_LOCK_CONFIG);
}

/* The module loaded once, on the standard devices, with the executor's own settings. */
void Load()
{
    kl_mem_start(kLoadSeconds);
    kt::AddStandardDevices();
    Expect(kl_module_init(init_module) == 0, "module load");
    Executor* pexec = peTheZTExecutor;
    pexec->NFA = Wire(kNfa);
    pexec->ClientGateway = Wire(kGateway);
    pexec->ulFINTimeout = kFinTimeout;
    g_ulSendChunksAtLoad = PoolChunks(pexec->mpProxySends);
    kl_mem_clear_records();
}

/*
 * The configuration described at the top, made anew for every input, and
 * what a freshly loaded module has that an input could have moved: the
 * collection's last run. The initial numbers' key is fixed and the time of
 * day starts where the load left it, so that an input meets the same
 * numbers whether it runs alone or after others.
 */
void Configure()
{
    Module m;
    m.pexec = peTheZTExecutor;
    m.pexec->keyTcpSeq = EXC_SipKey{0x4D2, 0};
    kl_mem_set_time(kLoadSeconds);
    pctTheZTConnectionTable->ulLastGcTime = EXC_HostTime();
    MakeRoom(m.pexec);
    {
        EXC_LockGuard guard(&m.pexec->lockConfig);
        Cluster* pclus = nullptr;
        Expect(EXC_CSInsertCluster(m.pexec->pClusterSet, Wire(kCluster), &pclus) == EXC_OK, "cluster");
        for (uint32_t i = 0; i < kNumPorts; i++) m.apport[i] = AddPort(pclus, kPorts[i]);
    }
    for (uint32_t i = 0; i < kNumServers; i++) {
        MakeRoom(m.pexec);
        EXC_LockGuard guard(&m.pexec->lockConfig);
        const uint32_t p = kServers[i].ulPortIndex;
        m.apserver[i] = AddServer(m.apport[p], kPorts[p], kServers[i]);
    }
    for (const RuleSpec& r : kRules) {
        MakeRoom(m.pexec);
        EXC_LockGuard guard(&m.pexec->lockConfig);
        AddRule(m.apport[0], r);
    }
    g_mod = m;
    kl_mem_clear_records();
}

/* Removes the configuration; every return address must be free again for the next input. */
void Unconfigure()
{
    Expect(EXC_CSDeleteCluster(g_mod.pexec->pClusterSet, Wire(kCluster)) == EXC_OK, "cluster deletion");
    g_mod = Module{};
    for (const ReturnAddressRecord& rar : pratTheZTReturnAddressTable->arar)
        if (rar.refcnt != 0)
            Fail("return address " + Dotted(Wire(rar.addr)) + " still referenced after its servers went");
}

/* ------------------------------------------------------------ statistics */

struct Stats {
    uint64_t ullInputs, ullSteps, ullRequests, ullServerSynRetries, ullSynAcksAnswered, ullToServerData,
        ullToClientData, ullReplays, ullSwitches, ullClientCloses, ullServerCloses, ullClientResets,
        ullServerResets, ullHandshakes;
};

Stats g_stats;
/* 1: the steps and the packets sent; 2: also the module's log at trace level 5. */
uint32_t g_ulTrace = 0;
/*
 * CBR_FUZZ_NUMBERS: which of the oracle's checks on the executor's own
 * numbers and tables run (to look past a known fault there): bit 0 nothing
 * toward a server past what it was sent, bit 1 no right edge toward a server
 * moved left, bit 2 none toward a client, bit 3 the waiting places add up,
 * bit 4 no client's retransmission timeout grows past a plain peer's, bit 5
 * no honest client reset while places are free, bit 6 no place out of its
 * share for a silent client and no client's bytes stalled in the heal phase
 * (the crowd's); all unless set.
 */
constexpr uint32_t kJudgePastSent = 1, kJudgeEdgeToServer = 2, kJudgeEdgeToClient = 4, kJudgePlaces = 8,
                   kJudgeRto = 16, kJudgeHonest = 32, kJudgeCrowd = 64;
uint32_t g_ulJudgeNumbers = 127;
uint32_t g_ulLogRead = 0;

/* Prints what the module logged since the last call (the ring wraps). */
void PrintModuleLog()
{
    const ExecutorLog* plog = plogTheZTLog;
    if (g_ulTrace < 2 || plog == nullptr || plog->pucBuffer == nullptr) return;
    const uint32_t ulPos = plog->ulPosition;
    const char* pc = reinterpret_cast<const char*>(plog->pucBuffer);
    if (ulPos < g_ulLogRead) {
        std::fwrite(pc + g_ulLogRead, 1, plog->ulSize - g_ulLogRead, stderr);
        g_ulLogRead = 0;
    }
    std::fwrite(pc + g_ulLogRead, 1, ulPos - g_ulLogRead, stderr);
    g_ulLogRead = ulPos;
}

void PrintModelStats();

void PrintStats()
{
    const Stats& s = g_stats;
    std::fprintf(stderr,
                 "cbr proxy statistics over %llu inputs (%llu steps):\n"
                 "  client handshakes answered by the executor   %llu\n"
                 "  requests routed (executor SYNs to servers)   %llu (and %llu repeated SYNs)\n"
                 "  server SYN-ACKs answered                     %llu\n"
                 "  requests replayed to a server                %llu\n"
                 "  spliced data segments client -> server       %llu\n"
                 "  spliced data segments server -> client       %llu\n"
                 "  server switches (RST to old, SYN to new)     %llu\n"
                 "  closes by the client (a FIN went out)        %llu\n"
                 "  closes by the server (a FIN went out)        %llu\n"
                 "  resets passed to a server / to a client      %llu / %llu\n",
                 static_cast<unsigned long long>(s.ullInputs), static_cast<unsigned long long>(s.ullSteps),
                 static_cast<unsigned long long>(s.ullHandshakes), static_cast<unsigned long long>(s.ullRequests),
                 static_cast<unsigned long long>(s.ullServerSynRetries),
                 static_cast<unsigned long long>(s.ullSynAcksAnswered), static_cast<unsigned long long>(s.ullReplays),
                 static_cast<unsigned long long>(s.ullToServerData),
                 static_cast<unsigned long long>(s.ullToClientData), static_cast<unsigned long long>(s.ullSwitches),
                 static_cast<unsigned long long>(s.ullClientCloses),
                 static_cast<unsigned long long>(s.ullServerCloses),
                 static_cast<unsigned long long>(s.ullClientResets),
                 static_cast<unsigned long long>(s.ullServerResets));
    PrintModelStats();
}

/* ------------------------------------------------------- payload tables */

/* A TLS-style hello: record and handshake headers, version 3.1, 32 random bytes, the session ID, a tail. */
Bytes Hello(uint8_t ucType, uint8_t ucIdFirst, uint8_t ucIdLen)
{
    Bytes b = {22, 3, 1, 0, 0, ucType, 0, 0, 0, 3, 1};
    b.resize(43, 0x5A);
    b.push_back(ucIdLen);
    for (uint8_t i = 0; i < ucIdLen; i++) b.push_back(static_cast<uint8_t>(ucIdFirst + i));
    b.resize(b.size() + 24, 0x11);
    const uint32_t ulBody = static_cast<uint32_t>(b.size() - 5);
    b[3] = static_cast<uint8_t>(ulBody >> 8);
    b[4] = static_cast<uint8_t>(ulBody);
    b[8] = static_cast<uint8_t>(ulBody - 4);
    return b;
}

Bytes Text(const char* psz) { return Bytes(psz, psz + std::strlen(psz)); }

Bytes Part(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

std::vector<Bytes> ClientPieces()
{
    const Bytes helloA = Hello(1, 0xA0, 32);
    return {
        Text("GET /a/x HTTP/1.1\r\nHost: h\r\n\r\n"),
        Text("GET /b/y HTTP/1.1\r\nHost: h\r\nCookie: srv=two\r\n\r\n"),
        Text("POST /c HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"),
        Text("GET /a/"),
        Text("x HTTP/1.1\r\n"),
        Text("Host: h\r\n"),
        Text("Cookie: srv=one; k=v\r\n"),
        Text("\r\n"),
        Text("Content-Length: 4\r\n"),
        Text("body"),
        Text("GET /b/z HTTP/1.0\r\n\r\n"),
        Text("GET / HTTP/1.1\r\nCookie: k=v; srv=three\r\n\r\n"),
        helloA,
        Hello(1, 0xB0, 16),
        Hello(1, 0, 0),
        Part(helloA, 0, 30),
        Part(helloA, 30, helloA.size()),
        Text("GET /a/y HTTP/1.1\r\nHost: h\r\n\r\nGET /b/y HTTP/1.1\r\n\r\n"),
    };
}

std::vector<Bytes> ServerPieces()
{
    return {
        Text("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
        Text("HTTP/1.1 200 OK\r\nSet-Cookie: srv=one\r\nContent-Length: 0\r\n\r\n"),
        Hello(2, 0xA0, 32),
        Hello(2, 0xB0, 16),
        Bytes(100, 'x'),
        Text("HTTP/1.1 400 Bad\r\nConnection: close\r\n\r\n"),
    };
}

const std::vector<Bytes>& ClientTable()
{
    static const std::vector<Bytes> s = ClientPieces();
    return s;
}

const std::vector<Bytes>& ServerTable()
{
    static const std::vector<Bytes> s = ServerPieces();
    return s;
}

/* ------------------------------------------------------ script encoding */

/*
 * A step starts with its opcode byte: the low 4 bits give the kind (kKinds),
 * the high 4 bits the client slot (bits 4-5) or the server connection.
 *
 * Client segment and fragments: op, shape, payload, then the extras the
 * shape asks for in this order: the raw payload (its length in the payload
 * byte), a flags byte (template 7), the sequence offset (1 byte) or
 * number (4 bytes), the acknowledgement offset (1 byte) or number
 * (4 bytes); fragments add one byte: the cut in 8-byte units (bits 0-2) and
 * the order (bit 3, later fragment first).
 *   shape bits 0-2 template: 0 ACK|PSH+data, 1 ACK, 2 FIN|ACK, 3 FIN|ACK|PSH+data,
 *                            4 RST, 5 RST|ACK, 6 SYN, 7 raw flags + data
 *   shape bits 3-5 sequence: 0-4 next, 5 ahead by 1+b, 6 back by 1+b, 7 any 32-bit
 *   shape bits 6-7 ack:      0-1 what the executor sent, 2 off by a signed byte, 3 any 32-bit
 *   payload bit 7: raw bytes of length bits 0-5; else bits 0-6 index a piece.
 * Server segment: the same bytes; the templates are 0 SYN|ACK, 1 ACK|PSH+data,
 * 2 ACK, 3 FIN|ACK, 4 FIN|ACK|PSH+data, 5 RST, 6 RST|ACK, 7 SYN. The
 * connection is the (high nibble)-th newest the executor opened.
 * Open: op, then bits 0-1 port (80, 81, 443, 80), bit 2 a new client port,
 * bits 3-4 the initial number, bit 7 the handshake's ACK follows.
 * Answer: the (high nibble)-th newest unanswered server connection answers
 * the executor's SYN correctly.
 * Tick: op, n: 1 + n%6 half seconds. Jump: op, n: 5 + n%40 seconds.
 * Weight: op, b: server (b&15)%7 gets weight (b>>4)%4.
 */
enum Kind : uint8_t { kClient, kServer, kAnswer, kOpen, kFragments, kTick, kJump, kWeight };

const Kind kKinds[16] = {kClient, kClient, kClient, kClient, kClient,    kClient, kServer, kServer,
                         kServer, kAnswer, kAnswer, kOpen,   kFragments, kTick,   kJump,   kWeight};

constexpr uint8_t kSeqNext = 0, kSeqAhead = 5, kSeqBack = 6, kSeqAny = 7;
constexpr uint8_t kAckRight = 0, kAckOff = 2, kAckAny = 3;

uint8_t OpOf(Kind k, uint8_t ucHigh)
{
    for (uint8_t i = 0; i < 16; i++)
        if (kKinds[i] == k) return static_cast<uint8_t>(i | (ucHigh << 4));
    return 0;
}

class Reader {
public:
    Reader(const uint8_t* puc, size_t n) : m_puc(puc), m_n(n) {}
    bool More() const { return m_i < m_n; }
    uint8_t U8() { return m_i < m_n ? m_puc[m_i++] : 0; }
    uint32_t U32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++) v = (v << 8) | U8();
        return v;
    }
    Bytes Take(size_t n)
    {
        Bytes b;
        while (n-- > 0 && More()) b.push_back(U8());
        return b;
    }

private:
    const uint8_t* m_puc;
    size_t m_n;
    size_t m_i = 0;
};

/* A segment as decoded: the template, the sequence and acknowledgement rules, the payload. */
struct Shape {
    uint8_t ucTemplate, ucSeqMode, ucAckMode, ucFlags;
    uint32_t ulSeqArg, ulAckArg;
    Bytes payload;
};

Shape ReadShape(Reader& r, const std::vector<Bytes>& table)
{
    Shape s{};
    const uint8_t ucShape = r.U8();
    const uint8_t ucPayload = r.U8();
    s.ucTemplate = ucShape & 7;
    s.ucSeqMode = (ucShape >> 3) & 7;
    s.ucAckMode = ucShape >> 6;
    if ((ucPayload & 0x80) != 0)
        s.payload = r.Take(ucPayload & 0x3F);
    else
        s.payload = table[ucPayload % table.size()];
    if (s.ucTemplate == 7) s.ucFlags = r.U8();
    if (s.ucSeqMode == kSeqAhead || s.ucSeqMode == kSeqBack) s.ulSeqArg = 1u + r.U8();
    if (s.ucSeqMode == kSeqAny) s.ulSeqArg = r.U32();
    if (s.ucAckMode == kAckOff) s.ulAckArg = r.U8();
    if (s.ucAckMode == kAckAny) s.ulAckArg = r.U32();
    return s;
}

/* The encoder of the seed scripts: the same layout, written. */
class Script {
public:
    Script& Open(uint8_t ucSlot, uint8_t ucPortIndex, bool bNewPort, uint8_t ucIsn, bool bComplete)
    {
        m_b.push_back(OpOf(kOpen, ucSlot));
        m_b.push_back(static_cast<uint8_t>(ucPortIndex | (bNewPort ? 4 : 0) | (ucIsn << 3) | (bComplete ? 0x80 : 0)));
        return *this;
    }
    /* A client segment with the right numbers; piece < 0: no payload byte that matters. */
    Script& Client(uint8_t ucSlot, uint8_t ucTemplate, int32_t iPiece = 0, uint8_t ucSeqMode = kSeqNext,
                   uint8_t ucSeqArg = 0)
    {
        m_b.push_back(OpOf(kClient, ucSlot));
        Segment(ucTemplate, iPiece, ucSeqMode, ucSeqArg);
        return *this;
    }
    Script& ClientRaw(uint8_t ucSlot, const Bytes& raw)
    {
        m_b.push_back(OpOf(kClient, ucSlot));
        m_b.push_back(0);
        m_b.push_back(static_cast<uint8_t>(0x80 | raw.size()));
        m_b.insert(m_b.end(), raw.begin(), raw.end());
        return *this;
    }
    Script& Fragments(uint8_t ucSlot, uint8_t ucTemplate, int32_t iPiece, uint8_t ucCut, bool bReversed)
    {
        m_b.push_back(OpOf(kFragments, ucSlot));
        Segment(ucTemplate, iPiece, kSeqNext, 0);
        m_b.push_back(static_cast<uint8_t>(ucCut | (bReversed ? 8 : 0)));
        return *this;
    }
    Script& Server(uint8_t ucNewest, uint8_t ucTemplate, int32_t iPiece = 0, uint8_t ucSeqMode = kSeqNext,
                   uint8_t ucSeqArg = 0)
    {
        m_b.push_back(OpOf(kServer, ucNewest));
        Segment(ucTemplate, iPiece, ucSeqMode, ucSeqArg);
        return *this;
    }
    Script& Answer(uint8_t ucNewest = 0)
    {
        m_b.push_back(OpOf(kAnswer, ucNewest));
        return *this;
    }
    Script& Tick(uint8_t n)
    {
        m_b.push_back(OpOf(kTick, 0));
        m_b.push_back(static_cast<uint8_t>(n - 1));
        return *this;
    }
    Script& Jump(uint8_t ucSeconds)
    {
        m_b.push_back(OpOf(kJump, 0));
        m_b.push_back(static_cast<uint8_t>(ucSeconds - 5));
        return *this;
    }
    Script& Weight(uint8_t ucServer, uint8_t ucWeight)
    {
        m_b.push_back(OpOf(kWeight, 0));
        m_b.push_back(static_cast<uint8_t>(ucServer | (ucWeight << 4)));
        return *this;
    }
    const Bytes& Get() const { return m_b; }

private:
    void Segment(uint8_t ucTemplate, int32_t iPiece, uint8_t ucSeqMode, uint8_t ucSeqArg)
    {
        m_b.push_back(static_cast<uint8_t>(ucTemplate | (ucSeqMode << 3) | (kAckRight << 6)));
        m_b.push_back(static_cast<uint8_t>(iPiece < 0 ? 0 : iPiece));
        if (ucSeqMode == kSeqAhead || ucSeqMode == kSeqBack) m_b.push_back(ucSeqArg);
    }
    Bytes m_b;
};

/* ------------------------------------------------------ connection state */

inline bool SeqAfter(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

/*
 * Where the executor's cursor of one sender's numbers (the next number it
 * expects) can be: set where a SYN-ACK put it, then moved forward at most to
 * the end of a segment it may have taken. A segment is outside the window
 * for every cursor in the range when it lies a whole window past its top,
 * or more than a window below its bottom (the executor takes a
 * retransmission from a window below its cursor).
 */
struct CursorRange {
    bool bKnown;
    uint32_t ulLo, ulHi;
};

void RangeSet(CursorRange& r, uint32_t ul) { r = CursorRange{true, ul, ul}; }

bool RangeOutside(const CursorRange& r, uint32_t ulSeq, uint32_t ulWindow)
{
    const int32_t iWindow = static_cast<int32_t>(ulWindow);
    return r.bKnown && (static_cast<int32_t>(ulSeq - r.ulHi) >= iWindow || static_cast<int32_t>(ulSeq - r.ulLo) < -iWindow);
}

void RangeTake(CursorRange& r, uint32_t ulFrom, uint32_t ulEnd)
{
    if (!r.bKnown) return;
    if (SeqAfter(r.ulLo, ulFrom)) r.ulLo = ulFrom;
    if (SeqAfter(ulEnd, r.ulHi)) r.ulHi = ulEnd;
}

/* The windows the executor gives: its own segments' before the server connection is open, the largest unscaled one after. */
constexpr uint32_t kOwnWindow = 1024;
constexpr uint32_t kOpenWindow = 65535;

/* One client slot: what it sent, and what the executor sent it. */
struct Slot {
    uint32_t ulAddr;
    uint16_t usPort;    /* client port */
    uint16_t usDstPort; /* the cluster port */
    uint32_t ulIsn, ulNext;
    bool bHaveExec;
    uint32_t ulExecIsn;  /* the executor's initial number, from its SYN-ACK */
    uint32_t ulExecNext; /* one past the executor's last number toward the client */
    CursorRange range; /* the executor's cursor of the client's numbers */
};

/* One connection the executor opened to a server, from its SYN. */
struct ServerConn {
    uint32_t ulServer, ulReturn;
    uint16_t usEphemeral, usMapPort;
    uint32_t ulExecIsn, ulExecNext;
    uint32_t ulIsn, ulNext;
    bool bAnswered;  /* the executor answered the server's SYN-ACK */
    bool bSynAckSent; /* the server sent a SYN-ACK acknowledging the executor's SYN */
    CursorRange range; /* the executor's cursor of the server's numbers, once its SYN-ACK came */
};

/* What left the module: one routed IPv4 packet read by its header offsets. */
struct Sent {
    uint32_t ulSrc, ulDst;
    uint16_t usSp, usDp;
    uint32_t ulSeq, ulAck;
    uint8_t ucFlags;
    uint32_t ulLen;
};

/* A client connection (address and both ports) whose client acknowledged the executor's initial number. */
struct Acked {
    uint32_t ulAddr;
    uint16_t usPort, usDstPort;
    uint32_t ulExecIsn;
};

struct Run {
    Slot aslot[kSlots];
    std::vector<Acked> acked;
    uint8_t aucGeneration[kSlots];
    ServerConn aconn[kMaxServerConns];
    uint32_t ulConns;   /* in aconn, oldest first */
    uint16_t usIpId;
    uint32_t ulServerIsns; /* how many server initial numbers were drawn */
};

bool IsReturnAddress(uint32_t ulAddr)
{
    for (const PortSpec& p : kPorts)
        if (p.ulReturn == ulAddr) return true;
    return false;
}

std::string FlagText(uint8_t f)
{
    std::string s;
    const char* apsz[] = {"F", "S", "R", "P", "A", "U"};
    for (int i = 0; i < 6; i++)
        if ((f >> i) & 1) s += apsz[i];
    return s.empty() ? "-" : s;
}

/* Whether a whole IPv4/TCP packet's checksums are right (fragments are not judged). */
/*
 * Hands each TCP packet that left the module since the last call to
 * f(bytes, ihl, tot, tcp, bWhole), then forgets them: fragments after the
 * first are skipped, and every whole packet's checksums are judged.
 */
template <typename F>
void ForEachSentTcp(F&& f)
{
    for (const KL_MemPacket& p : kl_mem_routed()) {
        const Bytes& b = p.bytes;
        if (b.size() < 20 || b[9] != 6) continue;
        const size_t ihl = (b[0] & 0x0F) * 4u;
        const size_t tot = Get16(b, 2);
        const uint32_t ulFrag = Get16(b, 6);
        if ((ulFrag & 0x1FFF) != 0 || tot > b.size() || tot < ihl + 20) continue;
        const bool bWhole = (ulFrag & 0x2000) == 0;
        if (bWhole && !TcpChecksumsRight(b, ihl, tot)) Fail("a segment left the module with a wrong IP or TCP checksum");
        f(b, ihl, tot, ReadTcp(b), bWhole);
    }
    kl_mem_clear_records();
}

/* The TCP packets that left the module since the last call; fragments after the first are skipped. */
std::vector<Sent> Collect()
{
    std::vector<Sent> v;
    ForEachSentTcp([&v](const Bytes&, size_t ihl, size_t tot, const TcpView& t, bool) {
        v.push_back(Sent{t.src, t.dst, t.sp, t.dp, t.seq, t.ack, t.flags,
                         tot > ihl + t.thl ? static_cast<uint32_t>(tot - ihl - t.thl) : 0});
    });
    return v;
}

inline uint32_t SeqSpan(const Sent& s)
{
    return s.ulLen + ((s.ucFlags & SYN) != 0 ? 1 : 0) + ((s.ucFlags & FIN) != 0 ? 1 : 0);
}

/* ------------------------------------------------------------- stepping */

/* What one step made the module send, sorted by direction, for the statistics. */
struct StepOutcome {
    uint32_t ulToServer = 0, ulToClient = 0, ulToServerData = 0, ulToClientData = 0;
    uint32_t ulToServerFin = 0, ulToClientFin = 0, ulToServerRst = 0, ulToClientRst = 0;
    uint32_t ulNewSyns = 0, ulSwitches = 0, ulToConn = 0, ulSynAcks = 0;
};

class Driver {
public:
    explicit Driver(Run& run) : m_run(run) {}

    /* Injects an IP packet and reads what the module sent in answer. */
    StepOutcome Inject(const std::vector<Bytes>& packets, int32_t iConn = -1)
    {
        for (const Bytes& p : packets) kl_mem_inject_ip("eth0", p);
        return Observe(iConn);
    }

    StepOutcome Observe(int32_t iConn)
    {
        StepOutcome o;
        bool bResetSeen = false;
        uint32_t ulResetServer = 0;
        PrintModuleLog();
        for (const Sent& s : Collect()) {
            if (g_ulTrace != 0)
                std::fprintf(stderr, "    out %s:%u > %s:%u %s seq %u ack %u len %u\n", Dotted(s.ulSrc).c_str(), s.usSp,
                             Dotted(s.ulDst).c_str(), s.usDp, FlagText(s.ucFlags).c_str(), s.ulSeq, s.ulAck, s.ulLen);
            if (s.ulSrc == kCluster) {
                ToClient(s, o);
            } else if (IsReturnAddress(s.ulSrc)) {
                const int32_t i = ToServer(s, o);
                if (i == iConn && (s.ucFlags & RST) == 0) o.ulToConn++;
                if ((s.ucFlags & RST) != 0) {
                    bResetSeen = true;
                    ulResetServer = s.ulDst;
                }
                if ((s.ucFlags & SYN) != 0 && bResetSeen && s.ulDst != ulResetServer) o.ulSwitches++;
            }
        }
        return o;
    }

private:
    void ToClient(const Sent& s, StepOutcome& o)
    {
        o.ulToClient++;
        if (s.ulLen > 0) o.ulToClientData++;
        if ((s.ucFlags & FIN) != 0) o.ulToClientFin++;
        if ((s.ucFlags & RST) != 0) o.ulToClientRst++;
        if ((s.ucFlags & (SYN | ACK)) == (SYN | ACK)) o.ulSynAcks++;
        for (Slot& slot : m_run.aslot) {
            if (slot.ulAddr != s.ulDst || slot.usPort != s.usDp || slot.usDstPort != s.usSp) continue;
            const uint32_t ulEnd = s.ulSeq + SeqSpan(s);
            if ((s.ucFlags & (SYN | ACK)) == (SYN | ACK)) NoteSynAck(slot, s);
            if ((s.ucFlags & SYN) != 0 || !slot.bHaveExec || SeqAfter(ulEnd, slot.ulExecNext)) slot.ulExecNext = ulEnd;
            slot.bHaveExec = true;
        }
    }

    /*
     * A new initial number of the executor wants a new acknowledgement; an
     * acknowledgement of another initial number of the client (a SYN with any
     * number) moves the client's numbers there.
     */
    void NoteSynAck(Slot& slot, const Sent& s)
    {
        std::vector<Acked>& v = m_run.acked;
        for (size_t i = 0; i < v.size(); i++)
            if (v[i].ulAddr == slot.ulAddr && v[i].usPort == slot.usPort && v[i].usDstPort == slot.usDstPort &&
                v[i].ulExecIsn != s.ulSeq)
                v.erase(v.begin() + static_cast<long>(i--));
        slot.ulExecIsn = s.ulSeq;
        RangeSet(slot.range, s.ulAck);
        if (s.ulAck - 1 != slot.ulIsn) {
            slot.ulIsn = s.ulAck - 1;
            slot.ulNext = s.ulAck;
        }
    }

    /* Returns the index of the connection in aconn. */
    int32_t ToServer(const Sent& s, StepOutcome& o)
    {
        o.ulToServer++;
        if (s.ulLen > 0) o.ulToServerData++;
        if ((s.ucFlags & FIN) != 0) o.ulToServerFin++;
        if ((s.ucFlags & RST) != 0) o.ulToServerRst++;
        int32_t i = Find(s);
        if ((s.ucFlags & SYN) != 0) {
            if (i >= 0 && m_run.aconn[i].ulExecIsn == s.ulSeq) {
                g_stats.ullServerSynRetries++;
                return i;
            }
            o.ulNewSyns++;
            return Add(s);
        }
        if (i < 0) return i;
        ServerConn& c = m_run.aconn[i];
        const uint32_t ulEnd = s.ulSeq + SeqSpan(s);
        if (SeqAfter(ulEnd, c.ulExecNext)) c.ulExecNext = ulEnd;
        return i;
    }

    int32_t Find(const Sent& s) const
    {
        for (uint32_t i = 0; i < m_run.ulConns; i++) {
            const ServerConn& c = m_run.aconn[i];
            if (c.ulServer == s.ulDst && c.ulReturn == s.ulSrc && c.usEphemeral == s.usSp && c.usMapPort == s.usDp)
                return static_cast<int32_t>(i);
        }
        return -1;
    }

    int32_t Add(const Sent& s)
    {
        int32_t i = Find(s);
        if (i < 0) {
            if (m_run.ulConns == kMaxServerConns) {
                std::memmove(&m_run.aconn[0], &m_run.aconn[1], sizeof(ServerConn) * (kMaxServerConns - 1));
                m_run.ulConns--;
            }
            i = static_cast<int32_t>(m_run.ulConns++);
        }
        static const uint32_t s_aulIsns[] = {90000, 0xFFFFFFF0u, 0x7FFFFF00u, 0x12345678u};
        ServerConn& c = m_run.aconn[i];
        c = ServerConn{};
        c.ulServer = s.ulDst;
        c.ulReturn = s.ulSrc;
        c.usEphemeral = s.usSp;
        c.usMapPort = s.usDp;
        c.ulExecIsn = s.ulSeq;
        c.ulExecNext = s.ulSeq + 1;
        c.ulIsn = s_aulIsns[m_run.ulServerIsns++ % 4];
        c.ulNext = c.ulIsn;
        return i;
    }

    Run& m_run;
};

uint32_t SeqFor(uint32_t ulNext, const Shape& s)
{
    switch (s.ucSeqMode) {
    case kSeqAhead: return ulNext + s.ulSeqArg;
    case kSeqBack: return ulNext - s.ulSeqArg;
    case kSeqAny: return s.ulSeqArg;
    default: return ulNext;
    }
}

uint32_t AckFor(uint32_t ulRight, const Shape& s)
{
    switch (s.ucAckMode) {
    case kAckOff: return ulRight + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(s.ulAckArg)) | 1);
    case kAckAny: return s.ulAckArg;
    default: return ulRight;
    }
}

/* The packet cut into two fragments after ucUnits * 8 bytes of its IP payload (whole when that is all of it). */
std::vector<Bytes> Fragment(const Bytes& whole, uint8_t ucUnits, bool bReversed)
{
    const size_t ulCut = 8u * ucUnits;
    const size_t ulData = whole.size() - 20;
    if (ulCut == 0 || ulCut >= ulData) return {whole};
    IpFields ip;
    ip.src = Get32(whole, 12);
    ip.dst = Get32(whole, 16);
    ip.id = static_cast<uint16_t>(Get16(whole, 4));
    ip.proto = 6;
    ip.frag = 0x2000;
    Bytes first = IpHeader(ip, ulCut);
    first.insert(first.end(), whole.begin() + 20, whole.begin() + 20 + static_cast<long>(ulCut));
    ip.frag = static_cast<uint16_t>(ulCut / 8);
    Bytes second = IpHeader(ip, ulData - ulCut);
    second.insert(second.end(), whole.begin() + 20 + static_cast<long>(ulCut), whole.end());
    if (bReversed) return {second, first};
    return {first, second};
}

/*
 * The clock in half seconds, each running the module's timer once (the 49
 * ticks before it have no timer due). An input's half seconds are counted so
 * that its ageing can end it on a whole period of the housekeeping's
 * collections: the next input then finds them where a fresh load has them.
 */
struct Clocks {
    static void HalfSeconds(uint32_t n)
    {
        for (uint32_t i = 0; i < n; i++) {
            kl_time_advance_usec(490000);
            kl_jiffies.fetch_add(kTimerTicks - 1);
            kl_mem_advance_ticks(1);
        }
        s_ulUsed += n;
    }
    /* The half seconds that age everything out and end the input on a period's end. */
    static uint32_t FinalHalfSeconds()
    {
        const uint32_t ulEnd = s_ulUsed + kFinalHalfSeconds;
        return ulEnd + (kHousekeepingPeriod - ulEnd % kHousekeepingPeriod) % kHousekeepingPeriod - s_ulUsed;
    }
    static void StartInput() { s_ulUsed = 0; }

    /* The module's timer runs every 50 ticks; the collection every 6th run, the affinity collection every 62nd. */
    static constexpr uint32_t kTimerTicks = 50;
    static constexpr uint32_t kHousekeepingPeriod = 186;
    static inline uint32_t s_ulUsed = 0;
};

void CheckPlaces(const std::string& when);
void CheckRecordsHoldTheirPlaces(const std::string& when);

class Stepper {
public:
    explicit Stepper(Run& run) : m_run(run), m_drv(run) {}

    void Step(Reader& r)
    {
        const uint8_t ucOp = r.U8();
        const uint8_t ucHigh = ucOp >> 4;
        switch (kKinds[ucOp & 0x0F]) {
        case kClient: ClientStep(r, ucHigh & 3, false); break;
        case kFragments: ClientStep(r, ucHigh & 3, true); break;
        case kServer: ServerStep(r, ucHigh); break;
        case kAnswer: AnswerStep(ucHigh); break;
        case kOpen: OpenStep(r, ucHigh & 3); break;
        case kTick: TimeStep(1 + r.U8() % 6); break;
        case kJump: TimeStep(2 * (5 + r.U8() % 40)); break;
        case kWeight: WeightStep(r.U8()); break;
        }
        g_stats.ullSteps++;
    }

private:
    uint16_t NextId() { return m_run.usIpId++; }

    void OpenStep(Reader& r, uint8_t ucSlot)
    {
        static const uint32_t s_aulIsns[] = {1000, 0xFFFFFF00u, 0x7FFFFFF0u, 0x80000000u};
        const uint8_t b = r.U8();
        Slot& s = m_run.aslot[ucSlot];
        if ((b & 4) != 0) m_run.aucGeneration[ucSlot]++;
        s.usPort = static_cast<uint16_t>(40000 + 100 * ucSlot + m_run.aucGeneration[ucSlot]);
        s.usDstPort = kPorts[(b & 3) % kNumPorts].usPort;
        s.ulIsn = s_aulIsns[(b >> 3) & 3] + 977u * ucSlot;
        s.ulNext = s.ulIsn + 1;
        s.bHaveExec = false;
        s.range.bKnown = false; /* known again from the executor's SYN-ACK to this connection */
        Trace("open slot %u port %u from %u isn %u", ucSlot, s.usDstPort, s.usPort, s.ulIsn);
        const StepOutcome o = m_drv.Inject({ToCluster(s, s.ulIsn, 0, SYN, {})});
        g_stats.ullHandshakes += o.ulSynAcks;
        if ((b & 0x80) != 0 && s.bHaveExec) {
            Trace("  handshake ACK");
            NoteClientAck(s, ACK, s.ulExecNext);
            m_drv.Inject({ToCluster(s, s.ulNext, s.ulExecNext, ACK, {})});
        }
    }

    void ClientStep(Reader& r, uint8_t ucSlot, bool bFragments)
    {
        static const uint8_t s_aucFlags[8] = {ACK | PSH, ACK, FIN | ACK, FIN | ACK | PSH, RST, RST | ACK, SYN, 0};
        Shape sh = ReadShape(r, ClientTable());
        const uint8_t ucCut = bFragments ? r.U8() : 0;
        Slot& s = m_run.aslot[ucSlot];
        if (s.usPort == 0) return; /* never opened */
        const uint8_t ucFlags = sh.ucTemplate == 7 ? sh.ucFlags : s_aucFlags[sh.ucTemplate];
        const bool bData = sh.ucTemplate == 0 || sh.ucTemplate == 3 || sh.ucTemplate == 7;
        const Bytes payload = bData ? sh.payload : Bytes{};
        const uint32_t ulSeq = SeqFor((ucFlags & SYN) != 0 ? s.ulIsn : s.ulNext, sh);
        const uint32_t ulAck = AckFor(s.bHaveExec ? s.ulExecNext : 0, sh);
        Trace("client %u %s seq %u ack %u len %zu%s", ucSlot, FlagText(ucFlags).c_str(), ulSeq, ulAck, payload.size(),
              bFragments ? " in fragments" : "");
        const uint32_t ulWindow = ClientWindow(s);
        const bool bOutside = (ucFlags & SYN) == 0 && RangeOutside(s.range, ulSeq, ulWindow);
        const uint32_t ulEnd = ulSeq + static_cast<uint32_t>(payload.size()) + ((ucFlags & FIN) != 0 ? 1 : 0);
        NoteClientAck(s, ucFlags, ulAck);
        const Bytes whole = ToCluster(s, ulSeq, ulAck, ucFlags, payload);
        const StepOutcome o =
            m_drv.Inject(bFragments ? Fragment(whole, ucCut & 7, (ucCut & 8) != 0) : std::vector<Bytes>{whole});
        if (bOutside && o.ulToServer > 0)
            Fail("a client segment outside the executor's window of " + std::to_string(ulWindow) +
                 " was passed to a server");
        if (!bOutside && (ucFlags & SYN) == 0) RangeTake(s.range, s.range.ulLo, ulEnd);
        if (o.ulNewSyns > 0 && !HandshakeAcked(s))
            Fail("a request was routed for a client that never acknowledged the executor's SYN-ACK");
        if (sh.ucSeqMode <= 4 && (ucFlags & (SYN | RST)) == 0)
            s.ulNext += static_cast<uint32_t>(payload.size()) + ((ucFlags & FIN) != 0 ? 1 : 0);
        Count(o);
        if ((ucFlags & FIN) != 0 && o.ulToServerFin + o.ulToClientFin > 0) g_stats.ullClientCloses++;
        if ((ucFlags & RST) != 0) g_stats.ullClientResets += o.ulToServerRst;
        if ((ucFlags & SYN) != 0) g_stats.ullHandshakes += o.ulSynAcks;
    }

    void NoteClientAck(const Slot& s, uint8_t ucFlags, uint32_t ulAck)
    {
        if ((ucFlags & ACK) == 0 || !s.bHaveExec || ulAck != s.ulExecIsn + 1 || HandshakeAcked(s)) return;
        m_run.acked.push_back(Acked{s.ulAddr, s.usPort, s.usDstPort, s.ulExecIsn});
    }

    bool HandshakeAcked(const Slot& s) const
    {
        for (const Acked& a : m_run.acked)
            if (a.ulAddr == s.ulAddr && a.usPort == s.usPort && a.usDstPort == s.usDstPort) return true;
        return false;
    }

    /*
     * The window a client segment is judged in: the executor's own until a
     * server of the client's port answered one of the executor's SYNs (a
     * bound that may be too wide for this client, never too narrow).
     */
    uint32_t ClientWindow(const Slot& s) const
    {
        uint16_t usMapPort = 0;
        for (const PortSpec& p : kPorts)
            if (p.usPort == s.usDstPort) usMapPort = p.usMapPort;
        for (uint32_t i = 0; i < m_run.ulConns; i++)
            if (m_run.aconn[i].bSynAckSent && m_run.aconn[i].usMapPort == usMapPort) return kOpenWindow;
        return kOwnWindow;
    }

    /* The connection the high nibble names: the n-th newest, or -1 when there is none. */
    int32_t Pick(uint8_t ucHigh) const
    {
        if (m_run.ulConns == 0) return -1;
        return static_cast<int32_t>(m_run.ulConns - 1 - ucHigh % m_run.ulConns);
    }

    void ServerStep(Reader& r, uint8_t ucHigh)
    {
        static const uint8_t s_aucFlags[8] = {SYN | ACK,       ACK | PSH, ACK,       FIN | ACK,
                                              FIN | ACK | PSH, RST,       RST | ACK, SYN};
        Shape sh = ReadShape(r, ServerTable());
        const int32_t i = Pick(ucHigh);
        if (i < 0) return;
        ServerConn& c = m_run.aconn[i];
        const uint8_t ucFlags = s_aucFlags[sh.ucTemplate];
        const bool bSyn = (ucFlags & SYN) != 0;
        const bool bData = sh.ucTemplate == 1 || sh.ucTemplate == 4;
        const Bytes payload = bData ? sh.payload : Bytes{};
        const uint32_t ulSeq = SeqFor(bSyn ? c.ulIsn : c.ulNext, sh);
        const uint32_t ulAck = AckFor(c.ulExecNext, sh);
        const bool bBeforeHandshake = !c.bSynAckSent && !bSyn && (ucFlags & RST) == 0;
        const bool bOutside = RangeOutside(c.range, ulSeq, kOpenWindow);
        const uint32_t ulEnd = ulSeq + static_cast<uint32_t>(payload.size()) + ((ucFlags & FIN) != 0 ? 1 : 0);
        if (ucFlags == (SYN | ACK)) NoteSynAckSent(c, ulSeq, ulAck);
        /* A SYN-ACK that acknowledges our SYN sets the cursor after its number (again on a repetition). */
        if (ucFlags == (SYN | ACK) && ulAck == c.ulExecIsn + 1 && !bOutside) {
            if (c.range.bKnown)
                RangeTake(c.range, ulSeq + 1, ulSeq + 1);
            else
                RangeSet(c.range, ulSeq + 1);
        }
        const StepOutcome o = SendFromServer(c, i, ulSeq, ulAck, ucFlags, payload);
        if (bBeforeHandshake && o.ulToClient > 0)
            Fail("a server segment reached a client though the server never acknowledged the executor's SYN");
        if (bOutside && !bSyn && o.ulToClient > 0)
            Fail("a server segment outside the client's window of 65,535 reached the client");
        if (!bOutside && !bSyn) RangeTake(c.range, c.range.ulLo, ulEnd);
        if (sh.ucSeqMode <= 4) {
            if (!bSyn && (ucFlags & RST) == 0)
                c.ulNext += static_cast<uint32_t>(payload.size()) + ((ucFlags & FIN) != 0 ? 1 : 0);
        }
        if (ucFlags == (SYN | ACK)) NoteSynAck(c, o);
        Count(o);
        if ((ucFlags & FIN) != 0 && o.ulToServerFin + o.ulToClientFin > 0) g_stats.ullServerCloses++;
        if ((ucFlags & RST) != 0) g_stats.ullServerResets += o.ulToClientRst;
    }

    void AnswerStep(uint8_t ucHigh)
    {
        uint32_t ulSkip = ucHigh;
        for (int32_t i = static_cast<int32_t>(m_run.ulConns) - 1; i >= 0; i--) {
            ServerConn& c = m_run.aconn[i];
            if (c.bSynAckSent || ulSkip-- > 0) continue;
            NoteSynAckSent(c, c.ulIsn, c.ulExecIsn + 1);
            const StepOutcome o = SendFromServer(c, i, c.ulIsn, c.ulExecIsn + 1, SYN | ACK, {});
            NoteSynAck(c, o);
            Count(o);
            return;
        }
    }

    StepOutcome SendFromServer(const ServerConn& c, int32_t i, uint32_t ulSeq, uint32_t ulAck, uint8_t ucFlags,
                               const Bytes& payload)
    {
        Trace("server %s:%u conn %d %s seq %u ack %u len %zu", Dotted(c.ulServer).c_str(), c.usMapPort, i,
              FlagText(ucFlags).c_str(), ulSeq, ulAck, payload.size());
        return m_drv.Inject({TcpSegment(c.ulServer, c.ulReturn, c.usMapPort, c.usEphemeral, ulSeq, ulAck, ucFlags,
                                         payload, NextId())},
                            i);
    }

    /* The first SYN-ACK that acknowledges the executor's SYN fixes the server's numbers. */
    static void NoteSynAckSent(ServerConn& c, uint32_t ulSeq, uint32_t ulAck)
    {
        if (c.bSynAckSent || ulAck != c.ulExecIsn + 1) return;
        c.bSynAckSent = true;
        c.ulIsn = ulSeq;
        c.ulNext = ulSeq + 1;
    }

    /* Counts the first SYN-ACK the executor answered (not with a reset). */
    static void NoteSynAck(ServerConn& c, const StepOutcome& o)
    {
        if (c.bAnswered || o.ulToConn == 0) return;
        c.bAnswered = true;
        g_stats.ullSynAcksAnswered++;
        if (o.ulToServerData > 0) g_stats.ullReplays++;
    }

    void TimeStep(uint32_t ulHalfSeconds)
    {
        Trace("time +%u.%u s", ulHalfSeconds / 2, 5 * (ulHalfSeconds % 2));
        Clocks::HalfSeconds(ulHalfSeconds);
        m_drv.Observe(-1);
        CheckRecordsHoldTheirPlaces("after a tick");
    }

    void WeightStep(uint8_t b)
    {
        Server* ps = g_mod.apserver[(b & 0x0F) % kNumServers];
        ServerPayload sl;
        std::memset(&sl, 0, sizeof(sl));
        sl.SetWeight = 1;
        sl._iWeight = static_cast<int16_t>((b >> 4) % 4);
        Trace("weight of server %u to %d", (b & 0x0F) % kNumServers, sl._iWeight);
        EXC_LockGuard guard(&g_mod.pexec->lockConfig);
        EXC_SUpdateServer(ps, &sl);
    }

    Bytes ToCluster(const Slot& s, uint32_t ulSeq, uint32_t ulAck, uint8_t ucFlags, const Bytes& payload)
    {
        return TcpSegment(s.ulAddr, kCluster, s.usPort, s.usDstPort, ulSeq, ulAck, ucFlags, payload, NextId());
    }

    static void Count(const StepOutcome& o)
    {
        g_stats.ullRequests += o.ulNewSyns;
        g_stats.ullSwitches += o.ulSwitches;
        g_stats.ullToClientData += o.ulToClientData;
        g_stats.ullToServerData += o.ulToServerData;
    }

    __attribute__((format(printf, 1, 2))) static void Trace(const char* pszFormat, ...)
    {
        if (g_ulTrace == 0) return;
        va_list ap;
        va_start(ap, pszFormat);
        std::fputs("step: ", stderr);
        std::vfprintf(stderr, pszFormat, ap);
        std::fputc('\n', stderr);
        va_end(ap);
    }

    Run& m_run;
    Driver m_drv;
};

/* --------------------------------------------------------------- checks */

struct NamedCount {
    std::string name;
    uint32_t ul;
};

std::vector<NamedCount> Counts()
{
    const Module& m = g_mod;
    std::vector<NamedCount> v = {{"executor ulFINConnections", m.pexec->ulFINConnections},
                            {"executor proxyWaiting.ulTotal", m.pexec->proxyWaiting.ulTotal}};
    for (uint32_t i = 0; i < kNumPorts; i++) {
        const std::string p = "port " + std::to_string(kPorts[i].usPort);
        v.push_back({p + " ulActiveConnections", m.apport[i]->ulActiveConnections});
        v.push_back({p + " ulNumHalfOpen", m.apport[i]->ulNumHalfOpen});
    }
    for (uint32_t i = 0; i < kNumServers; i++) {
        const Server* ps = m.apserver[i];
        const std::string s = "server 192.0.2." + std::to_string(kServers[i].ucLast) + " of port " +
                              std::to_string(kPorts[kServers[i].ulPortIndex].usPort);
        v.push_back({s + " ulActiveConnections", ps->ulActiveConnections});
        v.push_back({s + " ulFINishedConnections", ps->ulFINishedConnections});
        v.push_back({s + " ulNumHalfOpen", ps->ulNumHalfOpen});
    }
    return v;
}


/* After every step: no count wrapped below zero, and no closing count fell back (it names the step that did it). */
void CheckAfterStep(uint32_t ulStep)
{
    const std::string after = "after step " + std::to_string(ulStep) + ": ";
    for (const NamedCount& c : Counts())
        if (c.ul > kWrapped) Fail(after + c.name + " wrapped to " + std::to_string(c.ul));
    if (pdbgTheZTDebug->CntCountFallback != 0) Fail(after + "a closing count found 0 and fell back");
    CheckPlaces("after step " + std::to_string(ulStep));
}

/* Affinity records still counting a use (address affinity; SSL records keep their count and expire by age). */
void CheckAffinityUses()
{
    for (uint32_t i = 0; i < kNumPorts; i++) {
        const Port* pport = g_mod.apport[i];
        if (pport->pat == nullptr || pport->pat->pate == nullptr || pport->usAffinityType != EXC_AFFINITY_ADDRESS)
            continue;
        for (uint32_t b = 0; b < EXC_AT_NUM_BUCKETS; b++)
            for (PoolElement* pmpe = pport->pat->pate[b]; pmpe != nullptr; pmpe = pmpe->pmpeNext) {
                const AffinityRecord* par = EXC_MPObject<AffinityRecord>(pmpe);
                if (par->num != 0)
                    Fail("after ageing: an affinity record of port " + std::to_string(kPorts[i].usPort) +
                         " still counts " + std::to_string(par->num) + " use(s)");
            }
    }
}

/* Every client address gave back the waiting places its connections took. */
void CheckWaitingPlaces()
{
    const ProxyWaiting& pw = g_mod.pexec->proxyWaiting;
    for (uint32_t i = 0; i < EXC_PW_SLOTS; i++)
        if (pw.ausCount[i] != 0)
            Fail("after ageing: client " + Dotted(Wire(pw.aulClient[i])) + " still holds " +
                 std::to_string(pw.ausCount[i]) + " waiting place(s)");
}

/* A place out of its address's share has this as its older neighbour (the table's own mark). */
constexpr uint16_t kPlaceOutOfShare = 0xFFFF;

/*
 * The places slot i's address holds in all, in its share and out of it,
 * where the table counts them (ausHeld); else only those in its share are
 * counted, and -1.
 */
template <class PW>
int32_t PlacesHeldInAll(const PW& pw, uint32_t i)
{
    if constexpr (requires { pw.ausHeld[i]; })
        return pw.ausHeld[i];
    else
        return -1;
}

std::string RecordName(const ConnectionRecord* pcr)
{
    return Dotted(Wire(pcr->clientAddr)) + ":" + std::to_string(EXC_Ntohs(pcr->usClientPort));
}

/* Whether the client record holds bytes a place is for: a buffered request, or segments past a gap beyond its cursor. */
bool HoldsPlaceBytes(const ConnectionRecord* pcr)
{
    if (pcr->pnpsBufData != nullptr) return true;
    const ConnectionRecord* pcrServer = pcr->pcrNAT;
    if (pcrServer == nullptr || pcrServer->pps == nullptr) return false;
    for (NetworkPacketStorage* p = pcrServer->pps->pnpsAhead; p != nullptr; p = EXC_NPSGetNext(p))
        if (static_cast<int32_t>(EXC_CRPStorageSeq(p) + EXC_NPSPayloadLen(p) - pcr->ulSeqToServer) > 0) return true;
    return false;
}

/* One more for ulAddr in a list of (address, count). */
void CountAddress(std::vector<std::pair<uint32_t, uint32_t>>& counts, uint32_t ulAddr)
{
    auto it = std::find_if(counts.begin(), counts.end(), [ulAddr](const auto& a) { return a.first == ulAddr; });
    if (it == counts.end())
        counts.push_back({ulAddr, 1});
    else
        it->second++;
}

/*
 * The waiting places add up, after every step: the holders' list (oldest
 * first) has as many records as the total, each on the place number it
 * names; every address's list of places in its share has as many places as
 * its count, each held by a record of that address, oldest first; the holders
 * in a share are exactly those on the addresses' lists; the free places are
 * the rest. And what each place is for: a holder holds bytes (a buffered
 * request, or segments past a gap beyond its cursor), and one out of its
 * share has a server connection (its whole request waits for the SYN-ACK or
 * for the answers owed before it).
 */
void CheckPlaces(const std::string& when)
{
    if ((g_ulJudgeNumbers & kJudgePlaces) == 0) return;
    const ProxyWaiting& pw = g_mod.pexec->proxyWaiting;
    const std::string at = when + ": the waiting places: ";
    uint32_t ulHolders = 0, ulInShare = 0;
    const ConnectionRecord* pcrPrev = nullptr;
    std::vector<std::pair<uint32_t, uint32_t>> perAddress; /* address, holders in its share */
    std::vector<std::pair<uint32_t, uint32_t>> perAddressAll; /* address, holders in all */
    for (const ConnectionRecord* pcr = pw.pcrOldest; pcr != nullptr; pcr = pcr->pcrWaitNewer) {
        if (++ulHolders > EXC_CBR_MAX_WAITING) Fail(at + "the holders' list does not end");
        if (pcr->pcrWaitOlder != pcrPrev) Fail(at + "the holders' list links " + RecordName(pcr) + " to another older one");
        pcrPrev = pcr;
        const uint16_t p = pcr->usWaitPlace;
        if (p == 0 || p > EXC_CBR_MAX_WAITING || pw.apcrHolder[p] != pcr)
            Fail(at + "holder " + RecordName(pcr) + " names place " + std::to_string(p) + ", held by another record");
        if ((pcr->ucFlags & EXC_CRF_SERVER_SIDE) != 0) Fail(at + "a server-side record holds place " + std::to_string(p));
        if (!HoldsPlaceBytes(pcr))
            Fail(at + RecordName(pcr) + " holds place " + std::to_string(p) +
                 " but no bytes (nothing buffered, nothing past a gap beyond its cursor; state " +
                 EXC_TCPStateName(pcr->ucCurrentTCPState) + ")");
        CountAddress(perAddressAll, pcr->clientAddr);
        if (pw.ausOlder[p] == kPlaceOutOfShare) {
            if (pcr->pcrNAT == nullptr)
                Fail(at + RecordName(pcr) + " holds place " + std::to_string(p) +
                     " out of its address's share without a server connection");
            continue;
        }
        ulInShare++;
        CountAddress(perAddress, pcr->clientAddr);
    }
    if (pcrPrev != pw.pcrNewest) Fail(at + "the holders' list does not end at its newest");
    if (ulHolders != pw.ulTotal)
        Fail(at + "the total is " + std::to_string(pw.ulTotal) + ", the holders " + std::to_string(ulHolders));
    uint32_t ulCounted = 0;
    for (uint32_t i = 0; i < EXC_PW_SLOTS; i++) {
        const uint32_t n = pw.ausCount[i];
        const int32_t iHeld = PlacesHeldInAll(pw, i);
        if (iHeld >= 0 && static_cast<uint32_t>(iHeld) < n)
            Fail(at + "a slot counts " + std::to_string(n) + " places in its share but " + std::to_string(iHeld) +
                 " in all");
        if (iHeld > 0) {
            auto itAll = std::find_if(perAddressAll.begin(), perAddressAll.end(),
                                      [&pw, i](const auto& a) { return a.first == pw.aulClient[i]; });
            const uint32_t ulHolding = itAll == perAddressAll.end() ? 0 : itAll->second;
            if (ulHolding != static_cast<uint32_t>(iHeld))
                Fail(at + Dotted(Wire(pw.aulClient[i])) + " counts " + std::to_string(iHeld) + " places in all, but " +
                     std::to_string(ulHolding) + " holders are of it");
            if (itAll != perAddressAll.end()) itAll->second = 0;
        }
        if (n == 0) continue;
        ulCounted += n;
        const std::string addr = Dotted(Wire(pw.aulClient[i]));
        auto it = std::find_if(perAddress.begin(), perAddress.end(),
                               [&pw, i](const auto& a) { return a.first == pw.aulClient[i]; });
        if (it == perAddress.end() || it->second != n)
            Fail(at + addr + " counts " + std::to_string(n) + " in its share, but " +
                 std::to_string(it == perAddress.end() ? 0 : it->second) + " of its holders are in it");
        it->second = 0; /* a second slot of the address shows as a mismatch */
        uint16_t usOlder = 0;
        uint32_t ulWalked = 0;
        for (uint16_t p = pw.ausFirst[i]; p != 0; p = pw.ausNewer[p]) {
            if (++ulWalked > n || p > EXC_CBR_MAX_WAITING)
                Fail(at + "the list of " + addr + " holds more places than its count " + std::to_string(n));
            const ConnectionRecord* pcr = pw.apcrHolder[p];
            if (pcr == nullptr || pcr->clientAddr != pw.aulClient[i] || pw.ausOlder[p] != usOlder)
                Fail(at + "place " + std::to_string(p) + " on the list of " + addr + " is not one of its holders");
            if (usOlder != 0 && static_cast<int32_t>(pw.aulTakenAt[p] - pw.aulTakenAt[usOlder]) <= 0)
                Fail(at + "the list of " + addr + " is not oldest first at place " + std::to_string(p));
            usOlder = p;
        }
        if (ulWalked != n || pw.ausLast[i] != usOlder)
            Fail(at + "the list of " + addr + " has " + std::to_string(ulWalked) + " places, its count " +
                 std::to_string(n));
    }
    if (ulCounted != ulInShare)
        Fail(at + "the addresses count " + std::to_string(ulCounted) + " places in their shares, the holders " +
             std::to_string(ulInShare));
    if (PlacesHeldInAll(pw, 0) >= 0)
        for (const auto& [ulAddr, ulLeft] : perAddressAll)
            if (ulLeft != 0)
                Fail(at + Dotted(Wire(ulAddr)) + " has " + std::to_string(ulLeft) +
                     " holders that no slot counts in all");
    uint32_t ulFree = 0;
    for (uint16_t p = pw.usFree; p != 0; p = pw.ausNewer[p]) {
        if (++ulFree > EXC_CBR_MAX_WAITING || pw.apcrHolder[p] != nullptr)
            Fail(at + "the free places' chain reaches a taken place " + std::to_string(p));
    }
    if (ulFree + pw.ulTotal != EXC_CBR_MAX_WAITING)
        Fail(at + std::to_string(ulFree) + " free places beside " + std::to_string(pw.ulTotal) + " taken");
}

/* Every record in the connection table that names a place holds it (a slower walk, every half second). */
void CheckRecordsHoldTheirPlaces(const std::string& when)
{
    if ((g_ulJudgeNumbers & kJudgePlaces) == 0) return;
    const ProxyWaiting& pw = g_mod.pexec->proxyWaiting;
    uint32_t ulNaming = 0;
    for (uint32_t b = 0; b < EXC_CT_NUM_BUCKETS; b++)
        for (PoolElement* pmpe = pctTheZTConnectionTable->apmpeBuckets[b]; pmpe != nullptr; pmpe = pmpe->pmpeNext) {
            const ConnectionRecord* pcr = EXC_MPObject<ConnectionRecord>(pmpe);
            if (pcr->usWaitPlace == 0) continue;
            ulNaming++;
            if (pcr->usWaitPlace > EXC_CBR_MAX_WAITING || pw.apcrHolder[pcr->usWaitPlace] != pcr)
                Fail(when + ": the waiting places: record " + RecordName(pcr) + " names place " +
                     std::to_string(pcr->usWaitPlace) + ", which it does not hold");
        }
    if (ulNaming != pw.ulTotal)
        Fail(when + ": the waiting places: " + std::to_string(ulNaming) + " records in the table hold places, the total is " +
             std::to_string(pw.ulTotal));
}

void CheckEphemeralPorts()
{
    for (const ReturnAddressRecord& rar : pratTheZTReturnAddressTable->arar) {
        if (rar.refcnt == 0) continue;
        for (uint32_t i = 0; i < EXC_EPT_BITMAP_BYTES; i++)
            if (rar.ept.aucPortBits[i] != 0)
                Fail("after ageing: ephemeral port " + std::to_string(8 * i) + "+ of return address " +
                     Dotted(Wire(rar.addr)) + " is still held");
    }
}

void CheckAfterAgeing()
{
    Executor* pexec = g_mod.pexec;
    for (const NamedCount& c : Counts())
        if (c.ul != 0) Fail("after ageing: " + c.name + " is " + std::to_string(c.ul) + ", not 0");
    if (const uint32_t n = PoolElementsInUse(pexec->mpConnectionRecords); n != 0)
        Fail("after ageing: " + std::to_string(n) + " connection record(s) in use");
    CheckAffinityUses();
    if (const uint32_t n = PoolElementsInUse(pexec->mpAffinityRecords); n != 0)
        Fail("after ageing: " + std::to_string(n) + " affinity record(s) outlived their sticky time");
    if (const uint32_t n = PoolElementsInUse(pexec->mpSslSessionIds); n != 0)
        Fail("after ageing: " + std::to_string(n) + " SSL session ID(s) outlived their sticky time");
    CheckWaitingPlaces();
    CheckEphemeralPorts();
    if (pexec->fragIndex.ulRecords != 0 || pexec->pFragmentTable != nullptr)
        Fail("after ageing: the fragment table is not empty");
    if (pdbgTheZTDebug->CntCountFallback != 0)
        Fail("a closing count found 0 and fell back " + std::to_string(pdbgTheZTDebug->CntCountFallback) + " time(s)");
}

/* ------------------------------------------------- the byte-stream mode */

/*
 * An input whose first byte is kModelMagic runs whole connections between
 * small TCP models: one or two clients and the servers of the port, each a
 * TCP endpoint with initial numbers, retransmission on a timer (SYN, SYN-ACK,
 * data, FIN), cumulative ACKs, out-of-order segments held, half-close and
 * resets. Every segment travels on one of four legs (client to executor,
 * executor to client, executor to server, server to executor), each a queue
 * in which the input loses, duplicates and reorders segments. When the input
 * ends, a heal phase delivers everything without loss while the models
 * retransmit and the module's timer runs.
 *
 * The oracle: at every step, a server receives at each sequence number only
 * the byte the client sent there (the executor opens its server connection
 * in the client's sequence space), and a client receives only the answers
 * the servers gave to its requests, in its requests' order. At the end,
 * every client connection has either delivered each of its requests to
 * exactly one server that the port's rules allow for it, byte for byte, and
 * each answer back to the client, with every FIN sent delivered, or it was
 * ended by a reset (one that the client received, one the executor sent it,
 * or the client's own). A request written while the answer to the one
 * before was still due may also go over that one's server connection (the
 * proxy does not read answers, so it cannot move such a request elsewhere).
 * On every segment the executor sends, its own and translated alike: toward
 * a server no number past one beyond the highest it sent that connection,
 * where the client's bytes between reached the executor (a gap the network
 * made it may pass over, as a router does), and toward either side no right
 * edge (ack + window) left of one it advertised before with an ACK no older.
 *
 * Layout: magic; a byte whose bit 0 asks for a second client; per client
 * three bytes:
 *   a: bit 0 port (80, 81); bits 1-2 requests - 1; bit 3 pipelined (all
 *      requests at once; else each after the last answer); bits 4-5 close
 *      (0 none, 1 FIN with the last request, 2 FIN after the answers, 3 FIN
 *      once the requests are acknowledged); bits 6-7 segment size (536, 100,
 *      10, 3 bytes);
 *   b: the request kinds, 2 bits each (GET /a/, GET /b/ with a cookie, POST
 *      with a body, GET /);
 *   c: the answer sizes, 2 bits each (20, 500, 1400, 3000 body bytes);
 * then events, one byte each: bits 0-2 the action (0-2 deliver the leg's
 * first segment, 3 lose it, 4 duplicate it, 5 move it behind the next
 * 1 + bits 5-7 segments, 6 half a second passes (at most 8 s in all, far
 * below the records' stale time; bits 5-7 = 7: client (bit 3) aborts with a
 * reset instead), 7 deliver the whole leg), bits 3-4 the leg. The heal
 * phase delivers every leg in turn and lets half a second pass whenever all
 * are empty, until everything is settled or 80 s have passed.
 */
constexpr uint8_t kModelMagic = 0xFD;
/*
 * An input whose first byte is kHttpMagic runs the same models with HTTP
 * framing on both sides, and with more of what TCPs do:
 *   - clients whose retransmissions join the small segments sent before
 *     (as Linux does), FINs sent in a segment of their own (which the
 *     input can reorder ahead of data), late copies of a client's SYN;
 *   - servers advertising a window smaller than a request, dropping what
 *     lies past it; answers framed by Content-Length, chunked, by the
 *     server's close, to HEAD, 204, 304 (the last two with no body, 304
 *     and HEAD with a length), after a 100 Continue, each handed to TCP in
 *     one to three writes half a second apart;
 *   - clients writing each request at once, after the previous answer's
 *     first byte, its half or all of it; request bodies with a length or
 *     chunked, sent after 100 Continue, reading as a whole request, or a
 *     strict prefix of a method; a request with 210 header lines;
 *   - runs with the executor's sending states used up: every free one
 *     taken at the start, or taken again after every tick (the pool grows
 *     in the slow timer), given back when the input ends.
 * The oracle is stricter: every request, pipelined or not, reaches a server
 * its own rules allow; the one with 210 header lines reaches none and its
 * connection ends with a reset. A client sends nothing behind one to be
 * refused. A server that ends an answer with its close (no length,
 * Connection: close, HTTP/1.0, or a FIN without a word behind the last
 * byte) answers no later request on the connection; its client may have
 * written its next requests before it learnt of the close (it then writes
 * no more, and counts them unserved: a real client sends them again on a
 * new connection). No request behind such an answer may reach another
 * server connection (its answer could only follow the FIN the client
 * gets), and the client must get the FIN, after every byte of the answers
 * before it and no byte after it.
 *
 * Layout: magic; a config byte: bit 0 a second client, bits 1-2 sending
 * states (0 and 3 left free, 1 taken at the start, 2 taken after every
 * tick), bits 3-4 the servers' window (65,535, 600, 200, 65,535); per
 * client two bytes:
 *   a: as in the byte-stream mode, bit 3 unused;
 *   b: bit 0 merged retransmissions, bit 1 the FIN in a segment of its own,
 *      bit 2 its TCP acknowledges data at once, before the application
 *      writes (else the ACK rides on what it writes), [x] bit 3 its request
 *      heads end their lines with bare LFs, [x] bits 4-5 the empty lines it
 *      writes before each request after the first (none, CRLF, LF, two
 *      CRLFs), [c] bit 6 (kHttpCrowdMagic only) its TCP recovers from a
 *      timeout as F-RTO does (see Endpoint) with at most four segments in
 *      flight, and its long body has 3,000 bytes: an upload that always has
 *      data left to send;
 * then two bytes per request (requests given by a):
 *   r: bits 0-2 the kind (GET /a/, GET /b/ with a cookie, POST with a
 *      length, GET /, HEAD /a/, POST with Expect: 100-continue, POST
 *      chunked, GET /b/ with 210 header lines), bits 3-4 the body of a
 *      POST (text, a whole request "GET /a/x ..." or "GET /b/x ..." by
 *      turns, "PO", 1,500 bytes),
 *      bits 5-6 when it is written (at once, after the previous answer's
 *      first byte, after its half, after all of it), [x] bit 7 another method
 *      (GET: PATCH, PROPFIND, MKCOL or the token X-SYNC by bits 3-4; a
 *      body: PATCH, which no rule takes; HEAD keeps its own);
 *   s: bits 0-2 the answer's framing (Content-Length, chunked, close, 204,
 *      304, [x] Content-Length with Connection: close, [x] HTTP/1.0 with
 *      Content-Length, [x] Content-Length and then the server's FIN without
 *      a word; the last four end with the server's close), bits 3-4 its body
 *      (20, 500, 1400, 3000 bytes), bits 5-6 its writes (one; head, body;
 *      head and half the body, rest; five bytes, up to half the body,
 *      rest);
 * then events as in the byte-stream mode, except action 2: a copy of the
 * SYN of the client of bit 3 enters the client->executor leg 0-7 places
 * (bits 5-7) behind its head.
 */
constexpr uint8_t kHttpMagic = 0xFC;
/*
 * The magic kHttpExtrasMagic asks for the same layout with the extras marked
 * [x] above. Under kHttpMagic those bits read as they did before the extras
 * came (framings 5-7 Content-Length, and a client's last request the one
 * answered by the server's close), so that older inputs keep their meaning.
 */
constexpr uint8_t kHttpExtrasMagic = 0xFB;
/*
 * The magic kHttpPeersMagic asks for the layout of kHttpExtrasMagic with one
 * byte more behind the config byte, for peers that press the executor's own
 * numbers and its bounds:
 *   bits 0-1 the servers' window: as the config byte says; 100; a receive
 *            buffer of 600 bytes, or of 100, that the server's application
 *            empties only every half second (the window shrinks toward 0 as
 *            bytes come and opens again, with a window update, once read);
 *   bits 2-3 a pair of the executor's numbers still in TIME_WAIT at the
 *            server: none; the first pair it opens; every pair; every second
 *            pair. Such a server answers the SYN (whose number lies below the
 *            old connection's next one) and every segment but a reset with a
 *            bare ACK of the old connection; a reset numbered at that ACK's
 *            acknowledgement ends the TIME_WAIT (as Linux does), and the next
 *            SYN is answered with a SYN-ACK. A SYN that met it is no cause to
 *            reset a client;
 *   bit 4    a server's segment that carries its FIN overtakes the segment
 *            before it once on its leg (the last answer segment with the
 *            FIN arrives past a gap);
 *   bits 5-7 many connections of one address: none, or 65, 66, 70, 80, 96,
 *            112, 130 clients on 203.0.113.10, each with the requests of the
 *            first client (alternating with the second's when there is one)
 *            in segments of up to 536 bytes;
 *            the port's half-open bound is lifted for the run (the guard
 *            would otherwise hold the many SYNs back). A reset is no fault
 *            where the run may hold incomplete requests (a client segment
 *            lost or reordered, a request across segments): the address's
 *            oldest holder of one gives way to its newcomers.
 */
constexpr uint8_t kHttpPeersMagic = 0xFA;
/*
 * The magic kHttpCrowdMagic asks for the layout of kHttpPeersMagic with one
 * byte more behind its byte, for a crowd of one address and its readers:
 *   bits 0-1 the pace of every request: one write (as kHttpPeersMagic); its
 *            first line, then the rest half a second later; the same one
 *            second later; one write for clients 0 and 1 while each
 *            many-connections client past them writes its first request in
 *            one and trickles every later one: its first line, the rest
 *            15 s later (kept-alive holders with a server connection);
 *   bits 2-3 readers: all read and acknowledge; every fourth of the many
 *            connections never acknowledges an answer (its ACKs stay at the
 *            SYN-ACK); every fourth holds a zero window (its application
 *            reads nothing of a 200-byte buffer); client 0 never
 *            acknowledges;
 *   bit 4    the many connections open 2 s into the run, clients 0 and 1
 *            write each request in one write, and client 0 thinks 3 s past
 *            each write point after its first request (a kept-alive newcomer
 *            once the crowd holds places; what clients 0 and 1 do first meets
 *            the crowd later);
 *   bits 5-7 the many connections: as the byte of kHttpPeersMagic says, or
 *            64, 65, 72, 100, 128, 160, 200 (all of 203.0.113.10).
 * Clients 0 and 1 keep their segment size (the crowd's is 536 bytes), so a
 * merged retransmission can join a gap, held segments and the FIN.
 * The oracle adds: an honest client (one sending its requests at the
 * model's pace, reading and acknowledging, not trickling) is never reset
 * while most waiting places are free, unless the run gave another cause; no
 * place stays out of its address's share for 6 s while its client reads
 * nothing or acknowledges nothing; in the heal phase no client's bytes wait
 * 8 s unacknowledged while its servers take none of its stream.
 */
constexpr uint8_t kHttpCrowdMagic = 0xF9;
const uint32_t kCrowdClients[] = {0, 64, 65, 72, 100, 128, 160, 200};
/* The pauses of a request's rest (half seconds), a trickler's, and the bounds of the crowd's checks. */
const uint32_t kCrowdPaces[] = {0, 1, 2, 0};
constexpr uint32_t kTricklePause = 30;
/* A thinking client 0, and when the crowd opens then (half seconds). */
constexpr uint32_t kThinkTime = 6, kCrowdOpensAt = 4;
constexpr uint32_t kSilentOutOfShare = 12;
constexpr uint32_t kHealStall = 16;
constexpr uint32_t kModelClients = 2;
constexpr uint32_t kModelMaxRequests = 4;
/* Retransmission timeouts of the models, in half seconds. */
constexpr uint32_t kModelRto = 2;
constexpr uint32_t kModelRtoMax = 4;
/* Time the lossy phase may take (the records' stale time is far above it) and the heal phase's bound. */
constexpr uint32_t kLossyHalfSeconds = 16;
constexpr uint32_t kHealHalfSeconds = 160;
constexpr uint32_t kModelWindow = 65535;
/* The largest segment a merged retransmission makes. */
constexpr uint32_t kMergedMax = 536;
/* The executor's SYN to a server and its two retries are answered within 7 s, or the client is reset. */
constexpr uint32_t kSynBoundHalfSeconds = 12;
/* The first of those tries' intervals (1 s). */
constexpr uint32_t kSynTryHalfSeconds = 2;
/* Held segments close to the most a request may take (64). */
constexpr uint32_t kSegmentsNearLimit = 48;
constexpr uint32_t kServerMss = 536;
/* More deliveries than this within one half second is a storm (per two clients of the run). */
constexpr uint32_t kStormDeliveries = 20000;
/* The clients of the many-connections runs, and the old connection's next number past a SYN in TIME_WAIT. */
const uint32_t kManyClients[] = {0, 65, 66, 70, 80, 96, 112, 130};
/*
 * The old connection's numbers lie far from the new SYN's (its own client's, at random), so that a late copy
 * of the reset that ends the TIME_WAIT falls outside the new connection's window, as it would.
 */
constexpr uint32_t kTimeWaitAhead = 0x20000000;

enum Leg : uint8_t { kClientToExec, kExecToClient, kExecToServer, kServerToExec, kLegs };
const char* const kLegNames[kLegs] = {"client->executor", "executor->client", "executor->server",
                                      "server->executor"};

/* How an answer of the HTTP mode is framed, for the statistics. */
enum Framing : uint8_t {
    kFrLength,
    kFrChunked,
    kFrClose,
    kFr204,
    kFr304,
    kFrHead,
    kFrConnectionClose, /* Content-Length and Connection: close */
    kFrHttp10,          /* an HTTP/1.0 answer with Content-Length */
    kFrLengthThenFin,   /* Content-Length, then the server closes without a word */
    kFramings
};
const char* const kFramingNames[kFramings] = {"Content-Length", "chunked", "close-delimited", "204", "304",
                                              "to HEAD", "Connection: close", "HTTP/1.0", "length, then FIN"};

/* The server closes its connection behind such an answer and reads no request after it. */
inline bool EndsWithClose(Framing f)
{
    return f == kFrClose || f == kFrConnectionClose || f == kFrHttp10 || f == kFrLengthThenFin;
}

/* The methods a request of the HTTP mode may carry beyond GET, HEAD and POST. */
const char* const kOtherMethods[] = {"PATCH", "PROPFIND", "MKCOL", "X-SYNC"};
/* The empty lines a client may write between requests. */
const char* const kEmptyLines[] = {"", "\r\n", "\n", "\r\n\r\n"};

struct ModelStats {
    uint64_t ullInputs, ullLost[kLegs], ullDuplicated[kLegs], ullReordered[kLegs], ullRequestsDelivered,
        ullAnswersDelivered, ullAborts, ullResets, ullResetsLost, ullResetsWithoutLoss, ullComplete, ullFailed;
    uint64_t ullInputsLosing[kLegs], ullInputsLosingComplete[kLegs];
    /* The HTTP mode's behaviours, and how far they got. */
    uint64_t ullHttpInputs, ullMergedRetransmissions, ullMergedDelivered, ullSynCopies, ullSynCopiesDelivered,
        ullFinsAlone, ullFinsAloneReordered, ullBytesPastWindow, ullSmallWindowRuns, ullStatesOnce,
        ullStatesEveryTick, ullStatesTaken, ullStatesRoutedAnyway, ullPipelinedRouted, ullPipelinedWritten,
        ullAfterContinue, ullContinuesDelivered, ullManyHeadersWritten, ullManyHeadersRefused, ullBodies[4],
        ullAnswersWritten[kFramings], ullAnswersWhole[kFramings], ullCloseDelimitedEnded;
    /* Answers that end with the server's close, and what the client wrote behind them. */
    uint64_t ullClosesSeen, ullAfterCloseWritten, ullAfterCloseAtClosed, ullAfterCloseUnserved;
    /* Other methods, empty lines before a request, bare-LF requests: written and routed. */
    uint64_t ullOtherMethodsWritten, ullOtherMethodsRouted, ullEmptyLinesWritten, ullEmptyLinesRouted,
        ullBareLfWritten, ullBareLfRouted;
    /* Chunked bodies in runs that lost or reordered client segments: written, answered whole. */
    uint64_t ullChunkedUnderLoss, ullChunkedUnderLossAnswered;
    /* Segments a server dropped whole for beginning past its window's right edge. */
    uint64_t ullSegmentsPastWindow;
    /* The oracle's findings on the executor's own numbers: past what a server was sent, right edges moved left. */
    uint64_t ullPastSentFound, ullEdgeLeftFound;
    /* Clients' round-trip samples, those from bytes received past a gap, the largest RTO, RTOs past a plain peer's. */
    uint64_t ullRttSamples, ullRttPastGapSamples, ullRtoMaxMs, ullRtoFound;
    /* kHttpCrowdMagic: runs, paced, with tricklers, with silent readers; request rests held; honest clients reset. */
    uint64_t ullCrowdInputs, ullCrowdPaced, ullCrowdTrickle, ullCrowdSilentRuns, ullCrowdRestsHeld, ullHonestResets;
    /* The peers of kHttpPeersMagic and how far they got. */
    uint64_t ullPeersInputs, ullWindow100Runs, ullSlowReaderRuns, ullZeroWindows, ullWindowUpdates,
        ullPureAcksPastHeld, ullFinsPastGap, ullFinOvertakes, ullTimeWaitRuns, ullTimeWaitAcks, ullTimeWaitEnded,
        ullTimeWaitSynAcked, ullManyRuns, ullManyClients, ullManyWhole, ullManyReset, ullManyPipelinedTwoServers;
};
ModelStats g_model;
/* CBR_FUZZ_STATS=2: a failure of the byte-stream oracle is counted and printed, not fatal. */
bool g_bOracleKeepsGoing = false;

struct OracleFailure {
    std::string what;
};

[[noreturn]] void OracleFail(const std::string& what) { throw OracleFailure{what}; }

/* A segment on a leg. */
struct Wire {
    uint32_t ulSrc, ulDst;
    uint16_t usSp, usDp;
    uint32_t ulSeq, ulAck;
    uint8_t ucFlags;
    uint16_t usWindow;
    Bytes data;
    uint8_t ucMark; /* for the statistics: what made it */
    uint32_t ulAge = 0; /* half seconds it has spent on its leg */
};

/* The marks of segments the statistics follow. */
constexpr uint8_t kMarkSynCopy = 1, kMarkMerged = 2;

std::string WireText(const Wire& w)
{
    char sz[160];
    std::snprintf(sz, sizeof(sz), "%s:%u > %s:%u %s seq %u ack %u win %u len %zu", Dotted(w.ulSrc).c_str(), w.usSp,
                  Dotted(w.ulDst).c_str(), w.usDp, FlagText(w.ucFlags).c_str(), w.ulSeq, w.ulAck, w.usWindow,
                  w.data.size());
    return sz;
}

inline int32_t SeqDiff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

/* One TCP endpoint of a model: the client's connection, or one server connection. */
struct Endpoint {
    uint32_t ulAddr = 0, ulPeer = 0;
    uint16_t usPort = 0, usPeerPort = 0;
    bool bActive = false; /* opens with a SYN */
    uint32_t ulMss = kServerMss;
    /* Sending: the application's bytes from iss + 1 on, then the FIN when queued. */
    uint32_t ulIss = 0, ulUna = 0, ulNxt = 0, ulSndWnd = 1;
    bool bSynAcked = false, bFinQueued = false, bFinSent = false;
    Bytes out;
    /* Receiving. */
    bool bHaveIrs = false, bFinHeld = false, bFinRcvd = false;
    uint32_t ulIrs = 0, ulRcvNxt = 0, ulFinSeq = 0;
    Bytes in;
    std::vector<std::pair<uint32_t, Bytes>> held;
    /* Ending and timers. */
    bool bReset = false, bSentRst = false, bAckNeeded = false;
    uint32_t ulRto = kModelRto, ulTimer = 0;
    /* The window it advertises; a byte past it is dropped, as a TCP drops what lies beyond its window. */
    uint32_t ulRcvWnd = kModelWindow;
    /* A retransmission joins the small segments sent before (up to kMergedMax bytes); the FIN goes alone. */
    bool bMergeRetransmit = false, bFinAlone = false;
    /*
     * After a timeout, as Linux: everything sent up to ulRecover counts as
     * lost, and each ACK that moves ulUna short of it sends again from ulUna.
     */
    bool bLossRecovery = false, bGoBack = false;
    uint32_t ulRecover = 0, ulResent = 0;

    /*
     * A receive buffer that the application empties only every half second
     * (ulBuffer bytes from ulReadPoint on): the window shrinks toward 0 as
     * bytes come and opens again when they are read, its right edge still.
     */
    bool bSlowReader = false;
    uint32_t ulBuffer = 0, ulReadPoint = 0;

    /*
     * A client's round-trip samples (RFC 6298, with Karn's rule as Linux
     * applies it): each segment it sent, SYN and FIN included, with the half
     * second of its first sending and whether it went again; an ACK that
     * newly acknowledges bytes of a segment that went again gives no sample,
     * else the sample is the time since the oldest newly acknowledged one
     * was sent.
     */
    struct Timed {
        uint32_t ulSeq, ulEnd, ulSentAt;
        bool bAgain;
    };
    bool bTimed = false;
    std::vector<Timed> timed;
    /* A client that never acknowledges what it receives: its ACKs stay at the SYN-ACK. */
    bool bNoAck = false;
    /*
     * After a timeout, as F-RTO (RFC 5682, Linux's default): an ACK that
     * acknowledges bytes it did not send again tells the timeout was
     * spurious, and nothing more goes again; one that covers only what went
     * again has it send new data instead, if it has any within the window,
     * and wait for the next ACK; else, or on an ACK that moves nothing, it
     * recovers as it would without.
     */
    bool bFrto = false, bFrtoWaits = false;

    uint32_t FinSeq() const { return ulIss + 1 + static_cast<uint32_t>(out.size()); }
    /* The window it advertises now, and the right edge of it. */
    uint32_t Window() const
    {
        if (!bSlowReader) return ulRcvWnd;
        const int32_t iRoom = SeqDiff(ulReadPoint + ulBuffer, ulRcvNxt);
        return iRoom > 0 ? static_cast<uint32_t>(iRoom) : 0;
    }
    uint32_t RightEdge() const { return bSlowReader ? ulReadPoint + ulBuffer : ulRcvNxt + ulRcvWnd; }
    bool SmallWindow() const { return bSlowReader || ulRcvWnd < kModelWindow; }
    bool Outstanding() const { return !bReset && !bSentRst && ulNxt != ulUna; }
};

Wire MakeWire(const Endpoint& e, uint32_t ulSeq, uint8_t ucFlags, Bytes data = {})
{
    const uint32_t ulAck = e.bNoAck && e.bHaveIrs ? e.ulIrs + 1 : e.ulRcvNxt;
    return Wire{e.ulAddr, e.ulPeer, e.usPort, e.usPeerPort, ulSeq, (ucFlags & ACK) != 0 ? ulAck : 0, ucFlags,
                static_cast<uint16_t>(e.Window()), std::move(data), 0};
}

/* The segments an F-RTO client has in flight at most. */
constexpr uint32_t kFrtoFlightSegments = 4;
/* Its long body: more than a flight of 536-byte segments, little enough to pass a slow reader of 100 in the heal. */
constexpr uint32_t kLongBody = 3000;

/* The model's clock in half seconds since the input began (for the round-trip samples). */
uint32_t g_ulModelClock = 0;

/* Notes a segment of a timed endpoint: new numbers are timed from now, numbers sent before went again. */
void NoteTimed(Endpoint& e, uint32_t ulSeq, uint32_t ulSpan)
{
    if (!e.bTimed || ulSpan == 0) return;
    const uint32_t ulEnd = ulSeq + ulSpan;
    uint32_t ulNewFrom = ulSeq;
    for (Endpoint::Timed& t : e.timed) {
        if (SeqDiff(t.ulSeq, ulEnd) < 0 && SeqDiff(ulSeq, t.ulEnd) < 0) t.bAgain = true;
        if (SeqDiff(t.ulEnd, ulNewFrom) > 0) ulNewFrom = t.ulEnd;
    }
    if (SeqDiff(ulEnd, ulNewFrom) > 0) e.timed.push_back(Endpoint::Timed{ulNewFrom, ulEnd, g_ulModelClock, false});
}

/*
 * The sample an ACK from ulOldUna to ulUna gives (Karn's rule: none when it
 * newly acknowledges bytes that went again), in half seconds, or -1; the
 * acknowledged segments leave the list.
 */
int32_t TakeSample(Endpoint& e, uint32_t ulOldUna, uint32_t ulUna)
{
    if (!e.bTimed || SeqDiff(ulUna, ulOldUna) <= 0) return -1;
    bool bAgain = false, bAny = false;
    uint32_t ulOldest = 0;
    for (const Endpoint::Timed& t : e.timed) {
        if (!(SeqDiff(t.ulSeq, ulUna) < 0 && SeqDiff(ulOldUna, t.ulEnd) < 0)) continue;
        bAgain = bAgain || t.bAgain;
        if (!bAny || SeqDiff(t.ulSeq, ulOldest) < 0) ulOldest = t.ulSentAt, bAny = true;
    }
    e.timed.erase(std::remove_if(e.timed.begin(), e.timed.end(),
                                 [ulUna](const Endpoint::Timed& t) { return SeqDiff(t.ulEnd, ulUna) <= 0; }),
                  e.timed.end());
    if (!bAny || bAgain) return -1;
    return static_cast<int32_t>(g_ulModelClock - ulOldest);
}

/*
 * RFC 6298's estimator, in milliseconds: the clock's granularity G is the
 * model's half second, the RTO at least 1 s (the RFC's bound; section 2.4)
 * and at most 60 s. Only the computed RTO is judged: the backoff on a
 * timeout (section 5.5) doubles it alike for any peer.
 */
struct RttEstimator {
    static constexpr double kGranularity = 500, kMin = 1000, kMax = 60000;
    bool bHave = false;
    double srtt = 0, rttvar = 0;
    void Sample(double r)
    {
        if (!bHave) {
            srtt = r;
            rttvar = r / 2;
            bHave = true;
            return;
        }
        rttvar = 0.75 * rttvar + 0.25 * std::abs(srtt - r);
        srtt = 0.875 * srtt + 0.125 * r;
    }
    double Rto() const
    {
        if (!bHave) return kMin;
        return std::min(kMax, std::max(kMin, srtt + std::max(kGranularity, 4 * rttvar)));
    }
};

/* Sends what the endpoint has to send: new data within the window, or (bRetransmit) the first unacknowledged segment. */
void EndpointOutput(Endpoint& e, bool bRetransmit, std::vector<Wire>& q)
{
    if (e.bReset || e.bSentRst) return;
    bool bSent = false;
    if (!e.bSynAcked) {
        const bool bFirst = e.ulNxt == e.ulIss;
        if (e.bActive && (bFirst || bRetransmit)) {
            q.push_back(MakeWire(e, e.ulIss, SYN));
            NoteTimed(e, e.ulIss, 1);
            bSent = true;
        } else if (!e.bActive && e.bHaveIrs && (bFirst || bRetransmit || e.bAckNeeded)) {
            q.push_back(MakeWire(e, e.ulIss, SYN | ACK));
            bSent = true;
        }
        if (bSent) {
            e.ulNxt = e.ulIss + 1;
            if (e.ulTimer == 0) e.ulTimer = e.ulRto;
        }
        e.bAckNeeded = false;
        return;
    }
    const bool bGoBack = !bRetransmit && e.bGoBack;
    e.bGoBack = false;
    uint32_t ulFrom = bRetransmit ? e.ulUna : e.ulNxt;
    /* Two segments a time from what was not sent again yet, as a congestion window opening after a timeout. */
    uint32_t ulGoBackLeft = 2;
    if (bGoBack) ulFrom = SeqDiff(e.ulResent, e.ulUna) > 0 ? e.ulResent : e.ulUna;
    uint32_t ulWnd = e.ulSndWnd;
    /* An F-RTO client's flight is bounded as a congestion window bounds a long upload's: it has data left to send. */
    if (e.bFrto) ulWnd = std::min(ulWnd, kFrtoFlightSegments * e.ulMss);
    const uint32_t ulWndEnd = e.ulUna + std::max<uint32_t>(ulWnd, bRetransmit ? 1 : 0);
    for (;;) {
        const int32_t iOff = SeqDiff(ulFrom, e.ulIss + 1);
        if (iOff < 0 || static_cast<size_t>(iOff) > e.out.size()) break;
        const size_t ulAvail = e.out.size() - static_cast<size_t>(iOff);
        const int32_t iRoom = SeqDiff(ulWndEnd, ulFrom);
        size_t ulMax = e.ulMss;
        /* Linux joins the small unacknowledged segments when it retransmits: one segment over what went before. */
        if (bRetransmit && e.bMergeRetransmit)
            ulMax = std::max<size_t>(ulMax, std::min<size_t>(kMergedMax, static_cast<size_t>(
                                                                             std::max(SeqDiff(e.ulNxt, ulFrom), 0))));
        const size_t ulLen = std::min<size_t>({ulAvail, ulMax, static_cast<size_t>(std::max(iRoom, 0))});
        const bool bFin = e.bFinQueued && ulLen == ulAvail && !(e.bFinAlone && ulLen > 0);
        if (ulLen == 0 && !bFin) break;
        Bytes data(e.out.begin() + iOff, e.out.begin() + iOff + static_cast<long>(ulLen));
        q.push_back(MakeWire(e, ulFrom, static_cast<uint8_t>(ACK | (ulLen > 0 ? PSH : 0) | (bFin ? FIN : 0)),
                             std::move(data)));
        NoteTimed(e, ulFrom, static_cast<uint32_t>(ulLen) + (bFin ? 1 : 0));
        if (bRetransmit && ulLen > e.ulMss) {
            g_model.ullMergedRetransmissions++;
            q.back().ucMark = kMarkMerged;
        }
        if (bFin && ulLen == 0 && e.bFinAlone && !bRetransmit) g_model.ullFinsAlone++;
        bSent = true;
        ulFrom += static_cast<uint32_t>(ulLen) + (bFin ? 1 : 0);
        if (SeqDiff(ulFrom, e.ulNxt) > 0) e.ulNxt = ulFrom;
        if (bFin) e.bFinSent = true;
        if (bRetransmit || bGoBack) e.ulResent = ulFrom;
        if (bFin || bRetransmit) break;
        if (bGoBack && (--ulGoBackLeft == 0 || SeqDiff(ulFrom, e.ulRecover) >= 0)) break;
    }
    if (bSent && e.ulTimer == 0) e.ulTimer = e.ulRto;
    if (!bSent && e.bAckNeeded && !e.bNoAck) q.push_back(MakeWire(e, e.ulNxt, ACK));
    e.bAckNeeded = false;
}

/* Half a second on the endpoint's retransmission timer. */
void EndpointTick(Endpoint& e, std::vector<Wire>& q)
{
    if (e.ulTimer == 0 || --e.ulTimer != 0) return;
    if (!e.Outstanding()) return;
    e.bLossRecovery = true;
    e.bFrtoWaits = false;
    e.ulRecover = e.ulNxt;
    EndpointOutput(e, true, q);
    e.ulRto = std::min(2 * e.ulRto, kModelRtoMax);
    e.ulTimer = e.ulRto;
}

/* The endpoint's own reset (an abort). */
void EndpointAbort(Endpoint& e, std::vector<Wire>& q)
{
    if (e.bReset || e.bSentRst) return;
    q.push_back(MakeWire(e, e.ulNxt, RST | ACK));
    e.bSentRst = true;
    e.ulTimer = 0;
}

/* Takes a segment into the endpoint; the bytes it moves into e.in are judged by the caller. */
void EndpointInput(Endpoint& e, Wire w, const char* pszWho)
{
    if (e.bReset || e.bSentRst) return;
    if ((w.ucFlags & RST) != 0) {
        bool bOk;
        if (!e.bHaveIrs)
            bOk = e.bActive && (w.ucFlags & ACK) != 0 && w.ulAck == e.ulIss + 1;
        else
            bOk = SeqDiff(w.ulSeq, e.ulRcvNxt) >= 0 && SeqDiff(w.ulSeq, e.ulRcvNxt) < static_cast<int32_t>(kModelWindow);
        if (bOk) {
            e.bReset = true;
            e.ulTimer = 0;
        }
        return;
    }
    if ((w.ucFlags & SYN) != 0) {
        if (!e.bHaveIrs) {
            if (e.bActive && ((w.ucFlags & ACK) == 0 || w.ulAck != e.ulIss + 1)) return;
            e.ulIrs = w.ulSeq;
            e.ulRcvNxt = w.ulSeq + 1;
            e.ulReadPoint = e.ulRcvNxt;
            e.bHaveIrs = true;
            if (e.bActive) {
                e.bSynAcked = true;
                e.ulUna = e.ulIss + 1;
                e.ulSndWnd = w.usWindow;
                e.ulTimer = 0;
                e.ulRto = kModelRto;
            }
        }
        /* A repeated SYN, or one with another number: answered with what we have (a challenge ACK). */
        e.bAckNeeded = true;
        return;
    }
    if (!e.bHaveIrs) return;
    /*
     * A segment that begins past the right edge of its window is dropped
     * whole, its ACK too, and answered with an ACK (as Linux's sequence check
     * does; RFC 9293 3.10.7.4).
     */
    if (e.SmallWindow() && SeqDiff(w.ulSeq, e.RightEdge()) > 0) {
        g_model.ullBytesPastWindow += w.data.size();
        g_model.ullSegmentsPastWindow++;
        e.bAckNeeded = true;
        return;
    }
    if ((w.ucFlags & ACK) != 0) {
        if (!e.bSynAcked && w.ulAck == e.ulIss + 1) {
            e.bSynAcked = true;
            e.ulUna = e.ulIss + 1;
            e.ulTimer = 0;
            e.ulRto = kModelRto;
        }
        if (e.bSynAcked) {
            if (SeqDiff(w.ulAck, e.ulNxt) > 0)
                OracleFail(std::string(pszWho) + " got an ACK of " + std::to_string(SeqDiff(w.ulAck, e.ulNxt)) +
                           " byte(s) it never sent: " + WireText(w));
            if (SeqDiff(w.ulAck, e.ulUna) > 0) {
                e.ulUna = w.ulAck;
                e.ulRto = kModelRto;
                e.ulTimer = e.ulUna == e.ulNxt ? 0 : e.ulRto;
                const bool bNewData = SeqDiff(e.ulIss + 1 + static_cast<uint32_t>(e.out.size()), e.ulNxt) > 0 &&
                                      SeqDiff(e.ulUna + std::min<uint32_t>(w.usWindow, kFrtoFlightSegments * e.ulMss),
                                              e.ulNxt) > 0;
                if (e.bLossRecovery && e.bFrto && SeqDiff(e.ulUna, e.ulResent) > 0) {
                    e.bLossRecovery = e.bFrtoWaits = false;
                } else if (e.bLossRecovery && e.bFrto && !e.bFrtoWaits && bNewData) {
                    e.bFrtoWaits = true;
                } else if (e.bLossRecovery) {
                    e.bFrtoWaits = false;
                    e.bGoBack = SeqDiff(e.ulUna, e.ulRecover) < 0;
                    e.bLossRecovery = e.bGoBack;
                }
            } else if (e.bFrtoWaits && w.ulAck == e.ulUna && w.data.empty()) {
                /* F-RTO: a duplicate ACK after the new data: the timeout was real. */
                e.bFrtoWaits = false;
                e.bGoBack = true;
            }
            if (SeqDiff(w.ulAck, e.ulUna) >= 0) e.ulSndWnd = w.usWindow;
        }
    }
    uint32_t ulLen = static_cast<uint32_t>(w.data.size());
    bool bFin = (w.ucFlags & FIN) != 0;
    if (ulLen == 0 && !bFin) return;
    e.bAckNeeded = true;
    if (SeqDiff(w.ulSeq, e.ulRcvNxt) >= static_cast<int32_t>(kModelWindow)) return;
    if (e.SmallWindow()) {
        const int32_t iRoom = SeqDiff(e.RightEdge(), w.ulSeq);
        if (iRoom <= 0) {
            g_model.ullBytesPastWindow += ulLen;
            return;
        }
        if (ulLen + (bFin ? 1 : 0) > static_cast<uint32_t>(iRoom)) {
            const uint32_t ulKeep = std::min(ulLen, static_cast<uint32_t>(iRoom));
            g_model.ullBytesPastWindow += ulLen - ulKeep;
            w.data.resize(ulKeep);
            ulLen = ulKeep;
            bFin = false;
            w.ucFlags = static_cast<uint8_t>(w.ucFlags & ~FIN);
            if (ulLen == 0) return;
        }
    }
    for (uint32_t i = 0; i < ulLen; i++) {
        const int32_t iAt = SeqDiff(w.ulSeq + i, e.ulIrs + 1);
        if (iAt >= 0 && static_cast<size_t>(iAt) < e.in.size() && e.in[static_cast<size_t>(iAt)] != w.data[i])
            OracleFail(std::string(pszWho) + " got other bytes at stream offset " + std::to_string(iAt) +
                       " than it already had: " + WireText(w));
    }
    if (bFin) {
        if (e.bFinHeld && e.ulFinSeq != w.ulSeq + ulLen)
            OracleFail(std::string(pszWho) + " got FINs at two numbers: " + WireText(w));
        e.bFinHeld = true;
        e.ulFinSeq = w.ulSeq + ulLen;
    }
    if (e.bFinHeld && SeqDiff(w.ulSeq + ulLen, e.ulFinSeq) > 0)
        OracleFail(std::string(pszWho) + " got bytes past its FIN: " + WireText(w));
    if (SeqDiff(w.ulSeq + ulLen, e.ulRcvNxt) > 0) e.held.push_back({w.ulSeq, w.data});
    for (bool bMoved = true; bMoved;) {
        bMoved = false;
        for (size_t i = 0; i < e.held.size(); i++) {
            const uint32_t ulSeq = e.held[i].first;
            const Bytes& b = e.held[i].second;
            const uint32_t ulEnd = ulSeq + static_cast<uint32_t>(b.size());
            if (SeqDiff(ulEnd, e.ulRcvNxt) <= 0) {
                e.held.erase(e.held.begin() + static_cast<long>(i--));
                continue;
            }
            if (SeqDiff(ulSeq, e.ulRcvNxt) > 0) continue;
            e.in.insert(e.in.end(), b.begin() + SeqDiff(e.ulRcvNxt, ulSeq), b.end());
            e.ulRcvNxt = ulEnd;
            e.held.erase(e.held.begin() + static_cast<long>(i--));
            bMoved = true;
        }
    }
    if (e.bFinHeld && !e.bFinRcvd && e.ulRcvNxt == e.ulFinSeq) {
        e.bFinRcvd = true;
        e.ulRcvNxt += 1;
    }
}

/* The request kinds: where the rules send them on port 80 (the last four only in the HTTP mode). */
enum ReqKind : uint8_t {
    kReqA,
    kReqB,
    kReqPost,
    kReqPlain,
    kReqHead,       /* HEAD /a/ */
    kReqExpect,     /* POST with Expect: 100-continue, its body sent after the interim answer */
    kReqChunked,    /* POST with a chunked body */
    kReqManyHeaders /* GET /b/ with more header lines than a request may have: refused, never routed */
};

/* The header lines of a kReqManyHeaders request (the parser holds 200). */
constexpr uint32_t kManyHeaderLines = 210;

struct Request {
    ReqKind kind;
    uint32_t ulStart, ulEnd; /* offsets in the client's stream */
    int32_t iServerConn;     /* the server connection it reached, -1 none */
    bool bPipelined;         /* written while an earlier answer was still due */
    bool bAnswered;
    uint32_t ulAnswerServer;
    Bytes answer;
    bool bAnswerSeen; /* all of its answer reached the client */
    /* The HTTP mode: the body's kind, when it is written, the answer's framing, size and writes. */
    uint8_t ucBody, ucWhen, ucFraming, ucAnswerSize, ucWrites;
    uint32_t ulHeadEnd;     /* where its head ends in the client's stream */
    bool bBodyWritten;      /* (a body after 100 Continue waits for it) */
    bool bFinalQueued;      /* its server queued the final answer */
    size_t ulInterim;       /* the length of its 100 Continue at the answer's start */
    Bytes body;
    /* Another method than its kind's, its head's line ends bare LFs, where its empty lines before it begin. */
    bool bOtherMethod, bBareLf, bSmallChunks;
    bool bLongBody; /* the long body has kLongBody bytes, an upload longer than a flight (an F-RTO client's) */
    uint32_t ulLead;
    size_t ulAnswerHead; /* where the final answer's head ends in answer */
    bool bAtClosed;      /* it reached a server that had closed behind an earlier answer */
};

struct ClientModel {
    Endpoint ep;
    uint32_t ulIndex, ulPortIndex, ulRequests, ulClose, ulWritten, ulMssIndex;
    bool bPipelined, bExecSentRst;
    bool bAckFirst; /* the HTTP mode: its TCP acknowledges data before the application writes */
    /* The HTTP mode: its heads end lines with bare LFs; the empty lines before each request after the first. */
    bool bBareLf;
    uint8_t ucEmptyLines;
    /*
     * The request whose answer ends with its server's close (-1 none), on which
     * server connection, and whether the client learnt of the close (the
     * answer's head said so, or the FIN came): it writes nothing new after.
     */
    int32_t iCloseReq, iCloseConn;
    bool bSawClose;
    uint8_t aucKinds[kModelMaxRequests], aucAnswerSizes[kModelMaxRequests];
    Request areq[kModelMaxRequests];
    /* Which bytes of its stream reached the executor. */
    std::vector<bool> reached;
    /*
     * Which of them reached it past a gap (some byte before them had not),
     * and whether its FIN did; ulInOrder: how many bytes from the start
     * reached it without a gap.
     */
    std::vector<bool> pastGap;
    uint32_t ulInOrder = 0;
    bool bFinReached = false, bFinPastGap = false;
    /* Its round-trip estimator, and a plain peer's: the same samples but those only a proxy's ACKs give. */
    RttEstimator rtt, rttPlain;
    /*
     * kHttpCrowdMagic: the pause before the rest of each request (half
     * seconds, 0 none) and the rest still to write; whether it is silent (it
     * never acknowledges, or holds a zero window) or honest; when its first
     * answer byte came; how many places were taken when the executor reset
     * it; the think time of client 0 and when it may write; where its una
     * stood since when.
     */
    uint32_t ulPause = 0, ulPauseLeft = 0;
    Bytes rest;
    bool bSilent = false, bHonest = false, bAnswerCame = false, bThinks = false;
    uint32_t ulAnswerCameAt = 0, ulPlacesAtReset = 0, ulWriteAt = 0;
    int32_t iThinkFor = -1;
    uint32_t ulLastUna = 0, ulUnaSince = 0;
    /* The bytes its servers' connections have taken of its stream, when its una last stood still. */
    uint64_t ullServersHad = 0;
};

/* A server's write: bytes it hands its TCP a number of half seconds after its previous write, and its close. */
struct Piece {
    Bytes bytes;
    uint32_t ulDelay;
    bool bFin;
};

struct ServerModel {
    Endpoint ep;
    uint32_t ulServer; /* index in kServers */
    /*
     * Where in which client's stream its first byte lies: a request's start,
     * narrowed down as its bytes come (the request's name is in its first
     * bytes). bKnown once one place is left.
     */
    std::vector<std::pair<uint32_t, uint32_t>> places;
    bool bKnown;
    uint32_t ulClient, ulStart;
    /* The HTTP mode: the writes not yet handed to its TCP, oldest first. */
    std::vector<Piece> pending;
    /* The HTTP mode: it answered a request with its close and reads no request behind it. */
    bool bClosing = false;
    /* One past the highest number of its segments that reached the executor (a FIN past it comes past a gap). */
    bool bDelivered = false;
    uint32_t ulDeliveredEnd = 0;
};

Bytes RequestText(uint32_t ulClient, uint32_t k, ReqKind kind)
{
    char sz[160];
    switch (kind) {
    case kReqA: std::snprintf(sz, sizeof(sz), "GET /a/c%ur%u HTTP/1.1\r\nHost: h\r\n\r\n", ulClient, k); break;
    case kReqB:
        std::snprintf(sz, sizeof(sz), "GET /b/c%ur%u HTTP/1.1\r\nHost: h\r\nCookie: srv=two\r\n\r\n", ulClient, k);
        break;
    case kReqPost:
        std::snprintf(sz, sizeof(sz), "POST /p/c%ur%u HTTP/1.1\r\nHost: h\r\nContent-Length: 12\r\n\r\nbody of c%ur%u",
                      ulClient, k, ulClient, k);
        break;
    case kReqPlain: std::snprintf(sz, sizeof(sz), "GET /c%ur%u HTTP/1.1\r\nHost: h\r\n\r\n", ulClient, k); break;
    default: sz[0] = '\0'; break; /* the HTTP mode's own kinds: HttpRequestText */
    }
    return Text(sz);
}

const char* const kReqNames[] = {"GET /a/",
                                 "GET /b/ (cookie srv=two)",
                                 "POST",
                                 "GET /",
                                 "HEAD /a/",
                                 "POST with Expect: 100-continue",
                                 "POST with a chunked body",
                                 "GET /b/ with 210 header lines"};

/* A request's kind as the oracle names it, with its other method, bare LFs or empty lines before it. */
std::string ReqName(const Request& q)
{
    std::string name = kReqNames[q.kind];
    if (q.bOtherMethod)
        name += std::string(" as ") +
                kOtherMethods[q.kind == kReqA || q.kind == kReqB || q.kind == kReqPlain ? q.ucBody & 3 : 0];
    if (q.bBareLf) name += ", bare LFs";
    if (q.ulLead != q.ulStart) name += ", behind empty lines";
    return name;
}

/*
 * Whether the rules let the server (index in kServers) answer the request;
 * bOtherMethod: a body of another method than POST, which the rule on POST
 * does not take (nor the URI rules, on /p/): any server of the port.
 */
bool ServerAllowed(uint32_t ulPortIndex, ReqKind kind, uint32_t ulServer, bool bOtherMethod = false)
{
    const uint8_t ucLast = kServers[ulServer].ucLast;
    if (kServers[ulServer].ulPortIndex != ulPortIndex) return false;
    if (ulPortIndex != 0) return true;
    if (bOtherMethod && (kind == kReqPost || kind == kReqExpect || kind == kReqChunked)) return true;
    switch (kind) {
    case kReqA:
    case kReqHead: return ucLast == 21 || ucLast == 23;
    case kReqB: return ucLast == 22 || ucLast == 23;
    case kReqPost:
    case kReqExpect:
    case kReqChunked: return ucLast == 21 || ucLast == 22;
    case kReqPlain: return true;
    case kReqManyHeaders: return false;
    }
    return false;
}

/* A server's answer: an HTTP head and a body that names the server, the client and the request. */
Bytes AnswerText(uint32_t ulServer, uint32_t ulClient, uint32_t k, uint8_t ucSize)
{
    static const uint32_t s_aulBody[] = {20, 500, 1400, 3000};
    const uint32_t ulBody = s_aulBody[ucSize & 3];
    char sz[80];
    std::snprintf(sz, sizeof(sz), "HTTP/1.1 200 OK\r\nContent-Length: %u\r\n\r\n", ulBody);
    Bytes b = Text(sz);
    std::snprintf(sz, sizeof(sz), "s%u c%u r%u\n", kServers[ulServer].ucLast, ulClient, k);
    Bytes name = Text(sz);
    for (uint32_t i = 0; i < ulBody; i++)
        b.push_back(i < name.size() ? name[i]
                                    : static_cast<uint8_t>('a' + (i * 7 + ulServer * 5 + ulClient * 3 + k) % 26));
    return b;
}

/* ------------------------------------------- HTTP mode: requests and answers */

/* A request body of the HTTP mode: text, one that reads as a whole request, a strict prefix of a method, 1,500 bytes. */
Bytes BodyText(uint32_t ulClient, uint32_t k, uint8_t ucBody, uint32_t ulLong)
{
    char sz[96];
    switch (ucBody & 3) {
    case 0: std::snprintf(sz, sizeof(sz), "body of c%ur%u", ulClient, k); return Text(sz);
    case 1:
        /* /a/ or /b/ by turns, so that one of them belongs to another server than the POST's. */
        std::snprintf(sz, sizeof(sz), "GET /%c/x HTTP/1.1\r\nHost: h\r\nCookie: srv=two\r\nX-Body: c%ur%u\r\n\r\n",
                      (ulClient + k) % 2 == 0 ? 'a' : 'b', ulClient, k);
        return Text(sz);
    case 2: return Text("PO");
    default: {
        std::snprintf(sz, sizeof(sz), "long body of c%ur%u\n", ulClient, k);
        Bytes b = Text(sz);
        while (b.size() < ulLong) b.push_back(static_cast<uint8_t>('A' + (b.size() * 11 + k * 3 + ulClient) % 26));
        return b;
    }
    }
}

/* The head and body of request k of a client in the HTTP mode, before its method and line ends change. */
void HttpRequestTextCrLf(uint32_t ulClient, uint32_t k, const Request& q, Bytes& head, Bytes& body)
{
    char sz[200];
    body.clear();
    const bool bPost = q.kind == kReqPost || q.kind == kReqExpect || q.kind == kReqChunked;
    const Bytes raw = bPost ? BodyText(ulClient, k, q.ucBody, q.bLongBody ? kLongBody : 1500) : Bytes{};
    switch (q.kind) {
    case kReqA:
    case kReqB:
    case kReqPlain: head = RequestText(ulClient, k, q.kind); return;
    case kReqHead: std::snprintf(sz, sizeof(sz), "HEAD /a/c%ur%u HTTP/1.1\r\nHost: h\r\n\r\n", ulClient, k); break;
    case kReqPost:
        std::snprintf(sz, sizeof(sz), "POST /p/c%ur%u HTTP/1.1\r\nHost: h\r\nContent-Length: %zu\r\n\r\n", ulClient,
                      k, raw.size());
        body = raw;
        break;
    case kReqExpect:
        std::snprintf(sz, sizeof(sz),
                      "POST /p/c%ur%u HTTP/1.1\r\nHost: h\r\nContent-Length: %zu\r\nExpect: 100-continue\r\n\r\n",
                      ulClient, k, raw.size());
        body = raw;
        break;
    case kReqChunked: {
        std::snprintf(sz, sizeof(sz), "POST /p/c%ur%u HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
                      ulClient, k);
        /* Chunks of up to 300 bytes (one before the extras), so that a lost segment may take a size line. */
        for (size_t ulAt = 0; ulAt < raw.size();) {
            const size_t ulLen = std::min<size_t>(q.bSmallChunks ? 300 : raw.size(), raw.size() - ulAt);
            char szLen[16];
            std::snprintf(szLen, sizeof(szLen), "%zx\r\n", ulLen);
            const Bytes line = Text(szLen);
            body.insert(body.end(), line.begin(), line.end());
            const auto itFrom = raw.begin() + static_cast<long>(ulAt);
            body.insert(body.end(), itFrom, itFrom + static_cast<long>(ulLen));
            body.push_back('\r');
            body.push_back('\n');
            ulAt += ulLen;
        }
        const Bytes tail = Text("0\r\n\r\n");
        body.insert(body.end(), tail.begin(), tail.end());
        break;
    }
    case kReqManyHeaders: {
        std::snprintf(sz, sizeof(sz), "GET /b/c%ur%u HTTP/1.1\r\nHost: h\r\n", ulClient, k);
        head = Text(sz);
        for (uint32_t i = 0; i < kManyHeaderLines; i++) {
            std::snprintf(sz, sizeof(sz), "X-%u: v\r\n", i);
            const Bytes line = Text(sz);
            head.insert(head.end(), line.begin(), line.end());
        }
        const Bytes tail = Text("Cookie: srv=two\r\n\r\n");
        head.insert(head.end(), tail.begin(), tail.end());
        return;
    }
    }
    head = Text(sz);
}

/*
 * The head and body of request k of a client in the HTTP mode: another
 * method in place of GET or POST where the request asks for one (HEAD and
 * the request refused for its header lines keep theirs), and bare LFs
 * ending the head's lines where its client writes so.
 */
void HttpRequestText(uint32_t ulClient, uint32_t k, const Request& q, Bytes& head, Bytes& body)
{
    HttpRequestTextCrLf(ulClient, k, q, head, body);
    if (q.bOtherMethod) {
        const bool bGet = q.kind == kReqA || q.kind == kReqB || q.kind == kReqPlain;
        const Bytes method = Text(kOtherMethods[bGet ? q.ucBody & 3 : 0]);
        const auto itSpace = std::find(head.begin(), head.end(), static_cast<uint8_t>(' '));
        head.erase(head.begin(), itSpace);
        head.insert(head.begin(), method.begin(), method.end());
    }
    if (q.bBareLf) {
        Bytes lf;
        for (size_t i = 0; i < head.size(); i++)
            if (!(head[i] == '\r' && i + 1 < head.size() && head[i + 1] == '\n')) lf.push_back(head[i]);
        head = std::move(lf);
    }
}

Framing FramingOf(const Request& q)
{
    if (q.kind == kReqHead) return kFrHead;
    switch (q.ucFraming & 7) {
    case 1: return kFrChunked;
    case 2: return kFrClose;
    case 3: return kFr204;
    case 4: return kFr304;
    case 5: return kFrConnectionClose;
    case 6: return kFrHttp10;
    case 7: return kFrLengthThenFin;
    default: return kFrLength;
    }
}

/* The final answer of the HTTP mode and where its head ends; the body names the server, the client and the request. */
Bytes FinalAnswer(uint32_t ulServer, uint32_t ulClient, uint32_t k, const Request& q, size_t& ulHead)
{
    static const uint32_t s_aulBody[] = {20, 500, 1400, 3000};
    const uint32_t ulBody = s_aulBody[q.ucAnswerSize & 3];
    char szName[40];
    std::snprintf(szName, sizeof(szName), "s%u c%u r%u\n", kServers[ulServer].ucLast, ulClient, k);
    Bytes body = Text(szName);
    while (body.size() < ulBody)
        body.push_back(static_cast<uint8_t>('a' + (body.size() * 7 + ulServer * 5 + ulClient * 3 + k) % 26));
    body.resize(ulBody);
    char sz[160];
    std::string name(szName, std::strlen(szName) - 1);
    Bytes b;
    switch (FramingOf(q)) {
    case kFrLength:
    case kFrLengthThenFin:
    case kFrConnectionClose:
    case kFrHttp10:
        std::snprintf(sz, sizeof(sz), "%s 200 OK\r\nContent-Length: %u\r\n%s\r\n",
                      FramingOf(q) == kFrHttp10 ? "HTTP/1.0" : "HTTP/1.1", ulBody,
                      FramingOf(q) == kFrConnectionClose ? "Connection: close\r\n" : "");
        b = Text(sz);
        ulHead = b.size();
        b.insert(b.end(), body.begin(), body.end());
        break;
    case kFrChunked: {
        b = Text("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        ulHead = b.size();
        const size_t ulHalf = body.size() / 2;
        std::snprintf(sz, sizeof(sz), "%zx\r\n", ulHalf);
        Bytes chunk = Text(sz);
        chunk.insert(chunk.end(), body.begin(), body.begin() + static_cast<long>(ulHalf));
        std::snprintf(sz, sizeof(sz), "\r\n%zx\r\n", body.size() - ulHalf);
        const Bytes mid = Text(sz);
        chunk.insert(chunk.end(), mid.begin(), mid.end());
        chunk.insert(chunk.end(), body.begin() + static_cast<long>(ulHalf), body.end());
        const Bytes tail = Text("\r\n0\r\n\r\n");
        chunk.insert(chunk.end(), tail.begin(), tail.end());
        b.insert(b.end(), chunk.begin(), chunk.end());
        break;
    }
    case kFrClose:
        b = Text("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
        ulHead = b.size();
        b.insert(b.end(), body.begin(), body.end());
        break;
    case kFr204:
        b = Text(("HTTP/1.1 204 No Content\r\nX-Name: " + name + "\r\n\r\n").c_str());
        ulHead = b.size();
        break;
    case kFr304:
        /* The length names the representation, not a body: none follows. */
        std::snprintf(sz, sizeof(sz), "HTTP/1.1 304 Not Modified\r\nContent-Length: %u\r\nX-Name: %s\r\n\r\n", ulBody,
                      name.c_str());
        b = Text(sz);
        ulHead = b.size();
        break;
    case kFrHead:
        if ((q.ucFraming & 7) == 1)
            std::snprintf(sz, sizeof(sz), "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Name: %s\r\n\r\n",
                          name.c_str());
        else
            std::snprintf(sz, sizeof(sz), "HTTP/1.1 200 OK\r\nContent-Length: %u\r\nX-Name: %s\r\n\r\n", ulBody,
                          name.c_str());
        b = Text(sz);
        ulHead = b.size();
        break;
    case kFramings: break;
    }
    return b;
}

/* The interim answer to a request with Expect: 100-continue. */
const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

/*
 * The final answer cut into the server's writes, half a second apart: all at
 * once; the head, then the body; the head and half the body, then the rest;
 * five bytes, then up to half the body, then the rest. A close-delimited
 * answer ends with the server's close.
 */
std::vector<Piece> AnswerPieces(const Bytes& answer, size_t ulFrom, size_t ulHead, uint8_t ucWrites, bool bClose)
{
    const size_t ulTotal = answer.size() - ulFrom;
    const size_t ulHalf = ulHead + (ulTotal - ulHead) / 2;
    std::vector<size_t> cuts;
    switch (ucWrites & 3) {
    case 1: cuts = {ulHead}; break;
    case 2: cuts = {ulHalf}; break;
    case 3: cuts = {std::min<size_t>(5, ulTotal), ulHalf}; break;
    default: break;
    }
    cuts.push_back(ulTotal);
    std::vector<Piece> v;
    size_t ulAt = 0;
    for (size_t ulCut : cuts) {
        if (ulCut <= ulAt) continue;
        const auto itFrom = answer.begin() + static_cast<long>(ulFrom + ulAt);
        v.push_back(Piece{Bytes(itFrom, itFrom + static_cast<long>(ulCut - ulAt)), v.empty() ? 0u : 1u, false});
        ulAt = ulCut;
    }
    if (bClose) {
        if (v.empty()) v.push_back(Piece{{}, 0, false});
        v.back().bFin = true;
    }
    return v;
}

/* The segments that left the module since the last call, whole (fragments are not expected here). */
std::vector<Wire> CollectWires()
{
    std::vector<Wire> v;
    ForEachSentTcp([&v](const Bytes& b, size_t ihl, size_t tot, const TcpView& t, bool bWhole) {
        if (!bWhole) OracleFail("a segment left the module in fragments");
        Wire w{t.src, t.dst, t.sp, t.dp, t.seq, t.ack, t.flags, static_cast<uint16_t>(Get16(b, ihl + 14)), {}, 0};
        if (tot > ihl + t.thl) w.data.assign(b.begin() + static_cast<long>(ihl + t.thl), b.begin() + static_cast<long>(tot));
        v.push_back(std::move(w));
    });
    return v;
}

class ModelRun {
public:
    ModelRun(Reader& r, bool bHttp, bool bExtras, bool bPeers = false, bool bCrowd = false)
        : m_r(r), m_bHttp(bHttp), m_bExtras(bHttp && bExtras), m_bPeers(bHttp && bPeers), m_bCrowd(bHttp && bCrowd)
    {
        g_ulModelClock = 0;
        static const uint32_t s_aulIsns[] = {1000, 0xFFFFFE00u};
        static const uint32_t s_aulMss[] = {536, 100, 10, 3};
        static const uint32_t s_aulWindows[] = {kModelWindow, 600, 200, kModelWindow};
        const uint8_t ucConfig = r.U8();
        m_ulClients = (ucConfig & 1) != 0 ? 2 : 1;
        if (m_bHttp) {
            m_ucStates = static_cast<uint8_t>((ucConfig >> 1) & 3);
            if (m_ucStates == 3) m_ucStates = 0;
            m_ulServerWindow = s_aulWindows[(ucConfig >> 3) & 3];
        }
        uint32_t ulMany = 0;
        if (m_bPeers) {
            const uint8_t ucPeers = r.U8();
            static const uint32_t s_aulPeerWindows[] = {0, 100, 600, 100};
            if ((ucPeers & 3) != 0) m_ulServerWindow = s_aulPeerWindows[ucPeers & 3];
            m_bSlowReader = (ucPeers & 3) >= 2;
            m_ucTimeWait = static_cast<uint8_t>((ucPeers >> 2) & 3);
            m_bFinPastGap = (ucPeers & 0x10) != 0;
            ulMany = kManyClients[ucPeers >> 5];
        }
        uint8_t ucCrowd = 0;
        if (m_bCrowd) {
            ucCrowd = r.U8();
            if ((ucCrowd >> 5) != 0) ulMany = kCrowdClients[ucCrowd >> 5];
        }
        m_aclient.resize(kModelClients);
        for (uint32_t i = 0; i < m_ulClients; i++) {
            if (m_bHttp) {
                ReadHttpClient(r, m_aclient[i], m_bExtras, m_bCrowd);
            } else {
                ReadClient(r, m_aclient[i]);
            }
        }
        const uint32_t ulConfigured = m_ulClients;
        if (ulMany > 0) {
            m_aclient.resize(ulMany);
            /* Each writes its requests in segments of 536 bytes: small ones would make the run's cost grow past bound. */
            for (uint32_t i = 0; i < m_ulClients && !m_bCrowd; i++) m_aclient[i].ulMssIndex = 0;
            for (uint32_t i = m_ulClients; i < ulMany; i++) {
                m_aclient[i] = m_aclient[i % m_ulClients];
                if (m_bCrowd) m_aclient[i].ulMssIndex = 0;
            }
            m_ulClients = ulMany;
        }
        m_ulConfigured = ulConfigured;
        if (m_bCrowd) SetCrowd(ucCrowd, ulConfigured);
        for (uint32_t i = 0; i < m_ulClients; i++) {
            ClientModel& c = m_aclient[i];
            c.ulIndex = i;
            Endpoint& e = c.ep;
            e.ulAddr = Ip(203, 0, 113, static_cast<uint8_t>(ulMany > 0 ? 10 : 10 + i));
            e.ulPeer = kCluster;
            e.usPort = static_cast<uint16_t>(41000 + i);
            e.usPeerPort = kPorts[c.ulPortIndex].usPort;
            e.bActive = true;
            e.bTimed = true;
            e.ulMss = s_aulMss[c.ulMssIndex];
            /* Each connection of a many-connections run has numbers of its own. */
            e.ulIss = s_aulIsns[i % 2] + (i / 2) * 0x00100000u;
            e.ulUna = e.ulNxt = e.ulIss;
        }
    }

    ~ModelRun() { GiveStatesBack(); }

    /* kHttpCrowdMagic's byte (layout above it): the pace, the readers, client 0's think time. */
    void SetCrowd(uint8_t ucCrowd, uint32_t ulConfigured)
    {
        const uint8_t ucPace = ucCrowd & 3, ucReaders = (ucCrowd >> 2) & 3;
        m_bThink = (ucCrowd & 0x10) != 0;
        for (uint32_t i = 0; i < m_ulClients; i++) {
            ClientModel& c = m_aclient[i];
            const bool bCrowd = i >= ulConfigured;
            c.ulPause = ucPace == 3 && bCrowd ? kTricklePause : kCrowdPaces[ucPace];
            if (m_bThink && !bCrowd) c.ulPause = 0;
            const bool bFourth = bCrowd && i % 4 == 3;
            c.ep.bNoAck = (ucReaders == 1 && bFourth) || (ucReaders == 3 && i == 0);
            if (ucReaders == 2 && bFourth) {
                c.ep.bSlowReader = true;
                c.ep.ulBuffer = 200;
            }
            c.bSilent = c.ep.bNoAck || c.ep.bSlowReader;
            c.bHonest = !c.bSilent && c.ulPause <= 2;
            c.bThinks = m_bThink && i == 0;
        }
        g_model.ullCrowdInputs++;
        if (ucPace != 0) g_model.ullCrowdPaced++;
        if (ucPace == 3) g_model.ullCrowdTrickle++;
        if (ucReaders != 0) g_model.ullCrowdSilentRuns++;
    }

    /* The client's three bytes of the byte-stream mode. */
    static void ReadClient(Reader& r, ClientModel& c)
    {
        const uint8_t a = r.U8(), b = r.U8(), s = r.U8();
        c.ulPortIndex = a & 1;
        c.ulRequests = 1 + ((a >> 1) & 3);
        c.bPipelined = (a & 8) != 0;
        c.ulClose = (a >> 4) & 3;
        for (uint32_t k = 0; k < kModelMaxRequests; k++) {
            c.aucKinds[k] = static_cast<uint8_t>((b >> (2 * k)) & 3);
            c.aucAnswerSizes[k] = static_cast<uint8_t>((s >> (2 * k)) & 3);
            c.areq[k] = Request{};
            c.areq[k].kind = static_cast<ReqKind>(c.aucKinds[k]);
            c.areq[k].iServerConn = -1;
            c.areq[k].bBodyWritten = true;
        }
        c.ulMssIndex = a >> 6;
        c.iCloseReq = c.iCloseConn = -1;
    }

    /*
     * The client's bytes of the HTTP mode (layout above kHttpMagic). A
     * request to be refused is its client's last: a client sends nothing
     * behind it. Without bExtras the bits that ask for closing servers,
     * other methods, bare LFs and empty lines read as under kHttpMagic.
     */
    static void ReadHttpClient(Reader& r, ClientModel& c, bool bExtras, bool bCrowd)
    {
        const uint8_t a = r.U8(), b = r.U8();
        c.ulPortIndex = a & 1;
        c.ulRequests = 1 + ((a >> 1) & 3);
        c.bPipelined = false;
        c.ulClose = (a >> 4) & 3;
        c.ulMssIndex = a >> 6;
        c.ep.bMergeRetransmit = (b & 1) != 0;
        c.ep.bFinAlone = (b & 2) != 0;
        c.bAckFirst = (b & 4) != 0;
        c.bBareLf = bExtras && (b & 8) != 0;
        c.ucEmptyLines = static_cast<uint8_t>(bExtras ? (b >> 4) & 3 : 0);
        c.ep.bFrto = bCrowd && (b & 0x40) != 0;
        c.iCloseReq = c.iCloseConn = -1;
        c.bSawClose = false;
        const uint32_t ulWanted = c.ulRequests;
        for (uint32_t k = 0; k < kModelMaxRequests; k++) {
            Request& q = c.areq[k];
            q = Request{};
            q.iServerConn = -1;
            if (k >= ulWanted) continue;
            const uint8_t ucReq = r.U8(), ucAns = r.U8();
            q.kind = static_cast<ReqKind>(ucReq & 7);
            if (q.kind == kReqManyHeaders && c.ulPortIndex != 0) q.kind = kReqB;
            q.ucBody = (ucReq >> 3) & 3;
            q.ucWhen = (ucReq >> 5) & 3;
            q.ucFraming = ucAns & 7;
            if (!bExtras && q.ucFraming >= 5) q.ucFraming = 0;
            q.ucAnswerSize = (ucAns >> 3) & 3;
            q.ucWrites = (ucAns >> 5) & 3;
            q.bOtherMethod = bExtras && (ucReq & 0x80) != 0 && q.kind != kReqHead && q.kind != kReqManyHeaders;
            q.bBareLf = c.bBareLf;
            q.bSmallChunks = bExtras;
            q.bLongBody = c.ep.bFrto;
            c.aucKinds[k] = q.kind;
            c.aucAnswerSizes[k] = q.ucAnswerSize;
            if (k < c.ulRequests && (q.kind == kReqManyHeaders || (!bExtras && FramingOf(q) == kFrClose)))
                c.ulRequests = k + 1;
        }
    }

    /* The whole run; the oracle's failures come out as OracleFailure. */
    void Run()
    {
        if (m_bPeers) StartPeers();
        if (m_bHttp) {
            g_model.ullHttpInputs++;
            if (m_ulServerWindow < kModelWindow) g_model.ullSmallWindowRuns++;
            if (m_ucStates == 1) g_model.ullStatesOnce++;
            if (m_ucStates == 2) g_model.ullStatesEveryTick++;
            if (m_ucStates != 0) TakeStates();
        }
        for (uint32_t i = 0; i < (m_bThink ? m_ulConfigured : m_ulClients); i++)
            EndpointOutput(m_aclient[i].ep, false, m_aq[kClientToExec]);
        uint32_t ulEvent = 0;
        while (m_r.More()) {
            Event(m_r.U8());
            CheckAfterStep(++ulEvent);
        }
        Trace("heal");
        m_bHealing = true;
        m_ulHealStart = m_ulClock;
        /* The load that used the states up passes with the loss: what was never acknowledged goes now. */
        GiveStatesBack();
        m_ucStates = 0;
        for (uint32_t t = 0; t < kHealHalfSeconds && !Settled(); t++) {
            DeliverAll();
            if (Settled()) break;
            HalfSecond();
            CheckAfterStep(++ulEvent);
        }
        DeliverAll();
        Judge();
    }

    bool Lost(uint32_t leg) const { return m_abLost[leg]; }
    bool Complete() const { return m_bComplete; }

private:
    void Event(uint8_t b)
    {
        const uint8_t ucAction = b & 7;
        const uint32_t leg = (b >> 3) & 3;
        const uint8_t x = b >> 5;
        std::vector<Wire>& q = m_aq[leg];
        switch (ucAction) {
        case 2:
            /* The HTTP mode: a late copy of the client's SYN enters its leg (x places behind the head). */
            if (m_bHttp) {
                ClientModel& c = m_aclient[leg & 1 ? m_ulClients - 1 : 0];
                /* Only of a SYN it sent (a crowd that opens later has sent none yet). */
                if (c.ep.ulNxt == c.ep.ulIss) break;
                std::vector<Wire>& qc = m_aq[kClientToExec];
                Trace("a copy of client %u's SYN", c.ulIndex);
                Wire w = MakeWire(c.ep, c.ep.ulIss, SYN);
                w.ucMark = kMarkSynCopy;
                qc.insert(qc.begin() + static_cast<long>(std::min<size_t>(x, qc.size())), std::move(w));
                g_model.ullSynCopies++;
                break;
            }
            [[fallthrough]];
        case 0:
        case 1:
            if (!q.empty()) DeliverHead(leg);
            break;
        case 3:
            if (q.empty()) break;
            Trace("lose on %s: %s", kLegNames[leg], WireText(q.front()).c_str());
            q.erase(q.begin());
            g_model.ullLost[leg]++;
            m_abLost[leg] = true;
            break;
        case 4:
            if (q.empty()) break;
            Trace("duplicate on %s", kLegNames[leg]);
            g_model.ullDuplicated[leg]++;
            q.insert(q.begin(), q.front());
            DeliverHead(leg);
            break;
        case 5: {
            if (q.size() < 2) break;
            const size_t ulTo = std::min<size_t>(1u + x, q.size() - 1);
            Trace("reorder on %s: first segment behind %zu", kLegNames[leg], ulTo);
            g_model.ullReordered[leg]++;
            m_abReordered[leg] = true;
            Wire w = q.front();
            q.erase(q.begin());
            q.insert(q.begin() + static_cast<long>(ulTo), std::move(w));
            break;
        }
        case 6:
            if (x == 7) {
                ClientModel& c = m_aclient[leg & 1 ? m_ulClients - 1 : 0];
                Trace("client %u aborts", c.ulIndex);
                EndpointAbort(c.ep, m_aq[kClientToExec]);
            } else if (m_ulLossyTime < kLossyHalfSeconds) {
                m_ulLossyTime++;
                HalfSecond();
            }
            break;
        case 7:
            for (size_t n = q.size(); n > 0 && !q.empty(); n--) DeliverHead(leg);
            break;
        }
    }

    void DeliverHead(uint32_t leg)
    {
        if (leg == kServerToExec && m_bFinPastGap) FinOvertakes();
        Wire w = m_aq[leg].front();
        m_aq[leg].erase(m_aq[leg].begin());
        m_aulMaxAge[leg] = std::max(m_aulMaxAge[leg], w.ulAge);
        if (++m_ulDeliveries > kStormDeliveries * std::max<uint32_t>(1, m_ulClients / 2))
            OracleFail("a storm of segments that does not end");
        Trace("deliver on %s: %s", kLegNames[leg], WireText(w).c_str());
        if (m_bPeers) NotePeerDelivery(leg, w);
        if (w.ucMark == kMarkSynCopy) g_model.ullSynCopiesDelivered++;
        if (leg == kServerToExec && (w.ucFlags & (SYN | ACK)) == (SYN | ACK))
            for (SynWait& sw : m_synWaits)
                if (sw.Is(w.ulDst, w.usDp, w.ulSrc, w.usSp) && !sw.bAnswered) {
                    sw.bAnswered = true;
                    sw.ulAnswered = m_ulClock;
                }
        if (leg == kServerToExec && (w.ucFlags & RST) != 0) m_bServerSentRst = true;
        if (leg == kClientToExec && w.data.empty() && (w.ucFlags & FIN) != 0)
            for (const Wire& o : m_aq[leg])
                if (!o.data.empty() && o.usSp == w.usSp && SeqDiff(o.ulSeq, w.ulSeq) < 0) {
                    g_model.ullFinsAloneReordered++;
                    break;
                }
        if (w.ucMark == kMarkMerged) g_model.ullMergedDelivered++;
        switch (leg) {
        case kClientToExec:
        case kServerToExec: ToExecutor(w); break;
        case kExecToClient: ToClient(w); break;
        case kExecToServer: ToServer(w); break;
        }
    }

    /* Every leg emptied, in order, without loss. */
    void DeliverAll()
    {
        for (bool bAny = true; bAny;) {
            bAny = false;
            for (uint32_t leg = 0; leg < kLegs; leg++)
                if (!m_aq[leg].empty()) {
                    DeliverHead(leg);
                    bAny = true;
                }
        }
    }

    void HalfSecond()
    {
        Trace("time +0.5 s");
        m_ulClock++;
        g_ulModelClock = m_ulClock;
        for (std::vector<Wire>& q : m_aq)
            for (Wire& w : q) w.ulAge++;
        m_ulDeliveries = 0;
        Clocks::HalfSeconds(1);
        /* The pool grows in the slow timer: what it grew by is taken again. */
        if (m_ucStates == 2) TakeStates();
        FromExecutor();
        if (m_bCrowd) CrowdTick();
        TracePlaces();
        for (uint32_t i = 0; i < m_ulClients; i++) EndpointTick(m_aclient[i].ep, m_aq[kClientToExec]);
        CheckRecordsHoldTheirPlaces("after a tick");
        for (ServerModel& s : m_servers) {
            if (s.ep.bSlowReader) ServerReads(s.ep);
            EndpointTick(s.ep, m_aq[kServerToExec]);
            if (s.pending.empty()) continue;
            if (s.pending.front().ulDelay > 0) s.pending.front().ulDelay--;
            ReleaseWrites(s);
            EndpointOutput(s.ep, false, m_aq[kServerToExec]);
        }
    }

    /* The holders of waiting places, oldest first, for the trace. */
    void TracePlaces() const
    {
        if (g_ulTrace == 0) return;
        const ProxyWaiting& pw = g_mod.pexec->proxyWaiting;
        std::string line;
        uint32_t n = 0;
        for (const ConnectionRecord* pcr = pw.pcrOldest; pcr != nullptr && n < 8; pcr = pcr->pcrWaitNewer, n++)
            line += " " + std::to_string(EXC_Ntohs(pcr->usClientPort)) +
                    (pw.ausOlder[pcr->usWaitPlace] == kPlaceOutOfShare ? "(out)" : "") + "[" +
                    EXC_TCPStateName(pcr->ucCurrentTCPState) + " cursor " + std::to_string(pcr->ulSeqToServer) +
                    (pcr->pnpsBufData != nullptr ? " buffered" : "") + "]";
        Trace("waiting places taken %u:%s%s", pw.ulTotal, line.c_str(), pw.ulTotal > n ? " ..." : "");
    }

    /* How many bytes the server connections that may carry client i's requests have received. */
    uint64_t ServersHave(uint32_t ulClient) const
    {
        uint64_t ullHave = 0;
        for (const ServerModel& s : m_servers) {
            const bool bCarries = std::any_of(s.places.begin(), s.places.end(),
                                              [ulClient](const auto& place) { return place.first == ulClient; });
            if ((s.bKnown && s.ulClient == ulClient) || bCarries) ullHave += s.ep.ulRcvNxt - s.ep.ulIrs;
        }
        return ullHave;
    }

    /*
     * kHttpCrowdMagic, every half second: paced clients write the rest of
     * their requests, a thinking client its next one; no place stays out of
     * its address's share while its client has read nothing or acknowledged
     * nothing for kSilentOutOfShare; in the heal phase no client's bytes
     * wait kHealStall unacknowledged while its servers take none of its
     * stream.
     */
    void CrowdTick()
    {
        if (m_bThink && m_ulClock == kCrowdOpensAt)
            for (uint32_t i = m_ulConfigured; i < m_ulClients; i++)
                EndpointOutput(m_aclient[i].ep, false, m_aq[kClientToExec]);
        for (uint32_t i = 0; i < m_ulClients; i++) {
            ClientModel& c = m_aclient[i];
            if (c.ulPauseLeft > 0) c.ulPauseLeft--;
            if (Ended(c)) continue;
            const size_t ulOut = c.ep.out.size();
            HttpClientWrites(c);
            if (c.ep.out.size() != ulOut || c.ep.bFinQueued) EndpointOutput(c.ep, false, m_aq[kClientToExec]);
            /*
             * Bytes that still move toward its server do not stall: the
             * executor acknowledges the bytes it keeps at once, but a FIN
             * behind them waits until a slow server has read them, which a
             * plain peer's bytes wait for as well (its una moving as the
             * server reads, this client's standing at its FIN meanwhile).
             */
            const uint64_t ullServersHave = ServersHave(i);
            if (c.ep.ulUna != c.ulLastUna || !c.ep.Outstanding() || ullServersHave != c.ullServersHad) {
                c.ulLastUna = c.ep.ulUna;
                c.ulUnaSince = m_ulClock;
                c.ullServersHad = ullServersHave;
            } else if (m_bHealing && !c.bSilent && (g_ulJudgeNumbers & kJudgeCrowd) != 0 &&
                       m_ulClock - std::max(c.ulUnaSince, m_ulHealStart) >= kHealStall) {
                OracleFail("client " + std::to_string(i) + "'s bytes from stream offset " +
                           std::to_string(SeqDiff(c.ep.ulUna, c.ep.ulIss + 1)) + " waited " +
                           std::to_string((m_ulClock - std::max(c.ulUnaSince, m_ulHealStart)) / 2) +
                           " s unacknowledged in the heal phase, where nothing is lost (" +
                           std::to_string(g_mod.pexec->proxyWaiting.ulTotal) + " waiting places taken, " +
                           std::to_string(EXC_PWClientCount(&g_mod.pexec->proxyWaiting, kpb::Wire(c.ep.ulAddr))) +
                           " in its address's share)");
            }
        }
        if ((g_ulJudgeNumbers & kJudgeCrowd) == 0) return;
        const ProxyWaiting& pw = g_mod.pexec->proxyWaiting;
        for (const ConnectionRecord* pcr = pw.pcrOldest; pcr != nullptr; pcr = pcr->pcrWaitNewer) {
            if (pw.ausOlder[pcr->usWaitPlace] != kPlaceOutOfShare) continue;
            for (uint32_t i = 0; i < m_ulClients; i++) {
                const ClientModel& c = m_aclient[i];
                if (kpb::Wire(pcr->clientAddr) != c.ep.ulAddr || EXC_Ntohs(pcr->usClientPort) != c.ep.usPort) continue;
                if (c.bSilent && c.bAnswerCame && m_ulClock - c.ulAnswerCameAt >= kSilentOutOfShare)
                    OracleFail("client " + std::to_string(i) + " holds a waiting place out of its address's share " +
                               std::to_string((m_ulClock - c.ulAnswerCameAt) / 2) + " s after its answer began, " +
                               (c.ep.bNoAck ? "acknowledging none of it" : "its window shut"));
            }
        }
    }

    /*
     * The application of a server with a slow reader empties its receive
     * buffer; a window that had shut below a segment opens with an update.
     */
    void ServerReads(Endpoint& e)
    {
        if (!e.bHaveIrs || e.bReset || e.bSentRst || e.ulReadPoint == e.ulRcvNxt) return;
        const bool bWasShut = e.Window() < std::min(e.ulBuffer, e.ulMss);
        e.ulReadPoint = e.ulRcvNxt;
        if (!bWasShut || !e.bSynAcked) return;
        m_aq[kServerToExec].push_back(MakeWire(e, e.ulNxt, ACK));
        g_model.ullWindowUpdates++;
    }

    /* kHttpPeersMagic: what the run asks for, and the half-open bound lifted for many connections. */
    void StartPeers()
    {
        g_model.ullPeersInputs++;
        if (m_ulServerWindow == 100 && !m_bSlowReader) g_model.ullWindow100Runs++;
        if (m_bSlowReader) g_model.ullSlowReaderRuns++;
        if (m_ucTimeWait != 0) g_model.ullTimeWaitRuns++;
        if (m_ulClients <= kModelClients) return;
        g_model.ullManyRuns++;
        g_model.ullManyClients += m_ulClients;
        for (Port* pport : g_mod.apport) pport->ulMaxHalfOpen = 0;
    }

    /* The server whose connection the segment (from a server) is on, or null. */
    ServerModel* ServerOf(const Wire& w)
    {
        for (size_t i = m_servers.size(); i-- > 0;) {
            const Endpoint& e = m_servers[i].ep;
            if (e.ulAddr == w.ulSrc && e.usPort == w.usSp && e.ulPeer == w.ulDst && e.usPeerPort == w.usDp)
                return &m_servers[i];
        }
        return nullptr;
    }

    /*
     * A server's segment with data and its FIN overtakes the one before it
     * on its leg, once per connection: the answer's last bytes and the FIN
     * reach the executor past a gap.
     */
    void FinOvertakes()
    {
        std::vector<Wire>& q = m_aq[kServerToExec];
        if (q.size() < 2 || q[0].data.empty() || (q[0].ucFlags & (FIN | SYN | RST)) != 0) return;
        const Wire& head = q[0];
        const uint64_t ullKey = (static_cast<uint64_t>(head.ulSrc) << 32) | (static_cast<uint32_t>(head.usSp) << 16) |
                                head.usDp;
        if (std::find(m_finOvertaken.begin(), m_finOvertaken.end(), ullKey) != m_finOvertaken.end()) return;
        for (size_t j = 1; j < q.size(); j++) {
            const Wire& o = q[j];
            if (o.ulSrc != head.ulSrc || o.usSp != head.usSp || o.usDp != head.usDp || (o.ucFlags & FIN) == 0 ||
                o.data.empty() || SeqDiff(o.ulSeq, head.ulSeq) <= 0)
                continue;
            Trace("the server's FIN segment overtakes the one before it");
            Wire w = o;
            q.erase(q.begin() + static_cast<long>(j));
            q.insert(q.begin(), std::move(w));
            m_finOvertaken.push_back(ullKey);
            g_model.ullFinOvertakes++;
            return;
        }
    }

    /* The counts of kHttpPeersMagic on a segment about to be delivered. */
    void NotePeerDelivery(uint32_t leg, const Wire& w)
    {
        if (leg == kServerToExec) {
            if (w.usWindow == 0 && (w.ucFlags & RST) == 0) g_model.ullZeroWindows++;
            if ((w.ucFlags & (SYN | ACK)) == (SYN | ACK))
                for (TimeWait& tw : m_timeWaits)
                    if (tw.bWas && !tw.bAlive && !tw.bSynAcked && tw.ulReturn == w.ulDst && tw.usPort == w.usDp &&
                        tw.ulServer == w.ulSrc && tw.usServerPort == w.usSp) {
                        tw.bSynAcked = true;
                        g_model.ullTimeWaitSynAcked++;
                    }
            ServerModel* ps = ServerOf(w);
            if (ps == nullptr) return;
            const uint32_t ulEnd = w.ulSeq + static_cast<uint32_t>(w.data.size()) +
                                   ((w.ucFlags & (SYN | FIN)) != 0 ? 1 : 0);
            if ((w.ucFlags & FIN) != 0 && ps->bDelivered && SeqDiff(w.ulSeq, ps->ulDeliveredEnd) > 0)
                g_model.ullFinsPastGap++;
            if ((w.ucFlags & SYN) != 0 || ps->bDelivered) {
                if (!ps->bDelivered || SeqDiff(ulEnd, ps->ulDeliveredEnd) > 0) ps->ulDeliveredEnd = ulEnd;
                ps->bDelivered = true;
            }
            return;
        }
        if (leg != kClientToExec || !w.data.empty() || w.ucFlags != ACK) return;
        for (uint32_t i = 0; i < m_ulClients; i++) {
            const ClientModel& c = m_aclient[i];
            if (c.ep.ulAddr != w.ulSrc || c.ep.usPort != w.usSp) continue;
            bool bServer = false;
            uint32_t ulHave = 0;
            for (const ServerModel& s : m_servers)
                if (s.bKnown && s.ulClient == i) {
                    bServer = true;
                    ulHave = std::max(ulHave, s.ulStart + static_cast<uint32_t>(s.ep.in.size()));
                }
            if (bServer && ExecutorReceivedAny(static_cast<int32_t>(i), c.ep.ulIss + 1 + ulHave, w.ulSeq))
                g_model.ullPureAcksPastHeld++;
            return;
        }
    }

    /*
     * Every free sending state of the executor's pool, held by the run until
     * it ends: the proxy then meets a load that used them up.
     */
    void TakeStates()
    {
        EXC_LockGuard guard(&peTheZTExecutor->lockConfig);
        PoolElement* pmpe = nullptr;
        uint32_t n = 0;
        while (EXC_iMPAllocateMemoryPoolElement(&peTheZTExecutor->mpProxySends, &pmpe) == EXC_OK) {
            m_taken.push_back(pmpe);
            n++;
        }
        g_model.ullStatesTaken += n;
        if (n > 0) Trace("%u sending states taken", n);
    }

    void GiveStatesBack()
    {
        if (m_taken.empty()) return;
        EXC_LockGuard guard(&peTheZTExecutor->lockConfig);
        for (PoolElement* pmpe : m_taken) EXC_MPFreeMemoryPoolElement(pmpe);
        m_taken.clear();
    }

    /* The server hands its TCP the writes that are due. */
    static void ReleaseWrites(ServerModel& s)
    {
        while (!s.pending.empty() && s.pending.front().ulDelay == 0) {
            Piece& p = s.pending.front();
            s.ep.out.insert(s.ep.out.end(), p.bytes.begin(), p.bytes.end());
            if (p.bFin) s.ep.bFinQueued = true;
            s.pending.erase(s.pending.begin());
        }
    }

    static void QueueWrites(ServerModel& s, std::vector<Piece> pieces)
    {
        for (Piece& p : pieces) s.pending.push_back(std::move(p));
        ReleaseWrites(s);
    }

    /* Whether any byte of the client's numbers from ulFrom to ulTo ever reached the executor. */
    bool ExecutorReceivedAny(int32_t iClient, uint32_t ulFrom, uint32_t ulTo) const
    {
        if (iClient < 0) return true;
        const ClientModel& c = m_aclient[iClient];
        for (uint32_t ul = ulFrom; SeqDiff(ul, ulTo) < 0; ul++) {
            const int32_t iAt = SeqDiff(ul, c.ep.ulIss + 1);
            if (iAt >= 0 && static_cast<size_t>(iAt) < c.reached.size() && c.reached[static_cast<size_t>(iAt)])
                return true;
        }
        return false;
    }

    /* The client a segment toward the executor came from, -1 none. */
    int32_t ClientFrom(const Wire& w) const
    {
        for (uint32_t i = 0; i < m_ulClients; i++)
            if (m_aclient[i].ep.ulAddr == w.ulSrc && m_aclient[i].ep.usPort == w.usSp) return static_cast<int32_t>(i);
        return -1;
    }

    /* Notes the client's bytes that reach the executor; returns those of them that first came past a gap. */
    std::vector<size_t> NoteReached(const Wire& w)
    {
        std::vector<size_t> newPastGap;
        const int32_t iClient = ClientFrom(w);
        if (iClient < 0) return newPastGap;
        ClientModel& c = m_aclient[static_cast<size_t>(iClient)];
        const int32_t iAt = SeqDiff(w.ulSeq, c.ep.ulIss + 1);
        if (iAt < 0) return newPastGap;
        const size_t ulEnd = static_cast<size_t>(iAt) + w.data.size();
        if (c.reached.size() < ulEnd) c.reached.resize(ulEnd, false);
        if (c.pastGap.size() < ulEnd) c.pastGap.resize(ulEnd, false);
        const bool bPastGap = static_cast<uint32_t>(iAt) > c.ulInOrder;
        for (size_t i = static_cast<size_t>(iAt); i < ulEnd; i++)
            if (!c.reached[i]) {
                c.pastGap[i] = bPastGap;
                if (bPastGap) newPastGap.push_back(i);
            }
        std::fill(c.reached.begin() + iAt, c.reached.begin() + static_cast<long>(ulEnd), true);
        while (c.ulInOrder < c.reached.size() && c.reached[c.ulInOrder]) c.ulInOrder++;
        if ((w.ucFlags & FIN) != 0 && !c.bFinReached) {
            c.bFinReached = true;
            c.bFinPastGap = c.ulInOrder < ulEnd;
        }
        return newPastGap;
    }

    /*
     * Client bytes that came past a gap and that the executor passed on at
     * once, whole, within the window their server connection offers: it held
     * nothing and the server takes that one sending, so from there on the
     * executor was a hop of the path. The server acknowledges them as a plain
     * receiver on a path with the same delays and order does: with the gap's
     * bytes in one cumulative ACK if they reach it past the gap, on their own
     * if the server's leg reordered them behind the gap's bytes, a sample a
     * plain pair gives alike. They leave the bytes the plain bound passes
     * over. Bytes the executor held, or passed past the server's window (the
     * server drops them, and an ACK of the executor's own later sending of
     * them would be a sample of the whole wait), stay there.
     */
    void PassedAtOnce(const Wire& w, const std::vector<size_t>& newPastGap, size_t ulQueuedBefore)
    {
        const int32_t iClient = ClientFrom(w);
        if (iClient < 0 || newPastGap.empty()) return;
        const std::vector<Wire>& q = m_aq[kExecToServer];
        for (size_t k = ulQueuedBefore; k < q.size(); k++) {
            const Wire& o = q[k];
            if (o.data != w.data) continue;
            const int32_t iServer = FindServer(o);
            if (iServer < 0) continue;
            const Endpoint& e = m_servers[static_cast<size_t>(iServer)].ep;
            if (!e.bHaveIrs || SeqDiff(o.ulSeq + static_cast<uint32_t>(o.data.size()), e.RightEdge()) > 0) continue;
            for (size_t i : newPastGap) m_aclient[static_cast<size_t>(iClient)].pastGap[i] = false;
            return;
        }
    }

    void ToExecutor(const Wire& w)
    {
        std::vector<size_t> newPastGap;
        if (w.ulDst == kCluster && (!w.data.empty() || (w.ucFlags & FIN) != 0)) newPastGap = NoteReached(w);
        const size_t ulQueuedBefore = m_aq[kExecToServer].size();
        if (IsReturnAddress(w.ulDst) && (w.ucFlags & ACK) != 0)
            if (OwnTrack* pt = TrackToward(w)) {
                if (pt->peerAcks.size() >= 8) pt->peerAcks.erase(pt->peerAcks.begin());
                pt->peerAcks.push_back(w.ulAck);
            }
        IpFields ip;
        ip.src = w.ulSrc;
        ip.dst = w.ulDst;
        ip.id = m_usIpId++;
        TcpFields t;
        t.sp = w.usSp;
        t.dp = w.usDp;
        t.seq = w.ulSeq;
        t.ack = w.ulAck;
        t.flags = w.ucFlags;
        t.window = w.usWindow;
        kl_mem_inject_ip("eth0", TcpPacket(ip, t, w.data));
        FromExecutor();
        PassedAtOnce(w, newPastGap, ulQueuedBefore);
    }

    void FromExecutor()
    {
        PrintModuleLog();
        for (Wire& w : CollectWires()) {
            JudgeOwnNumbers(w);
            if (w.ulSrc == kCluster) {
                if ((w.ucFlags & RST) != 0)
                    for (uint32_t i = 0; i < m_ulClients; i++)
                        if (Matches(m_aclient[i].ep, w) && !m_aclient[i].bExecSentRst) {
                            m_aclient[i].bExecSentRst = true;
                            m_aclient[i].ulPlacesAtReset = g_mod.pexec->proxyWaiting.ulTotal;
                        }
                m_aq[kExecToClient].push_back(std::move(w));
            } else if (IsReturnAddress(w.ulSrc)) {
                if ((w.ucFlags & (SYN | ACK)) == SYN) NoteSyn(w);
                m_aq[kExecToServer].push_back(std::move(w));
            }
        }
    }

    /*
     * What the executor sent on one connection, one way: toward a server, the
     * number its SYN began with and one past the highest number it sent there;
     * toward either side, the right edge (ack + window) it advertised, which
     * must never move left (RFC 9293 3.8.6.2.2: the peer may already have sent
     * up to it). Resets carry no window.
     */
    struct OwnTrack {
        uint32_t ulSrc, ulDst;
        uint16_t usSp, usDp;
        bool bSent;
        uint32_t ulIss, ulHi;
        bool bEdge;
        uint32_t ulEdge, ulAck;
        std::vector<uint32_t> peerAcks; /* the server's acknowledgement numbers: a reset may take one */
        bool Is(const Wire& w) const { return ulSrc == w.ulSrc && usSp == w.usSp && ulDst == w.ulDst && usDp == w.usDp; }
    };

    OwnTrack& TrackOf(const Wire& w)
    {
        for (OwnTrack& t : m_tracks)
            if (t.Is(w)) return t;
        m_tracks.push_back(OwnTrack{w.ulSrc, w.ulDst, w.usSp, w.usDp, false, 0, 0, false, 0, 0, {}});
        return m_tracks.back();
    }

    /* The track of the executor's side of the connection a server segment came on. */
    OwnTrack* TrackToward(const Wire& wFromServer)
    {
        for (OwnTrack& t : m_tracks)
            if (t.ulSrc == wFromServer.ulDst && t.usSp == wFromServer.usDp && t.ulDst == wFromServer.ulSrc &&
                t.usDp == wFromServer.usSp)
                return &t;
        return nullptr;
    }

    /*
     * Whether any client byte under the numbers from t.ulHi to ulTo of a
     * server connection reached the executor. The connection runs in its own
     * numbers: its SYN lies one below where the executor's choice found the
     * client's stream, while its first byte is the request's first, so the two
     * spaces differ by an offset. Where the server's bytes lie in which
     * client's stream is known from their content once one place is left;
     * before that, every place still possible must have had such a byte.
     */
    bool ExecutorReceivedAnyToward(const OwnTrack& t, uint32_t ulTo) const
    {
        const ServerModel* ps = nullptr;
        for (size_t i = m_servers.size(); i-- > 0 && ps == nullptr;) {
            const Endpoint& e = m_servers[i].ep;
            if (e.ulAddr == t.ulDst && e.usPort == t.usDp && e.ulPeer == t.ulSrc && e.usPeerPort == t.usSp &&
                e.bHaveIrs && e.ulIrs == t.ulIss)
                ps = &m_servers[i];
        }
        if (ps == nullptr) return true;
        for (const auto& [ci, ulStart] : ps->places) {
            const uint32_t ulOffset = (t.ulIss + 1) - (m_aclient[ci].ep.ulIss + 1 + ulStart);
            Trace("past the numbers sent to a server: client %u bytes %u to %u", ci, t.ulHi - ulOffset,
                  ulTo - ulOffset);
            if (!ExecutorReceivedAny(static_cast<int32_t>(ci), t.ulHi - ulOffset, ulTo - ulOffset)) return false;
        }
        return true;
    }

    /*
     * The oracle on every segment the executor sends, its own and translated
     * alike (the peer sees both): toward a server nothing numbered past what
     * that server connection was sent, over bytes the executor received (a
     * gap the network made is passed over as a router would; a reset may take
     * the number a server's segment acknowledged, as RFC 9293 answers an
     * unacceptable ACK), and toward either side no right edge moved left (a
     * segment with an older ACK than one sent before sets no window at its
     * peer, RFC 9293 3.10.7.4).
     */
    void JudgeOwnNumbers(const Wire& w)
    {
        OwnTrack& t = TrackOf(w);
        const bool bToServer = IsReturnAddress(w.ulSrc);
        const bool bRst = (w.ucFlags & RST) != 0;
        const uint32_t ulSpan = static_cast<uint32_t>(w.data.size()) + ((w.ucFlags & SYN) != 0 ? 1 : 0) +
                                ((w.ucFlags & FIN) != 0 ? 1 : 0);
        if ((w.ucFlags & SYN) != 0 && (!t.bSent || (bToServer && t.ulIss != w.ulSeq))) {
            /* A new connection on these numbers (a port that came round): judged afresh. */
            t = OwnTrack{w.ulSrc, w.ulDst, w.usSp, w.usDp, true, w.ulSeq, w.ulSeq, false, 0, 0, {}};
        }
        if (bToServer && t.bSent) {
            const bool bResetAtAck =
                bRst && std::find(t.peerAcks.begin(), t.peerAcks.end(), w.ulSeq) != t.peerAcks.end();
            if (SeqDiff(w.ulSeq, t.ulHi) > 0 && !bResetAtAck && (g_ulJudgeNumbers & kJudgePastSent) != 0 &&
                ExecutorReceivedAnyToward(t, w.ulSeq)) {
                g_model.ullPastSentFound++;
                OracleFail("the executor sent a segment numbered " + std::to_string(SeqDiff(w.ulSeq, t.ulHi)) +
                           " past the highest number it had sent that server connection (" +
                           std::to_string(t.ulHi) + "), over client bytes it received: " + WireText(w));
            }
            if (SeqDiff(w.ulSeq + ulSpan, t.ulHi) > 0) t.ulHi = w.ulSeq + ulSpan;
        }
        if (bRst || (w.ucFlags & ACK) == 0) return;
        if (t.bEdge && SeqDiff(w.ulAck, t.ulAck) < 0) return;
        t.ulAck = w.ulAck;
        const uint32_t ulEdge = w.ulAck + w.usWindow;
        const uint32_t ulJudged = bToServer ? kJudgeEdgeToServer : kJudgeEdgeToClient;
        if (t.bEdge && SeqDiff(ulEdge, t.ulEdge) < 0 && (g_ulJudgeNumbers & ulJudged) != 0) {
            g_model.ullEdgeLeftFound++;
            OracleFail(std::string("the executor moved the right edge of its window toward the ") +
                       (bToServer ? "server" : "client") + " left by " + std::to_string(SeqDiff(t.ulEdge, ulEdge)) +
                       " (from " + std::to_string(t.ulEdge) + " to " + std::to_string(ulEdge) + "): " + WireText(w));
        }
        if (!t.bEdge || SeqDiff(ulEdge, t.ulEdge) > 0) t.ulEdge = ulEdge;
        t.bEdge = true;
    }

    /* The first SYN of each connection the executor opens, and when a SYN-ACK of it reached the executor. */
    struct SynWait {
        uint16_t usPort, usServerPort;
        uint32_t ulReturn, ulServer, ulFirst, ulAnswered;
        bool bAnswered;
        bool bMetTimeWait = false; /* a server still in TIME_WAIT on the pair answered it with a bare ACK */
        /* A connection is its four numbers: two return addresses hand out the same ports. */
        bool Is(uint32_t ulRet, uint16_t usRetPort, uint32_t ulSrv, uint16_t usSrvPort) const
        {
            return ulReturn == ulRet && usPort == usRetPort && ulServer == ulSrv && usServerPort == usSrvPort;
        }
    };

    void NoteSyn(const Wire& w)
    {
        for (const SynWait& sw : m_synWaits)
            if (sw.Is(w.ulSrc, w.usSp, w.ulDst, w.usDp) && !sw.bAnswered) return;
        m_synWaits.push_back(SynWait{w.usSp, w.usDp, w.ulSrc, w.ulDst, m_ulClock, 0, false});
    }

    static bool Matches(const Endpoint& e, const Wire& w)
    {
        return e.ulAddr == w.ulDst && e.usPort == w.usDp && e.ulPeer == w.ulSrc && e.usPeerPort == w.usSp;
    }

    void ToClient(const Wire& w)
    {
        for (uint32_t i = 0; i < m_ulClients; i++) {
            ClientModel& c = m_aclient[i];
            if (!Matches(c.ep, w)) continue;
            const size_t ulOld = c.ep.in.size();
            const bool bFinBefore = c.ep.bFinRcvd;
            const bool bOpenBefore = c.ep.bSynAcked;
            const uint32_t ulOldUna = c.ep.ulUna;
            const std::string who = "client " + std::to_string(i);
            EndpointInput(c.ep, w, who.c_str());
            ClientSample(c, ulOldUna, w);
            /* The handshake's own ACK goes out before any data, as a TCP sends it. */
            if (c.ep.bSynAcked && !bOpenBefore) m_aq[kClientToExec].push_back(MakeWire(c.ep, c.ep.ulNxt, ACK));
            if (c.ep.in.size() > ulOld) ClientBytes(c, ulOld);
            if (!c.ep.in.empty() && !c.bAnswerCame) {
                c.bAnswerCame = true;
                c.ulAnswerCameAt = m_ulClock;
            }
            if (c.ep.bFinRcvd && !bFinBefore) ClientFin(c);
            if (m_bHttp && c.bAckFirst && c.ep.bAckNeeded && !c.ep.bReset && !c.ep.bSentRst) {
                m_aq[kClientToExec].push_back(MakeWire(c.ep, c.ep.ulNxt, ACK));
                c.ep.bAckNeeded = false;
            }
            if (m_bHttp)
                HttpClientWrites(c);
            else
                ClientWrites(c);
            EndpointOutput(c.ep, false, m_aq[kClientToExec]);
        }
    }

    /*
     * The client's round-trip sample from an ACK that moved its una from
     * ulOldUna, and the oracle on its retransmission timeout. Two plain
     * endpoints under the same loss: a receiver holds a segment that comes
     * past a gap and acknowledges it only with the bytes that fill the gap,
     * in one cumulative ACK. So no ACK of a plain receiver newly acknowledges
     * bytes from a point where the executor received them past a gap: where
     * the gap was the client's loss, that ACK covers the retransmission and
     * gives no sample (Karn); where it was reordering, it covers the late
     * segment and the sample is that segment's. (Bytes the executor passed
     * on at once within the server's window are not counted past a gap: see
     * PassedAtOnce.) Every other sample a plain
     * peer could give alike (the model's legs, lost SYNs to servers and
     * answers the executor waits for are the same either way). The plain
     * estimator takes the client's samples but those; the client's RTO may
     * not exceed the plain one's by more than the clock's granularity (half a
     * second: a peer's own timing may fall one tick the other way). The
     * issue's fault: after a gap fills, the server's ACKs of the segments the
     * executor held pass one at a time, each a sample as long as the gap's
     * repair took (1 s and more in the model, on samples near 0): two of them
     * lift the RTO from 1 s past 1.8 s, where the plain peer's stays at 1 s.
     */
    void ClientSample(ClientModel& c, uint32_t ulOldUna, const Wire& w)
    {
        const int32_t iSample = TakeSample(c.ep, ulOldUna, c.ep.ulUna);
        if (iSample < 0) return;
        const double ms = 500.0 * iSample;
        const int32_t iAt = SeqDiff(ulOldUna, c.ep.ulIss + 1);
        bool bPastGap = false;
        if (iAt >= 0 && static_cast<size_t>(iAt) < c.pastGap.size()) bPastGap = c.pastGap[static_cast<size_t>(iAt)];
        if (iAt >= 0 && static_cast<size_t>(iAt) == c.ep.out.size()) bPastGap = c.bFinPastGap;
        g_model.ullRttSamples++;
        c.rtt.Sample(ms);
        if (!bPastGap) {
            c.rttPlain.Sample(ms);
        } else {
            g_model.ullRttPastGapSamples++;
            Trace("client %u takes a sample of %.0f ms from bytes the executor received past a gap", c.ulIndex, ms);
        }
        g_model.ullRtoMaxMs = std::max<uint64_t>(g_model.ullRtoMaxMs, static_cast<uint64_t>(c.rtt.Rto()));
        if (c.rtt.Rto() <= c.rttPlain.Rto() + RttEstimator::kGranularity) return;
        g_model.ullRtoFound++;
        if ((g_ulJudgeNumbers & kJudgeRto) == 0) return;
        char sz[240];
        std::snprintf(sz, sizeof(sz),
                      "client %u's retransmission timeout grew to %.0f ms (SRTT %.0f ms), where a plain peer under "
                      "the same loss gives %.0f ms: a sample of %.0f ms from an ACK of bytes the executor received "
                      "past a gap: ",
                      c.ulIndex, c.rtt.Rto(), c.rtt.srtt, c.rttPlain.Rto(), ms);
        OracleFail(sz + WireText(w));
    }

    /* The application of a client: its requests as its mode writes them, and its FIN. */
    void ClientWrites(ClientModel& c)
    {
        Endpoint& e = c.ep;
        if (!e.bSynAcked || e.bReset || e.bSentRst) return;
        while (c.ulWritten < c.ulRequests) {
            if (!c.bPipelined && c.ulWritten > 0 && !c.areq[c.ulWritten - 1].bAnswerSeen) break;
            Request& q = c.areq[c.ulWritten];
            const Bytes text = RequestText(c.ulIndex, c.ulWritten, q.kind);
            q.ulStart = q.ulLead = static_cast<uint32_t>(e.out.size());
            q.bPipelined = c.ulWritten > 0 && !c.areq[c.ulWritten - 1].bAnswerSeen;
            e.out.insert(e.out.end(), text.begin(), text.end());
            q.ulEnd = static_cast<uint32_t>(e.out.size());
            c.ulWritten++;
        }
        if (e.bFinQueued || c.ulWritten < c.ulRequests) return;
        const bool bAcked = e.ulUna == e.FinSeq();
        if (c.ulClose == 1 || (c.ulClose == 3 && bAcked) || (c.ulClose == 2 && c.areq[c.ulRequests - 1].bAnswerSeen)) {
            Trace("client %u closes", c.ulIndex);
            e.bFinQueued = true;
        }
    }

    /* Where the answer to request k starts in the client's stream, once it and every answer before it are known. */
    static bool AnswerOffset(const ClientModel& c, uint32_t k, size_t& ulOff)
    {
        ulOff = 0;
        for (uint32_t j = 0; j <= k; j++) {
            if (!c.areq[j].bAnswered) return false;
            if (j < k) ulOff += c.areq[j].answer.size();
        }
        return true;
    }

    /* Whether request k (k > 0) is due: at once, after the previous answer's first byte, its half, or all of it. */
    static bool WritePointReached(const ClientModel& c, uint32_t k)
    {
        const uint8_t ucWhen = c.areq[k].ucWhen;
        if (ucWhen == 0) return true;
        size_t ulOff = 0;
        if (!AnswerOffset(c, k - 1, ulOff)) return false;
        const size_t ulAnswer = c.areq[k - 1].answer.size();
        const size_t ulNeed = ucWhen == 1 ? 1 : ucWhen == 2 ? std::max<size_t>(ulAnswer / 2, 1) : ulAnswer;
        return c.ep.in.size() >= ulOff + ulNeed;
    }

    /*
     * The application of a client of the HTTP mode: each request at its
     * write point (the body of one with Expect: 100-continue once the
     * interim answer is in, and nothing behind it before), its FIN as its
     * mode says, or once its server closed.
     */
    void HttpClientWrites(ClientModel& c)
    {
        Endpoint& e = c.ep;
        if (!e.bSynAcked || e.bReset || e.bSentRst) return;
        /* The rest of a request written in two parts goes after its pause; nothing goes behind it before. */
        if (!c.rest.empty()) {
            if (c.ulPauseLeft > 0) return;
            Trace("client %u writes the rest of its request", c.ulIndex);
            e.out.insert(e.out.end(), c.rest.begin(), c.rest.end());
            c.rest.clear();
        }
        for (uint32_t k = 0; k < c.ulWritten && !e.bFinQueued; k++) {
            Request& q = c.areq[k];
            size_t ulOff = 0;
            if (q.bBodyWritten || !AnswerOffset(c, k, ulOff) || e.in.size() < ulOff + q.ulInterim) continue;
            Trace("client %u sends the body of request %u after 100 Continue", c.ulIndex, k);
            e.out.insert(e.out.end(), q.body.begin(), q.body.end());
            q.bBodyWritten = true;
            g_model.ullAfterContinue++;
        }
        /* A client that learnt of its server's close writes no new request on the connection. */
        while (c.ulWritten < c.ulRequests && !c.bSawClose && !e.bFinQueued) {
            const uint32_t k = c.ulWritten;
            if (k > 0 && (!c.areq[k - 1].bBodyWritten || !WritePointReached(c, k))) break;
            /* A client that thinks writes a second after its write point. */
            if (k > 0 && c.bThinks) {
                if (c.iThinkFor != static_cast<int32_t>(k)) {
                    c.iThinkFor = static_cast<int32_t>(k);
                    c.ulWriteAt = m_ulClock + kThinkTime;
                }
                if (SeqDiff(m_ulClock, c.ulWriteAt) < 0) break;
            }
            Request& q = c.areq[k];
            Bytes head;
            HttpRequestText(c.ulIndex, k, q, head, q.body);
            q.ulLead = static_cast<uint32_t>(e.out.size());
            if (k > 0 && c.ucEmptyLines != 0) {
                const Bytes lines = Text(kEmptyLines[c.ucEmptyLines]);
                e.out.insert(e.out.end(), lines.begin(), lines.end());
                g_model.ullEmptyLinesWritten++;
            }
            if (q.bOtherMethod) g_model.ullOtherMethodsWritten++;
            if (q.bBareLf) g_model.ullBareLfWritten++;
            q.ulStart = static_cast<uint32_t>(e.out.size());
            q.bPipelined = k > 0 && !c.areq[k - 1].bAnswerSeen;
            e.out.insert(e.out.end(), head.begin(), head.end());
            q.ulHeadEnd = static_cast<uint32_t>(e.out.size());
            q.ulEnd = q.ulHeadEnd + static_cast<uint32_t>(q.body.size());
            q.bBodyWritten = q.kind != kReqExpect;
            if (q.bBodyWritten) e.out.insert(e.out.end(), q.body.begin(), q.body.end());
            if (q.bPipelined) g_model.ullPipelinedWritten++;
            if (q.kind == kReqManyHeaders) g_model.ullManyHeadersWritten++;
            if (!q.body.empty()) g_model.ullBodies[q.ucBody & 3]++;
            Trace("client %u writes request %u (%s)", c.ulIndex, k, ReqName(q).c_str());
            c.ulWritten++;
            if (c.ulPause > 0 && (k > 0 || c.ulPause != kTricklePause) && HoldRest(c, q)) break;
        }
        if (e.bFinQueued || !c.rest.empty()) return;
        /* The server's FIN ends the connection whatever is left unwritten or unanswered. */
        const bool bAll = c.ulWritten == c.ulRequests && c.areq[c.ulRequests - 1].bBodyWritten;
        const bool bAcked = e.ulUna == e.FinSeq();
        if (e.bFinRcvd || (bAll && (c.ulClose == 1 || (c.ulClose == 3 && bAcked) ||
                                    (c.ulClose == 2 && c.areq[c.ulRequests - 1].bAnswerSeen)))) {
            Trace("client %u closes", c.ulIndex);
            e.bFinQueued = true;
        }
    }

    /*
     * A paced client of kHttpCrowdMagic: what it wrote of the request past
     * its first line waits its pause (the offsets stay those of the whole).
     */
    bool HoldRest(ClientModel& c, const Request& q)
    {
        Bytes& out = c.ep.out;
        const auto itLine = std::find(out.begin() + q.ulStart, out.end(), static_cast<uint8_t>('\n'));
        if (itLine == out.end() || itLine + 1 == out.end()) return false;
        c.rest.assign(itLine + 1, out.end());
        out.erase(itLine + 1, out.end());
        c.ulPauseLeft = c.ulPause;
        g_model.ullCrowdRestsHeld++;
        return true;
    }

    /* The bytes the client received since ulOld: the answers to its requests, in their order. */
    void ClientBytes(ClientModel& c, size_t ulOld)
    {
        const Bytes& in = c.ep.in;
        size_t ulAt = 0;
        uint32_t k = 0;
        for (; k < c.ulWritten && ulAt < in.size(); k++) {
            Request& q = c.areq[k];
            if (!q.bAnswered) break;
            const size_t ulEnd = ulAt + q.answer.size();
            for (size_t p = std::max(ulAt, ulOld); p < std::min(ulEnd, in.size()); p++)
                if (in[p] != q.answer[p - ulAt])
                    OracleFail("client " + std::to_string(c.ulIndex) + " got at stream offset " + std::to_string(p) +
                               " the text \"" + Snippet(in, p) + "\" where the answer to its request " +
                               std::to_string(k) + " from 192.0.2." + std::to_string(kServers[q.ulAnswerServer].ucLast) +
                               " has \"" + Snippet(q.answer, p - ulAt) + "\"");
            /* A head that says the answer ends with the close tells the client as much as the FIN. */
            if (m_bHttp && in.size() >= ulAt + q.ulAnswerHead && FramingOf(q) != kFrLengthThenFin &&
                EndsWithClose(FramingOf(q)))
                c.bSawClose = true;
            if (in.size() >= ulEnd && !q.bAnswerSeen) {
                q.bAnswerSeen = true;
                g_model.ullAnswersDelivered++;
                if (m_bHttp) {
                    g_model.ullAnswersWhole[FramingOf(q)]++;
                    if (q.ulInterim > 0) g_model.ullContinuesDelivered++;
                }
            }
            ulAt = ulEnd;
        }
        if (in.size() > ulAt)
            OracleFail("client " + std::to_string(c.ulIndex) + " got \"" + Snippet(in, ulAt) + "\" at stream offset " +
                       std::to_string(ulAt) + ", past every answer a server gave to its requests 0.." +
                       std::to_string(k == 0 ? 0 : k - 1));
    }

    void ClientFin(ClientModel& c)
    {
        c.bSawClose = true;
        bool bServerFin = false;
        size_t ulAnswers = 0;
        for (const ServerModel& s : m_servers)
            if (s.bKnown && s.ulClient == c.ulIndex && s.ep.bFinSent) bServerFin = true;
        for (uint32_t k = 0; k < c.ulWritten; k++) ulAnswers += c.areq[k].answer.size();
        if (!bServerFin || c.ep.in.size() != ulAnswers)
            OracleFail("client " + std::to_string(c.ulIndex) + " got a FIN after " + std::to_string(c.ep.in.size()) +
                       " bytes, but " + (bServerFin ? "its servers answered " + std::to_string(ulAnswers) + " bytes"
                                                    : std::string("no server of it sent a FIN")));
    }

    static std::string Snippet(const Bytes& b, size_t at)
    {
        std::string s;
        for (size_t i = at; i < b.size() && i < at + 24; i++)
            s += b[i] >= 32 && b[i] < 127 ? static_cast<char>(b[i]) : '.';
        return s;
    }

    int32_t FindServer(const Wire& w) const
    {
        for (size_t i = m_servers.size(); i-- > 0;) {
            const Endpoint& e = m_servers[i].ep;
            if (Matches(e, w)) return static_cast<int32_t>(i);
        }
        return -1;
    }

    /* A pair of numbers still in TIME_WAIT at its server (kHttpPeersMagic), from the old connection. */
    struct TimeWait {
        uint32_t ulReturn, ulServer;
        uint16_t usPort, usServerPort;
        uint32_t ulRcvNxt, ulSndNxt;
        bool bAlive, bWas, bSynAcked;
    };
    std::vector<TimeWait> m_timeWaits;

    /*
     * The server's TIME_WAIT on the pair the segment is for, as Linux keeps
     * it: a SYN numbered below the old connection's next number, and any
     * other segment but a reset, is answered with a bare ACK of the old
     * connection; a reset numbered at that ACK's acknowledgement ends it (so
     * does a SYN numbered past it, which opens a new connection). True when
     * the TIME_WAIT took the segment.
     */
    bool TimeWaitTakes(const Wire& w)
    {
        TimeWait* ptw = nullptr;
        for (TimeWait& tw : m_timeWaits)
            if (tw.ulReturn == w.ulSrc && tw.usPort == w.usSp && tw.ulServer == w.ulDst && tw.usServerPort == w.usDp)
                ptw = &tw;
        const bool bSyn = (w.ucFlags & (SYN | ACK | RST)) == SYN;
        if (ptw == nullptr) {
            if (!bSyn || FindServer(w) >= 0) return false;
            const uint32_t ulPair = m_ulPairs++;
            const bool bIn = m_ucTimeWait == 2 || (m_ucTimeWait == 1 ? ulPair == 0 : ulPair % 2 == 1);
            m_timeWaits.push_back(TimeWait{w.ulSrc, w.ulDst, w.usSp, w.usDp, w.ulSeq + 1 + kTimeWaitAhead,
                                           0x60000000u + ulPair * 0x10000u, bIn, bIn, false});
            if (!bIn) return false;
            ptw = &m_timeWaits.back();
            Trace("the pair %s:%u > %s:%u is still in TIME_WAIT at its server", Dotted(w.ulSrc).c_str(), w.usSp,
                  Dotted(w.ulDst).c_str(), w.usDp);
        }
        if (!ptw->bAlive) return false;
        if ((w.ucFlags & RST) != 0) {
            if (w.ulSeq == ptw->ulRcvNxt) {
                ptw->bAlive = false;
                g_model.ullTimeWaitEnded++;
                Trace("a reset ends the TIME_WAIT");
            }
            return true;
        }
        if (bSyn && SeqDiff(w.ulSeq, ptw->ulRcvNxt) > 0) {
            ptw->bAlive = false;
            return false;
        }
        if (bSyn) {
            g_model.ullTimeWaitAcks++;
            for (SynWait& sw : m_synWaits)
                if (sw.Is(w.ulSrc, w.usSp, w.ulDst, w.usDp)) sw.bMetTimeWait = true;
        }
        m_aq[kServerToExec].push_back(
            Wire{w.ulDst, w.ulSrc, w.usDp, w.usSp, ptw->ulSndNxt, ptw->ulRcvNxt, ACK, 65535, {}, 0});
        return true;
    }

    void ToServer(const Wire& w)
    {
        if (m_ucTimeWait != 0 && TimeWaitTakes(w)) return;
        int32_t i = FindServer(w);
        const bool bOld = i >= 0 && (m_servers[static_cast<size_t>(i)].ep.bReset ||
                                     m_servers[static_cast<size_t>(i)].ep.bSentRst ||
                                     (m_servers[static_cast<size_t>(i)].ep.bFinRcvd &&
                                      m_servers[static_cast<size_t>(i)].ep.ulUna ==
                                          m_servers[static_cast<size_t>(i)].ep.ulNxt &&
                                      m_servers[static_cast<size_t>(i)].ep.bFinSent));
        if ((w.ucFlags & (SYN | ACK | RST)) == SYN && (i < 0 || (bOld && w.ulSeq != m_servers[static_cast<size_t>(i)].ep.ulIrs)))
            i = NewServer(w);
        if (i < 0) {
            /* No connection: a TCP answers with a reset (not to a reset). */
            if ((w.ucFlags & RST) == 0 && (w.ucFlags & ACK) != 0)
                m_aq[kServerToExec].push_back(Wire{w.ulDst, w.ulSrc, w.usDp, w.usSp, w.ulAck, 0, RST, 0, {}, 0});
            return;
        }
        ServerModel& s = m_servers[static_cast<size_t>(i)];
        const size_t ulOld = s.ep.in.size();
        const bool bFinBefore = s.ep.bFinRcvd;
        const std::string who = "server 192.0.2." + std::to_string(kServers[s.ulServer].ucLast) + " (connection " +
                                std::to_string(i) + ")";
        EndpointInput(s.ep, w, who.c_str());
        if (s.ep.in.size() > ulOld) {
            if (m_bHttp)
                HttpServerBytes(s, i, who);
            else
                ServerBytes(s, i, who);
        }
        if (s.ep.bFinRcvd && !bFinBefore) ServerFin(s, who);
        EndpointOutput(s.ep, false, m_aq[kServerToExec]);
    }

    /* A connection the executor opens: to a server of a port that one of the clients uses. */
    int32_t NewServer(const Wire& w)
    {
        static const uint32_t s_aulIsns[] = {90000, 0xFFFFFFF0u, 0x7FFFFF00u, 0x12345678u};
        int32_t iServer = -1;
        for (uint32_t j = 0; j < kNumServers; j++)
            if (Ip(192, 0, 2, kServers[j].ucLast) == w.ulDst && kPorts[kServers[j].ulPortIndex].usMapPort == w.usDp)
                iServer = static_cast<int32_t>(j);
        if (iServer < 0) OracleFail("the executor opened a connection to no server: " + WireText(w));
        ServerModel s;
        s.ulServer = static_cast<uint32_t>(iServer);
        s.bKnown = false;
        s.ulClient = s.ulStart = 0;
        for (uint32_t ci = 0; ci < m_ulClients; ci++) {
            const ClientModel& c = m_aclient[ci];
            if (kServers[iServer].ulPortIndex != c.ulPortIndex) continue;
            for (uint32_t k = 0; k < c.ulWritten; k++) {
                /*
                 * The empty lines before a request may go ahead of it, or
                 * some of them, each whole, to the server before (which skips
                 * them as any server does): any line start among them.
                 */
                const Request& q = c.areq[k];
                for (uint32_t p = q.ulLead; p < q.ulStart; p++)
                    if (p == q.ulLead || c.ep.out[p - 1] == '\n') s.places.push_back({ci, p});
                s.places.push_back({ci, q.ulStart});
            }
        }
        if (s.places.empty())
            OracleFail("the executor opened a connection for which no client of that port wrote a request: " +
                       WireText(w));
        Endpoint& e = s.ep;
        e.ulAddr = w.ulDst;
        e.ulPeer = w.ulSrc;
        e.usPort = w.usDp;
        e.usPeerPort = w.usSp;
        e.ulIss = s_aulIsns[m_servers.size() % 4];
        e.ulUna = e.ulNxt = e.ulIss;
        e.ulRcvWnd = m_ulServerWindow;
        e.bSlowReader = m_bSlowReader;
        e.ulBuffer = m_ulServerWindow;
        Trace("new server connection %zu to 192.0.2.%u", m_servers.size(), kServers[iServer].ucLast);
        m_servers.push_back(std::move(s));
        return static_cast<int32_t>(m_servers.size() - 1);
    }

    /* Keeps the places whose client sent there what the server received. */
    void NarrowPlaces(ServerModel& s, const std::string& who)
    {
        const Bytes& in = s.ep.in;
        std::vector<std::pair<uint32_t, uint32_t>> kept;
        for (const auto& [ci, ulStart] : s.places) {
            const Bytes& out = m_aclient[ci].ep.out;
            if (ulStart + in.size() <= out.size() && std::equal(in.begin(), in.end(), out.begin() + ulStart))
                kept.push_back({ci, ulStart});
        }
        if (kept.empty()) {
            std::string where;
            for (const auto& [ci, ulStart] : s.places)
                where += " client " + std::to_string(ci) + " offset " + std::to_string(ulStart) + " \"" +
                         Snippet(m_aclient[ci].ep.out, ulStart) + "\";";
            OracleFail(who + " got \"" + Snippet(in, 0) + "\" (" + std::to_string(in.size()) +
                       " bytes), which no client sent from a request's start on; its possible starts:" + where);
        }
        s.places = kept;
        if (s.places.size() == 1) {
            s.bKnown = true;
            s.ulClient = s.places[0].first;
            s.ulStart = s.places[0].second;
        }
    }

    /* The bytes the server received: the client's, from a request's start on; whole requests are answered. */
    void ServerBytes(ServerModel& s, int32_t iConn, const std::string& who)
    {
        NarrowPlaces(s, who);
        if (!s.bKnown) return;
        ClientModel& c = m_aclient[s.ulClient];
        const Bytes& in = s.ep.in;
        for (uint32_t k = 0; k < c.ulWritten; k++) {
            Request& q = c.areq[k];
            if (q.ulStart < s.ulStart || q.ulEnd > s.ulStart + in.size() || q.iServerConn == iConn) continue;
            if (q.iServerConn >= 0)
                OracleFail("request " + std::to_string(k) + " of client " + std::to_string(c.ulIndex) +
                           " reached a second server connection (" + who + "; first connection " +
                           std::to_string(q.iServerConn) + ")");
            /* A request written while an answer was still due may follow the previous one to its server. */
            const bool bFollows = q.bPipelined && k > 0 && c.areq[k - 1].iServerConn == iConn;
            if (!ServerAllowed(c.ulPortIndex, q.kind, s.ulServer) && !bFollows)
                OracleFail("request " + std::to_string(k) + " of client " + std::to_string(c.ulIndex) + " (" +
                           kReqNames[q.kind] + ") reached " + who + ", which the rules do not allow");
            q.iServerConn = iConn;
            q.bAnswered = true;
            q.ulAnswerServer = s.ulServer;
            q.answer = AnswerText(s.ulServer, c.ulIndex, k, c.aucAnswerSizes[k]);
            s.ep.out.insert(s.ep.out.end(), q.answer.begin(), q.answer.end());
            g_model.ullRequestsDelivered++;
        }
    }

    /*
     * The HTTP mode's server: a request is answered once it is whole (one
     * with Expect: 100-continue gets its interim answer at the end of its
     * head), in the order of the connection, in the writes its answer asks
     * for. Every request, pipelined or not, must reach a server its rules
     * allow; one with more header lines than a request may have reaches none.
     * A server that answered with its close reads on (a lingering close) but
     * answers nothing more; once a request's answer ends with the close, no
     * later request of its client may reach another server connection, as
     * its answer could only follow the FIN the client gets.
     */
    void HttpServerBytes(ServerModel& s, int32_t iConn, const std::string& who)
    {
        NarrowPlaces(s, who);
        if (!s.bKnown) return;
        ClientModel& c = m_aclient[s.ulClient];
        const uint32_t ulHave = s.ulStart + static_cast<uint32_t>(s.ep.in.size());
        for (uint32_t k = 0; k < c.ulWritten; k++) {
            Request& q = c.areq[k];
            if (q.ulStart < s.ulStart || q.ulStart >= ulHave) continue;
            const std::string req = "request " + std::to_string(k) + " of client " + std::to_string(c.ulIndex) +
                                    " (" + ReqName(q) + ")";
            if (q.kind == kReqManyHeaders)
                OracleFail(req + " reached " + who + "; a request with more than 200 header lines must be refused");
            const bool bWhole = q.bBodyWritten && q.ulEnd <= ulHave;
            const bool bStarts = q.kind == kReqExpect ? q.ulHeadEnd <= ulHave : bWhole;
            if (!bStarts) continue;
            if (c.iCloseReq >= 0 && k > static_cast<uint32_t>(c.iCloseReq) && iConn != c.iCloseConn)
                OracleFail(req + " reached " + who + " after the answer to request " + std::to_string(c.iCloseReq) +
                           " ended with the close of its server (connection " + std::to_string(c.iCloseConn) + ")");
            if (s.bClosing && q.iServerConn != iConn) {
                if (!ServerAllowed(c.ulPortIndex, q.kind, s.ulServer, q.bOtherMethod))
                    OracleFail(req + ", written behind an answer that ends with the close, reached " + who +
                               ", which the rules do not allow");
                q.bAtClosed = true;
                continue;
            }
            if (q.iServerConn != iConn) {
                if (q.iServerConn >= 0)
                    OracleFail(req + " reached a second server connection (" + who + "; first connection " +
                               std::to_string(q.iServerConn) + ")");
                if (!ServerAllowed(c.ulPortIndex, q.kind, s.ulServer, q.bOtherMethod))
                    OracleFail(req + (q.bPipelined ? ", written while an earlier answer was due," : "") + " reached " +
                               who + ", which the rules do not allow");
                if (q.bOtherMethod) g_model.ullOtherMethodsRouted++;
                if (q.bBareLf) g_model.ullBareLfRouted++;
                if (q.ulLead != q.ulStart) g_model.ullEmptyLinesRouted++;
                q.iServerConn = iConn;
                q.bAnswered = true;
                q.ulAnswerServer = s.ulServer;
                size_t ulHead = 0;
                const Bytes final = FinalAnswer(s.ulServer, c.ulIndex, k, q, ulHead);
                q.answer.clear();
                if (q.kind == kReqExpect) {
                    q.answer = Text(kContinue);
                    q.ulInterim = q.answer.size();
                    QueueWrites(s, {Piece{q.answer, 0, false}});
                }
                q.answer.insert(q.answer.end(), final.begin(), final.end());
                g_model.ullAnswersWritten[FramingOf(q)]++;
                if (q.bPipelined) g_model.ullPipelinedRouted++;
                if (!m_taken.empty()) g_model.ullStatesRoutedAnyway++;
            }
            if (bWhole && !q.bFinalQueued) {
                q.bFinalQueued = true;
                g_model.ullRequestsDelivered++;
                size_t ulHead = 0;
                FinalAnswer(s.ulServer, c.ulIndex, k, q, ulHead);
                q.ulAnswerHead = q.ulInterim + ulHead;
                const bool bClose = EndsWithClose(FramingOf(q));
                QueueWrites(s, AnswerPieces(q.answer, q.ulInterim, ulHead, q.ucWrites, bClose));
                if (bClose) ServerCloses(s, c, k, iConn);
            }
        }
    }

    /* The server answered request k of client c with its close: no later request may have gone elsewhere. */
    void ServerCloses(ServerModel& s, ClientModel& c, uint32_t k, int32_t iConn)
    {
        s.bClosing = true;
        c.iCloseReq = static_cast<int32_t>(k);
        c.iCloseConn = iConn;
        g_model.ullClosesSeen++;
        for (uint32_t j = k + 1; j < c.ulWritten; j++)
            if (c.areq[j].iServerConn >= 0 && c.areq[j].iServerConn != iConn)
                OracleFail("request " + std::to_string(j) + " of client " + std::to_string(c.ulIndex) +
                           " reached server connection " + std::to_string(c.areq[j].iServerConn) +
                           ", though the answer to request " + std::to_string(k) +
                           " before it ends with the close of its server (connection " + std::to_string(iConn) + ")");
    }

    /* The server's FIN must be the client's, behind what the client wrote; the server then closes too. */
    void ServerFin(ServerModel& s, const std::string& who)
    {
        if (!s.bKnown) OracleFail(who + " got a FIN on a connection that carried no whole request");
        const ClientModel& c = m_aclient[s.ulClient];
        if (!c.ep.bFinQueued || s.ulStart + s.ep.in.size() != c.ep.out.size())
            OracleFail(who + " got a FIN after client stream offset " + std::to_string(s.ulStart + s.ep.in.size()) +
                       (c.ep.bFinQueued ? ", but the client's FIN follows offset " + std::to_string(c.ep.out.size())
                                        : std::string(", but the client sent no FIN")));
        /* A server still writing closes behind its last write. */
        if (!s.pending.empty())
            s.pending.back().bFin = true;
        else
            s.ep.bFinQueued = true;
    }

    /* Everything is delivered or ended, and nothing is on its way. */
    bool Settled() const
    {
        for (const std::vector<Wire>& q : m_aq)
            if (!q.empty()) return false;
        for (uint32_t i = 0; i < m_ulClients; i++) {
            const ClientModel& c = m_aclient[i];
            /* A silent client is watched a while, then left to the timer. */
            if (c.bSilent && m_ulClock - m_ulHealStart <= kSilentOutOfShare + 2 && !Ended(c)) return false;
            if (c.bSilent) continue;
            if (c.ep.Outstanding()) return false;
            if (!Ended(c) && !Delivered(c)) return false;
        }
        /* A server's retransmissions matter only while its client's connection is still to be judged. */
        for (const ServerModel& s : m_servers)
            if (s.ep.Outstanding() && s.bKnown && !Ended(m_aclient[s.ulClient]) && !m_aclient[s.ulClient].bSilent)
                return false;
        return true;
    }

    static bool Ended(const ClientModel& c) { return c.ep.bReset || c.ep.bSentRst || c.bExecSentRst; }

    bool Delivered(const ClientModel& c) const { return WhatIsMissing(c).empty(); }

    /* What the client connection still lacks, or "". */
    std::string WhatIsMissing(const ClientModel& c) const
    {
        const std::string cl = "client " + std::to_string(c.ulIndex) + " (port " +
                               std::to_string(kPorts[c.ulPortIndex].usPort) + ")";
        if (!c.ep.bSynAcked) return cl + ": its handshake never completed";
        /* Behind an answer that ends with the server's close the client's requests go unserved: it sends them again. */
        const uint32_t ulServed = c.iCloseReq >= 0 ? static_cast<uint32_t>(c.iCloseReq) + 1 : c.ulWritten;
        if (c.iCloseReq >= 0 && !c.ep.bFinRcvd)
            return cl + ": the FIN of its server, whose answer to its request " + std::to_string(c.iCloseReq) +
                   " ends with it, never reached it";
        for (uint32_t k = ulServed; k < c.ulWritten; k++)
            if (c.areq[k].bAnswered && !c.areq[k].bAnswerSeen)
                return cl + ": its request " + std::to_string(k) +
                       ", written behind the close, reached a server that answered it";
        for (uint32_t k = 0; k < std::min(ulServed, c.ulWritten); k++) {
            const Request& q = c.areq[k];
            if (q.kind == kReqManyHeaders)
                return cl + ": its request " + std::to_string(k) + " with " + std::to_string(kManyHeaderLines) +
                       " header lines was not refused with a reset";
            if (q.iServerConn < 0) return cl + ": its request " + std::to_string(k) + " never reached a server";
            if (!q.bAnswerSeen)
                return cl + ": the answer to its request " + std::to_string(k) + " from 192.0.2." +
                       std::to_string(kServers[q.ulAnswerServer].ucLast) + " never reached it whole";
        }
        if (c.iCloseReq >= 0) return "";
        if (c.ulWritten < c.ulRequests)
            return cl + ": it could write only " + std::to_string(c.ulWritten) + " of its " +
                   std::to_string(c.ulRequests) + " requests";
        if (c.ep.bFinQueued) {
            bool bFin = false;
            for (const ServerModel& s : m_servers)
                if (s.bKnown && s.ulClient == c.ulIndex && s.ep.bFinRcvd) bFin = true;
            if (!bFin) return cl + ": its FIN never reached a server";
            if (!c.ep.bFinRcvd) return cl + ": its server's FIN never reached it";
        }
        return "";
    }

    /*
     * The HTTP mode: whether the run gave the executor a cause to reset the
     * client: a request it must refuse, or one that may take more segments
     * than a request may be held in, a SYN
     * to a server left unanswered as long as the bound of its retries, or a
     * server's reset.
     * Without one, a reset that cost the client an answer is a fault.
     */
    /*
     * kHttpCrowdMagic: an honest client (it sends its requests at the
     * model's pace, reads and acknowledges) is never reset at a cost to it
     * (an answer it lacks) while most places are free: the share bounds an
     * address only when places run short. A cause the run gave (a server's
     * reset, a SYN unanswered through its tries, a request to refuse) still
     * allows it.
     */
    void JudgeHonestReset(const ClientModel& c) const
    {
        if (!c.bHonest || c.ep.bSentRst || c.ulPlacesAtReset >= EXC_CBR_MAX_WAITING / 2) return;
        const std::string missing = WhatIsMissing(c);
        if (missing.empty() || ResetMayBeDue(c, false)) return;
        g_model.ullHonestResets++;
        if ((g_ulJudgeNumbers & kJudgeHonest) == 0) return;
        OracleFail("the executor reset honest client " + std::to_string(c.ulIndex) +
                   " (sending its requests at the model's pace" +
                   (c.ulPause > 0 ? ", each in two writes " + std::to_string(c.ulPause * 500) + " ms apart" : "") +
                   ") while " + std::to_string(c.ulPlacesAtReset) + " of " + std::to_string(EXC_CBR_MAX_WAITING) +
                   " waiting places were taken;" + missing.substr(missing.find(':') + 1));
    }

    bool ResetMayBeDue(const ClientModel& c, bool bIncompleteMayGiveWay = true) const
    {
        /* Sending states used up are no cause: a request that finds none is simply not acknowledged. */
        if (m_bServerSentRst) return true;
        if (bIncompleteMayGiveWay && IncompleteMayBeHeld()) return true;
        /*
         * A SYN that met a TIME_WAIT is to be answered with a reset and sent
         * again, never to cost the client; unless the server's legs lost
         * segments, or held one as long as a try of the SYN (a partition
         * longer than the tries: the reset that ends the pair is its end).
         */
        const bool bServerLegsLost = m_abLost[kExecToServer] || m_abLost[kServerToExec] ||
                                     m_aulMaxAge[kExecToServer] >= kSynTryHalfSeconds ||
                                     m_aulMaxAge[kServerToExec] >= kSynTryHalfSeconds;
        for (const SynWait& sw : m_synWaits)
            if ((sw.bAnswered ? sw.ulAnswered : m_ulClock) - sw.ulFirst >= kSynBoundHalfSeconds &&
                (!sw.bMetTimeWait || bServerLegsLost))
                return true;
        size_t ulBytes = 0;
        for (uint32_t k = 0; k < c.ulWritten; k++) {
            if (c.areq[k].kind == kReqManyHeaders) return true;
            ulBytes += c.areq[k].ulEnd - c.areq[k].ulStart;
        }
        return std::min<size_t>(ulBytes, kOwnWindow) / c.ep.ulMss >= kSegmentsNearLimit;
    }

    /*
     * Many connections of one address whose requests could be held
     * incomplete (a client segment lost or reordered, or a request that
     * spans segments): past its share of places the address's oldest holder
     * of an incomplete request gives way, as it must. Complete requests held
     * behind an owed answer never make one give way.
     */
    bool IncompleteMayBeHeld() const
    {
        if (m_ulClients <= kModelClients) return false;
        if (m_abLost[kClientToExec] || m_abReordered[kClientToExec]) return true;
        for (uint32_t i = 0; i < m_ulClients; i++) {
            const ClientModel& c = m_aclient[i];
            if (c.ulPause > 0) return true;
            for (uint32_t k = 0; k < c.ulWritten; k++)
                if (c.areq[k].ulLead / c.ep.ulMss != (c.areq[k].ulEnd - 1) / c.ep.ulMss) return true;
        }
        return false;
    }

    bool LostAny() const
    {
        for (bool b : m_abLost)
            if (b) return true;
        return false;
    }

public:
    /* The HTTP mode's counts of what the run wrote and what came of it, whether the oracle found a fault or not. */
    void CountHttp() const
    {
        if (!m_bHttp) return;
        for (uint32_t i = 0; i < m_ulClients && m_ulClients > kModelClients; i++) {
            const ClientModel& c = m_aclient[i];
            if (c.bExecSentRst) g_model.ullManyReset++;
            if (!Ended(c) && Delivered(c)) g_model.ullManyWhole++;
            if (c.ulWritten >= 2 && c.areq[0].iServerConn >= 0 && c.areq[1].iServerConn >= 0 &&
                c.areq[0].iServerConn != c.areq[1].iServerConn && c.areq[1].bPipelined)
                g_model.ullManyPipelinedTwoServers++;
        }
        const bool bClientLoss = m_abLost[kClientToExec] || m_abReordered[kClientToExec];
        for (uint32_t i = 0; i < m_ulClients; i++) {
            const ClientModel& c = m_aclient[i];
            for (uint32_t k = 0; k < c.ulWritten; k++) {
                const Request& q = c.areq[k];
                if (c.iCloseReq >= 0 && k > static_cast<uint32_t>(c.iCloseReq)) {
                    g_model.ullAfterCloseWritten++;
                    if (q.bAtClosed) g_model.ullAfterCloseAtClosed++;
                    if (!q.bAnswered) g_model.ullAfterCloseUnserved++;
                }
                if (q.kind == kReqChunked && bClientLoss) {
                    g_model.ullChunkedUnderLoss++;
                    if (q.bAnswerSeen) g_model.ullChunkedUnderLossAnswered++;
                }
            }
        }
    }

private:
    void Judge()
    {
        bool bAll = true;
        CheckRecordsHoldTheirPlaces("after the heal phase");
        for (uint32_t i = 0; i < m_ulClients; i++) {
            const ClientModel& c = m_aclient[i];
            /* A client that reads nothing, or acknowledges nothing, is there for what it does to the others. */
            if (c.bSilent) continue;
            if (m_bCrowd && c.bExecSentRst) JudgeHonestReset(c);
            if (Ended(c)) {
                for (uint32_t k = 0; k < c.ulWritten; k++)
                    if (c.areq[k].kind == kReqManyHeaders) g_model.ullManyHeadersRefused++;
                if (m_bHttp && c.bExecSentRst && !c.ep.bSentRst && !ResetMayBeDue(c)) {
                    const std::string missing = WhatIsMissing(c);
                    if (!missing.empty())
                        OracleFail("the executor reset " + missing.substr(0, missing.find(':')) +
                                   ", though nothing in the run called for a reset:" + missing.substr(missing.find(':') + 1));
                }
                if (c.ep.bSentRst)
                    g_model.ullAborts++;
                else if (c.ep.bReset)
                    g_model.ullResets++;
                else
                    g_model.ullResetsLost++;
                if (!c.ep.bSentRst && !LostAny()) g_model.ullResetsWithoutLoss++;
                bAll = false;
                continue;
            }
            const std::string missing = WhatIsMissing(c);
            if (!missing.empty()) OracleFail("after the heal phase, " + missing);
        }
        m_bComplete = bAll;
    }

    __attribute__((format(printf, 2, 3))) void Trace(const char* pszFormat, ...) const
    {
        if (g_ulTrace == 0) return;
        va_list ap;
        va_start(ap, pszFormat);
        std::fputs(m_bHealing ? "heal: " : "step: ", stderr);
        std::vfprintf(stderr, pszFormat, ap);
        std::fputc('\n', stderr);
        va_end(ap);
    }

    Reader& m_r;
    /* The HTTP mode, its sending states (0 free, 1 taken at the start, 2 taken again after every tick), the servers' window. */
    bool m_bHttp = false, m_bExtras = false;
    /* kHttpPeersMagic: servers whose application reads every half second, pairs in TIME_WAIT, FINs past a gap. */
    bool m_bPeers = false, m_bSlowReader = false, m_bFinPastGap = false;
    /* kHttpCrowdMagic: the crowd's run, client 0 thinks; when the heal phase began. */
    bool m_bCrowd = false, m_bThink = false;
    uint32_t m_ulConfigured = 1; /* the clients the input configured, before the many copies */
    uint32_t m_ulHealStart = 0;
    uint8_t m_ucTimeWait = 0;
    uint32_t m_ulPairs = 0;
    std::vector<uint64_t> m_finOvertaken;
    uint8_t m_ucStates = 0;
    uint32_t m_ulServerWindow = kModelWindow;
    std::vector<PoolElement*> m_taken;
    std::vector<SynWait> m_synWaits;
    std::vector<OwnTrack> m_tracks;
    bool m_bServerSentRst = false;
    uint32_t m_ulClock = 0; /* half seconds since the input began */
    uint32_t m_ulClients = 1;
    std::vector<ClientModel> m_aclient;
    std::vector<ServerModel> m_servers;
    std::vector<Wire> m_aq[kLegs];
    bool m_abLost[kLegs] = {}, m_abReordered[kLegs] = {};
    /* The longest a segment delivered on each leg spent there, in half seconds. */
    uint32_t m_aulMaxAge[kLegs] = {};
    bool m_bHealing = false, m_bComplete = false;
    uint32_t m_ulLossyTime = 0, m_ulDeliveries = 0;
    uint16_t m_usIpId = 0x200;
};

/* One input of the byte-stream mode. */
void RunModel(Reader& r, bool bHttp, bool bExtras, bool bPeers, bool bCrowd)
{
    g_model.ullInputs++;
    ModelRun run(r, bHttp, bExtras, bPeers, bCrowd);
    try {
        run.Run();
    } catch (const OracleFailure& f) {
        run.CountHttp();
        g_model.ullFailed++;
        for (uint32_t leg = 0; leg < kLegs; leg++) g_model.ullInputsLosing[leg] += run.Lost(leg) ? 1 : 0;
        if (!g_bOracleKeepsGoing) Fail(f.what);
        std::fprintf(stderr, "fuzz_cbr_proxy: oracle: %s\n", f.what.c_str());
        kl_mem_clear_records();
        return;
    }
    for (uint32_t leg = 0; leg < kLegs; leg++) {
        if (!run.Lost(leg)) continue;
        g_model.ullInputsLosing[leg]++;
        if (run.Complete()) g_model.ullInputsLosingComplete[leg]++;
    }
    if (run.Complete()) g_model.ullComplete++;
    run.CountHttp();
}

void PrintModelStats()
{
    const ModelStats& m = g_model;
    auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    std::fprintf(stderr, "byte-stream inputs %llu: every byte delivered %llu, failed %llu\n", u(m.ullInputs),
                 u(m.ullComplete), u(m.ullFailed));
    std::fprintf(stderr, "  %-18s %8s %8s %8s %14s %20s\n", "leg", "lost", "dupl.", "reord.", "inputs losing",
                 "of them all delivered");
    for (uint32_t leg = 0; leg < kLegs; leg++)
        std::fprintf(stderr, "  %-18s %8llu %8llu %8llu %14llu %20llu\n", kLegNames[leg], u(m.ullLost[leg]),
                     u(m.ullDuplicated[leg]), u(m.ullReordered[leg]), u(m.ullInputsLosing[leg]),
                     u(m.ullInputsLosingComplete[leg]));
    std::fprintf(stderr,
                 "  requests delivered to a server %llu, answers delivered to a client %llu\n"
                 "  client connections ended by the executor's reset %llu (and by a reset that was lost %llu;\n"
                 "  in inputs that lost no segment %llu), by the client's own abort %llu\n",
                 u(m.ullRequestsDelivered), u(m.ullAnswersDelivered), u(m.ullResets), u(m.ullResetsLost),
                 u(m.ullResetsWithoutLoss), u(m.ullAborts));
    if (m.ullHttpInputs == 0) return;
    std::fprintf(stderr,
                 "HTTP-mode inputs %llu:\n"
                 "  merged retransmissions sent %llu, delivered to the executor %llu\n"
                 "  copies of a client's SYN made %llu, delivered %llu\n"
                 "  FINs sent alone %llu, delivered ahead of data still on the way %llu\n"
                 "  runs with a small server window %llu, bytes dropped past it %llu\n"
                 "  runs with the sending states taken once %llu, after every tick %llu (states taken %llu,\n"
                 "  requests that reached a server while the run held them %llu)\n"
                 "  requests written while an answer was due %llu, routed %llu\n"
                 "  bodies written: text %llu, like a request %llu, \"PO\" %llu, 1,500 bytes %llu;"
                 " after 100 Continue %llu\n"
                 "  100 Continue answers delivered whole %llu\n"
                 "  requests with %u header lines written %llu, their connections ended by a reset %llu\n",
                 u(m.ullHttpInputs), u(m.ullMergedRetransmissions), u(m.ullMergedDelivered), u(m.ullSynCopies),
                 u(m.ullSynCopiesDelivered), u(m.ullFinsAlone), u(m.ullFinsAloneReordered), u(m.ullSmallWindowRuns),
                 u(m.ullBytesPastWindow), u(m.ullStatesOnce), u(m.ullStatesEveryTick), u(m.ullStatesTaken),
                 u(m.ullStatesRoutedAnyway), u(m.ullPipelinedWritten), u(m.ullPipelinedRouted), u(m.ullBodies[0]),
                 u(m.ullBodies[1]), u(m.ullBodies[2]), u(m.ullBodies[3]), u(m.ullAfterContinue),
                 u(m.ullContinuesDelivered), kManyHeaderLines, u(m.ullManyHeadersWritten),
                 u(m.ullManyHeadersRefused));
    std::fprintf(stderr,
                 "  answers that end with the server's close %llu; requests written behind them %llu, of them\n"
                 "  reaching the closed server %llu, left unserved %llu\n"
                 "  requests with another method written %llu, routed %llu; behind empty lines written %llu,\n"
                 "  routed %llu; with bare-LF line ends written %llu, routed %llu\n"
                 "  chunked bodies in runs that lost or reordered client segments %llu, answered whole %llu\n",
                 u(m.ullClosesSeen), u(m.ullAfterCloseWritten), u(m.ullAfterCloseAtClosed),
                 u(m.ullAfterCloseUnserved), u(m.ullOtherMethodsWritten), u(m.ullOtherMethodsRouted),
                 u(m.ullEmptyLinesWritten), u(m.ullEmptyLinesRouted), u(m.ullBareLfWritten), u(m.ullBareLfRouted),
                 u(m.ullChunkedUnderLoss), u(m.ullChunkedUnderLossAnswered));
    std::fprintf(stderr,
                 "  segments a server dropped whole past its window's right edge %llu\n"
                 "  the executor's own numbers: segments toward a server past what it was sent %llu,\n"
                 "  right edges moved left %llu\n",
                 u(m.ullSegmentsPastWindow), u(m.ullPastSentFound), u(m.ullEdgeLeftFound));
    std::fprintf(stderr,
                 "  clients' round-trip samples %llu, of them from bytes the executor received past a gap %llu;\n"
                 "  largest RTO %llu ms; RTOs past a plain peer's %llu\n",
                 u(m.ullRttSamples), u(m.ullRttPastGapSamples), u(m.ullRtoMaxMs), u(m.ullRtoFound));
    if (m.ullCrowdInputs > 0)
        std::fprintf(stderr,
                     "  crowd inputs (0xF9) %llu: paced %llu, with tricklers %llu, with silent readers %llu;\n"
                     "  request rests held for their pause %llu; honest clients reset while places were free %llu\n",
                     u(m.ullCrowdInputs), u(m.ullCrowdPaced), u(m.ullCrowdTrickle), u(m.ullCrowdSilentRuns),
                     u(m.ullCrowdRestsHeld), u(m.ullHonestResets));
    if (m.ullPeersInputs > 0)
        std::fprintf(stderr,
                     "  peers inputs (0xFA) %llu: server window 100 %llu, slow readers %llu (zero windows delivered\n"
                     "  %llu, window updates %llu); client pure ACKs past the bytes a server has %llu;\n"
                     "  server FINs moved past a gap %llu, FINs that reached the executor past a gap %llu;\n"
                     "  runs with pairs in TIME_WAIT %llu: SYNs answered by a bare ACK %llu, TIME_WAITs ended by\n"
                     "  a reset %llu, SYN-ACKs after one %llu; many-connections runs %llu (%llu connections: whole\n"
                     "  %llu, reset by the executor %llu, two requests on two server connections %llu)\n",
                     u(m.ullPeersInputs), u(m.ullWindow100Runs), u(m.ullSlowReaderRuns), u(m.ullZeroWindows),
                     u(m.ullWindowUpdates), u(m.ullPureAcksPastHeld), u(m.ullFinOvertakes), u(m.ullFinsPastGap),
                     u(m.ullTimeWaitRuns), u(m.ullTimeWaitAcks), u(m.ullTimeWaitEnded), u(m.ullTimeWaitSynAcked),
                     u(m.ullManyRuns), u(m.ullManyClients), u(m.ullManyWhole), u(m.ullManyReset),
                     u(m.ullManyPipelinedTwoServers));
    std::fprintf(stderr, "  %-18s %10s %14s\n", "answers", "written", "reached whole");
    for (uint32_t f = 0; f < kFramings; f++)
        std::fprintf(stderr, "  %-18s %10llu %14llu\n", kFramingNames[f], u(m.ullAnswersWritten[f]),
                     u(m.ullAnswersWhole[f]));
}

/* --------------------------------------------------------------- seeds */

/* The encoder of the byte-stream mode's inputs (layout above kModelMagic). */
class ModelScript {
public:
    enum : uint8_t { kDeliver = 0, kLose = 3, kDuplicate = 4, kReorder = 5, kTime = 6, kFlush = 7 };
    /* close: 0 none, 1 FIN with the last request, 2 after the answers, 3 once acknowledged; mss: 536, 100, 10, 3. */
    struct Client {
        uint8_t ucPort, ucRequests;
        bool bPipelined;
        uint8_t ucClose, ucMss, ucKinds, ucSizes;
    };
    explicit ModelScript(std::initializer_list<Client> clients)
    {
        m_b = {kModelMagic, static_cast<uint8_t>(clients.size() > 1 ? 1 : 0)};
        for (const Client& c : clients) {
            m_b.push_back(static_cast<uint8_t>(c.ucPort | ((c.ucRequests - 1) << 1) | (c.bPipelined ? 8 : 0) |
                                               (c.ucClose << 4) | (c.ucMss << 6)));
            m_b.push_back(c.ucKinds);
            m_b.push_back(c.ucSizes);
        }
    }
    ModelScript& On(uint8_t ucAction, Leg leg, uint8_t x = 0, uint32_t ulTimes = 1)
    {
        for (uint32_t i = 0; i < ulTimes; i++) m_b.push_back(static_cast<uint8_t>(ucAction | (leg << 3) | (x << 5)));
        return *this;
    }
    ModelScript& Deliver(Leg leg, uint32_t ulTimes = 1) { return On(kDeliver, leg, 0, ulTimes); }
    ModelScript& Lose(Leg leg, uint32_t ulTimes = 1) { return On(kLose, leg, 0, ulTimes); }
    ModelScript& Time(uint32_t ulHalfSeconds) { return On(kTime, kClientToExec, 0, ulHalfSeconds); }
    const Bytes& Get() const { return m_b; }

protected:
    ModelScript() = default;
    Bytes m_b;
};

/* The encoder of the HTTP mode's inputs (layout above kHttpMagic). */
class HttpScript : public ModelScript {
public:
    enum : uint8_t { kSynCopy = 2 };
    /* kind: 0 /a/, 1 /b/, 2 POST, 3 GET /, 4 HEAD /a/, 5 POST Expect, 6 POST chunked, 7 210 header lines. */
    /* framing: 0 length, 1 chunked, 2 close, 3 204, 4 304, 5 Connection: close, 6 HTTP/1.0, 7 length then FIN. */
    struct Req {
        uint8_t ucKind, ucBody, ucWhen, ucFraming, ucSize, ucWrites;
        bool bOtherMethod;
    };
    /* empty lines before each request after the first: 0 none, 1 CRLF, 2 LF, 3 two CRLFs. */
    struct Client {
        uint8_t ucPort, ucClose, ucMss;
        bool bMerge, bFinAlone, bAckFirst;
        std::vector<Req> reqs;
        bool bBareLf;
        uint8_t ucEmptyLines;
        bool bFrto = false;
    };
    /* states: 0 free, 1 taken at the start, 2 after every tick; window: 65,535, 600, 200; bExtras: kHttpExtrasMagic. */
    HttpScript(uint8_t ucStates, uint8_t ucWindow, std::initializer_list<Client> clients, bool bExtras = false)
        : HttpScript(ucStates, ucWindow, clients, bExtras ? kHttpExtrasMagic : kHttpMagic, 0)
    {
    }
    /* The byte of kHttpPeersMagic (layout above it). */
    struct Peers {
        uint8_t ucWindow, ucTimeWait;
        bool bFinPastGap;
        uint8_t ucMany;
    };
    HttpScript(uint8_t ucStates, uint8_t ucWindow, const Peers& peers, std::initializer_list<Client> clients)
        : HttpScript(ucStates, ucWindow, clients, kHttpPeersMagic,
                     static_cast<uint8_t>(peers.ucWindow | (peers.ucTimeWait << 2) | (peers.bFinPastGap ? 0x10 : 0) |
                                          (peers.ucMany << 5)))
    {
    }

    /* The byte of kHttpCrowdMagic (layout above it). */
    struct Crowd {
        uint8_t ucPace, ucReaders;
        bool bThink;
        uint8_t ucMany;
    };
    HttpScript(uint8_t ucStates, uint8_t ucWindow, const Peers& peers, const Crowd& crowd,
               std::initializer_list<Client> clients)
        : HttpScript(ucStates, ucWindow, clients, kHttpCrowdMagic,
                     static_cast<uint8_t>(peers.ucWindow | (peers.ucTimeWait << 2) | (peers.bFinPastGap ? 0x10 : 0) |
                                          (peers.ucMany << 5)),
                     static_cast<uint8_t>(crowd.ucPace | (crowd.ucReaders << 2) | (crowd.bThink ? 0x10 : 0) |
                                          (crowd.ucMany << 5)))
    {
    }

private:
    HttpScript(uint8_t ucStates, uint8_t ucWindow, std::initializer_list<Client> clients, uint8_t ucMagic,
               uint8_t ucPeers, uint8_t ucCrowd = 0)
    {
        m_b = {ucMagic, static_cast<uint8_t>((clients.size() > 1 ? 1 : 0) | (ucStates << 1) | (ucWindow << 3))};
        if (ucMagic == kHttpPeersMagic || ucMagic == kHttpCrowdMagic) m_b.push_back(ucPeers);
        if (ucMagic == kHttpCrowdMagic) m_b.push_back(ucCrowd);
        for (const Client& c : clients) {
            m_b.push_back(static_cast<uint8_t>(c.ucPort | ((c.reqs.size() - 1) << 1) | (c.ucClose << 4) | (c.ucMss << 6)));
            m_b.push_back(static_cast<uint8_t>((c.bMerge ? 1 : 0) | (c.bFinAlone ? 2 : 0) | (c.bAckFirst ? 4 : 0) |
                                               (c.bBareLf ? 8 : 0) | (c.ucEmptyLines << 4) | (c.bFrto ? 0x40 : 0)));
            for (const Req& q : c.reqs) {
                m_b.push_back(static_cast<uint8_t>(q.ucKind | (q.ucBody << 3) | (q.ucWhen << 5) |
                                                   (q.bOtherMethod ? 0x80 : 0)));
                m_b.push_back(static_cast<uint8_t>(q.ucFraming | (q.ucSize << 3) | (q.ucWrites << 5)));
            }
        }
    }
public:
    /* A copy of the client's SYN, ulBehind places behind the head of its leg. */
    HttpScript& Syn(uint8_t ucClient, uint8_t ucBehind)
    {
        On(kSynCopy, ucClient != 0 ? kExecToClient : kClientToExec, ucBehind);
        return *this;
    }
};

/* Seeds of the byte-stream mode: each reaches one of the models' paths under loss. */
std::vector<std::pair<const char*, Bytes>> ModelSeeds()
{
    using M = ModelScript;
    constexpr Leg CE = kClientToExec, EC = kExecToClient, ES = kExecToServer, SE = kServerToExec;
    /* kinds: 2 bits each, 0 /a/, 1 /b/, 2 POST, 3 GET /; sizes: 2 bits each, 20, 500, 1400, 3000 bytes. */
    std::vector<std::pair<const char*, Bytes>> v;
    v.push_back({"model-get-no-loss", M({{0, 1, true, 2, 0, 0x00, 0x00}}).Get()});
    /* A request in 10-byte segments that the executor acknowledged; its replay to the server is lost. */
    v.push_back({"model-request-lost-toward-server",
                 M({{0, 1, true, 0, 2, 0x00, 0x01}}).Deliver(CE).Deliver(EC).Deliver(CE, 5).On(M::kFlush, EC)
                     .Deliver(ES).Deliver(SE).Lose(ES).Time(3).Get()});
    /* Two requests in 10-byte segments and the FIN: all acknowledged by the executor, whose SYN is lost. */
    v.push_back({"model-half-close-syn-lost",
                 M({{0, 2, true, 1, 2, 0x00, 0x00}}).Deliver(CE).Deliver(EC).Deliver(CE, 8).Lose(ES)
                     .On(M::kFlush, EC).Time(4).Get()});
    /* The handshake's ACK is lost; the request comes with the FIN. */
    v.push_back({"model-handshake-ack-lost",
                 M({{1, 1, true, 1, 0, 0x02, 0x00}}).Deliver(CE).Deliver(EC).Lose(CE).Deliver(CE).Time(2).Get()});
    /* Pipelined /b/, /a/, /a/ in 10-byte segments, some of them lost or reordered. */
    v.push_back({"model-pipelined-b-a-a",
                 M({{0, 3, true, 2, 2, 0x01, 0x15}}).Deliver(CE).Deliver(EC).Deliver(CE, 3).Lose(CE).Deliver(CE, 4)
                     .On(M::kReorder, CE, 2).Deliver(CE, 6).On(M::kFlush, ES).On(M::kFlush, SE).On(M::kFlush, ES)
                     .Time(2).Get()});
    /* The server's SYN-ACK comes again behind the first answer segments, the first of which is lost. */
    v.push_back({"model-synack-repeated-answer-lost",
                 M({{0, 1, true, 2, 0, 0x03, 0x03}}).Deliver(CE).Deliver(EC).Deliver(CE, 2).Deliver(ES)
                     .On(M::kDuplicate, SE).Deliver(ES).On(M::kReorder, SE, 1).Deliver(SE, 3).Lose(EC)
                     .On(M::kFlush, ES).Time(2).Get()});
    /* Two clients writing each request after the last answer, in 3-byte segments, losses on every leg. */
    v.push_back({"model-two-sequential-clients",
                 M({{0, 3, false, 2, 3, 0x39, 0x06}, {1, 2, false, 3, 1, 0x00, 0x02}}).Deliver(CE, 2).Deliver(EC, 2)
                     .Lose(CE).Deliver(CE, 6).On(M::kDuplicate, CE).Lose(ES).Time(3).On(M::kFlush, ES)
                     .On(M::kFlush, SE).Lose(EC).On(M::kFlush, EC).On(M::kFlush, CE).On(M::kReorder, CE, 1)
                     .On(M::kFlush, CE).Lose(SE).Time(2).Get()});
    /* A POST in 10-byte segments: one in the middle is lost, the end arrives, the gap fills last. */
    v.push_back({"model-post-gap-filled-last",
                 M({{0, 1, true, 0, 2, 0x02, 0x00}}).Deliver(CE).Deliver(EC).Deliver(CE, 2).Lose(CE)
                     .On(M::kFlush, CE).On(M::kFlush, EC).Time(3).Get()});
    /* Pipelined /b/, /b/, GET /, /b/ in 100-byte segments without loss. */
    v.push_back({"model-pipelined-to-two-servers", M({{0, 4, true, 2, 1, 0x75, 0x00}}).Get()});
    /* A POST after the first answer, in 3-byte segments without loss. */
    v.push_back({"model-next-request-in-small-segments", M({{0, 3, false, 2, 3, 0x3B, 0x00}}).Get()});
    /* A POST cut into 3-byte segments whose head is lost, then the client aborts. */
    v.push_back({"model-post-head-lost-then-abort",
                 M({{0, 2, true, 0, 3, 0x0E, 0x00}}).Deliver(CE).Deliver(EC).Deliver(CE).Lose(CE).Deliver(CE, 20)
                     .Time(2).On(M::kFlush, CE).On(M::kFlush, ES).On(M::kFlush, SE).On(M::kTime, CE, 7).Get()});
    return v;
}

/* Seeds of the HTTP mode's extras: one or two for each kind of request and close they add. */
std::vector<std::pair<const char*, Bytes>> HttpExtrasSeeds()
{
    using H = HttpScript;
    using M = ModelScript;
    constexpr Leg CE = kClientToExec, EC = kExecToClient, ES = kExecToServer, SE = kServerToExec;
    constexpr uint8_t A = 0, B = 1, Post = 2, Plain = 3, Chunked = 6;
    /* framings */
    constexpr uint8_t Close = 2, ConnClose = 5, Http10 = 6, ThenFin = 7;
    std::vector<std::pair<const char*, Bytes>> v;
    auto add = [&v](const char* pszName, std::initializer_list<H::Client> clients) {
        v.push_back({pszName, H(0, 0, clients, true).Get()});
    };
    /*
     * Answers that end with the server's close while the next request is on
     * its way; /b/ goes to 192.0.2.22, which no /a/ may reach.
     */
    add("model-x-close-delimited-then-a-pipelined",
        {{0, 0, 0, false, false, false, {{B, 0, 0, Close, 1, 1}, {A, 0, 0, 0, 0, 0}}}});
    add("model-x-connection-close-next-request-crosses",
        {{0, 0, 0, false, false, false, {{B, 0, 0, ConnClose, 1, 3}, {A, 0, 1, 0, 0, 0}}}});
    add("model-x-http10-answer-next-request-same-rules",
        {{0, 0, 0, false, false, false, {{B, 0, 0, Http10, 1, 3}, {B, 0, 1, 0, 0, 0}}}});
    add("model-x-fin-behind-length-keep-alive-race",
        {{0, 0, 0, false, false, false, {{B, 0, 0, ThenFin, 1, 2}, {A, 0, 2, 0, 0, 0}}}});
    add("model-x-three-pipelined-posts-length-then-close",
        {{0, 0, 0, false, false, false, {{Post, 3, 0, 0, 3, 2}, {Post, 0, 0, 0, 2, 0}, {Post, 0, 0, ThenFin, 0, 0}}}});
    /* Pipelined POSTs and a request for another server; the first answer, framed by length, ends with a FIN. */
    {
        H h(0, 0, {{0, 0, 0, false, false, false, {{Post, 3, 0, ThenFin, 3, 0}, {Post, 0, 0, 0, 2, 0}, {A, 0, 0, 0, 0, 0}}}},
            true);
        h.Deliver(CE).Deliver(EC).Deliver(CE, 6).On(M::kFlush, EC).On(M::kFlush, ES).Deliver(SE, 3).Lose(SE)
            .Deliver(SE, 2).Lose(EC).On(M::kFlush, EC).On(M::kFlush, CE).Time(2);
        v.push_back({"model-x-posts-behind-a-lost-answer-that-ends-with-fin", h.Get()});
    }
    /* Methods beyond GET, HEAD and POST on a kept-alive connection. */
    add("model-x-patch-a-after-get-b", {{0, 0, 0, false, false, false, {{B, 0, 0, 0, 0, 0}, {A, 0, 3, 0, 0, 0, true}}}});
    add("model-x-propfind-mkcol-token-kept-alive",
        {{0, 0, 0, false, false, false,
          {{B, 0, 0, 0, 0, 0}, {A, 1, 3, 0, 0, 0, true}, {B, 2, 3, 0, 0, 0, true}, {Plain, 3, 0, 0, 0, 0, true}}}});
    /* Empty lines between requests, and heads with bare LFs. */
    add("model-x-crlf-after-post-then-a",
        {{0, 0, 0, false, false, false, {{Post, 0, 0, 0, 0, 0}, {A, 0, 3, 0, 0, 0}}, false, 1}});
    add("model-x-lf-between-pipelined-requests",
        {{0, 0, 0, false, false, false, {{B, 0, 0, 0, 0, 0}, {A, 0, 0, 0, 0, 0}}, false, 2}});
    add("model-x-bare-lf-kept-alive", {{0, 0, 0, false, false, false, {{B, 0, 0, 0, 0, 0}, {A, 0, 3, 0, 0, 0}}, true}});
    add("model-x-bare-lf-first-request", {{0, 0, 0, false, false, false, {{B, 0, 0, 0, 0, 0}}, true}});
    /* A chunked body of 1,500 bytes in 100-byte segments: one lost, one reordered. */
    {
        H h(0, 0, {{0, 0, 1, false, false, false, {{Chunked, 3, 0, 0, 0, 0}, {A, 0, 3, 0, 0, 0}}}}, true);
        h.Deliver(CE).Deliver(EC).Deliver(CE, 4).Lose(CE).On(M::kReorder, CE, 2).Deliver(CE, 4).On(M::kFlush, EC)
            .On(M::kFlush, ES).On(M::kFlush, SE).On(M::kFlush, CE).Time(1);
        v.push_back({"model-x-chunked-body-lost-and-reordered", h.Get()});
    }
    return v;
}

/*
 * Seeds of the HTTP mode, each showing one fault of the proxy found by it
 * (and, once mended, a path that must stay whole).
 */
std::vector<std::pair<const char*, Bytes>> HttpSeeds()
{
    using H = HttpScript;
    using M = ModelScript;
    constexpr Leg CE = kClientToExec, EC = kExecToClient, ES = kExecToServer, SE = kServerToExec;
    /* kinds */
    constexpr uint8_t A = 0, B = 1, Post = 2, Head = 4, Expect = 5, Chunked = 6, Many = 7;
    std::vector<std::pair<const char*, Bytes>> v;
    /* Two /a/ requests at once, then /b/ after the first answer byte: the answers written in two writes. */
    v.push_back({"model-pipelined-b-cuts-earlier-answers",
                 H(0, 0, {{0, 2, 0, false, false, false, {{A, 0, 0, 0, 2, 1}, {A, 0, 0, 1, 1, 1}, {B, 0, 1, 0, 0, 0}}}}).Get()});
    /* /b/ and /a/ written at once: /a/ must reach a server of its own rules. */
    v.push_back({"model-pipelined-b-a-rules",
                 H(0, 0, {{0, 2, 0, false, false, false, {{B, 0, 0, 0, 0, 0}, {A, 0, 0, 0, 0, 0}}}}).Get()});
    /* The next request in 3-byte segments after the first answer byte; the rest of the answer comes meanwhile. */
    v.push_back({"model-answer-dropped-while-next-request-collected",
                 H(0, 0, {{0, 2, 3, false, false, true, {{A, 0, 0, 0, 1, 3}, {A, 0, 1, 0, 0, 0}}}}).Get()});
    /* A POST with Expect: 100-continue whose body reads as a request for /b/. */
    v.push_back({"model-body-after-100-continue-taken-for-a-request",
                 H(0, 0, {{0, 2, 0, false, false, true, {{Expect, 1, 0, 0, 0, 0}}}}).Get()});
    /* A body after 100 Continue that cannot begin a request: it must pass whole. */
    v.push_back({"model-body-after-100-continue-text",
                 H(0, 0, {{0, 2, 0, false, false, true, {{Expect, 0, 0, 0, 0, 0}}}}).Get()});
    /* A POST with Expect: 100-continue whose body is "PO", a strict prefix of a method. */
    v.push_back({"model-body-after-100-continue-strict-prefix-of-a-method",
                 H(0, 0, {{0, 2, 0, false, false, true, {{Expect, 2, 0, 0, 0, 0}}}}).Get()});
    /* A chunked POST, then GET /a/ in the same segment. */
    v.push_back({"model-request-behind-a-chunked-body-in-one-segment",
                 H(0, 0, {{0, 2, 0, false, false, false, {{Chunked, 0, 0, 0, 0, 0}, {A, 0, 0, 0, 0, 0}}}}).Get()});
    v.push_back({"model-request-behind-a-post-in-one-segment",
                 H(0, 0, {{0, 2, 0, false, false, false, {{Post, 0, 0, 0, 0, 0}, {A, 0, 0, 0, 0, 0}}}}).Get()});
    /* GET /b/ with 210 header lines. */
    v.push_back({"model-request-with-210-header-lines", H(0, 0, {{0, 2, 0, false, false, false, {{Many, 0, 0, 0, 0, 0}}}}).Get()});
    /* HEAD, 204, 304, chunked and close-delimited answers, each request after the last answer. */
    v.push_back({"model-framings-sequential",
                 H(0, 0, {{0, 2, 0, false, false, false,
                           {{Head, 0, 3, 0, 1, 0}, {A, 0, 3, 3, 0, 1}, {A, 0, 3, 4, 1, 2}, {A, 0, 3, 2, 1, 3}}}}).Get()});
    v.push_back({"model-framings-pipelined",
                 H(0, 0, {{0, 2, 0, false, false, false,
                           {{Head, 0, 0, 0, 1, 0}, {A, 0, 0, 1, 1, 3}, {A, 0, 0, 4, 1, 2}, {A, 0, 0, 2, 1, 3}}}}).Get()});
    /* A FIN in a segment of its own reordered ahead of the request's one segment. */
    {
        H h(0, 0, {{0, 1, 0, false, true, false, {{A, 0, 0, 0, 0, 0}}}});
        h.Deliver(CE).Deliver(EC).Deliver(CE).On(M::kReorder, CE, 0).Deliver(CE);
        v.push_back({"model-fin-reordered-ahead-of-data", h.Get()});
    }
    /* The sending states taken at the start, and after every tick: the request's replay to the server is lost. */
    for (uint8_t ucStates : {1, 2}) {
        H h(ucStates, 0, {{0, 0, 2, false, false, false, {{A, 0, 0, 0, 1, 0}}}});
        h.Deliver(CE).Deliver(EC).Deliver(CE, 5).On(M::kFlush, EC).Deliver(ES).Deliver(SE).Lose(ES).Time(3);
        v.push_back({ucStates == 1 ? "model-states-taken-once-request-goes-once"
                                   : "model-states-taken-every-tick-request-goes-once",
                     h.Get()});
    }
    /*
     * A POST in 3-byte segments, its body (four of them) after the split: the
     * last is lost with the server's ACK of the one before, and the client's
     * retransmission joins the two.
     */
    {
        H h(0, 0, {{0, 0, 3, true, false, false, {{Post, 0, 0, 0, 0, 0}, {A, 0, 3, 0, 0, 0}}}});
        h.Deliver(CE).Deliver(EC).Deliver(CE, 19).On(M::kFlush, EC).Deliver(ES).Deliver(SE).On(M::kFlush, ES)
            .On(M::kFlush, SE).On(M::kFlush, EC).Deliver(CE, 3).On(M::kFlush, ES).Deliver(SE, 2).Lose(SE)
            .On(M::kFlush, EC).Lose(CE).Time(3);
        v.push_back({"model-merged-retransmission-stale-cursor", h.Get()});
    }
    /*
     * /a/ and a POST at once in 3-byte segments: the POST's segments and the
     * executor's ACKs are lost; the client's merged retransmission of both
     * comes only once /a/'s answer is in and acknowledged.
     */
    {
        H h(0, 0, {{0, 0, 3, true, false, false, {{A, 0, 0, 0, 0, 0}, {Post, 0, 0, 0, 0, 0}}}});
        h.Deliver(CE).Deliver(EC).Deliver(CE, 12).Lose(CE, 22).Lose(EC, 12).Time(2).On(M::kFlush, ES).On(M::kFlush, SE)
            .On(M::kFlush, ES).On(M::kFlush, SE).On(M::kFlush, EC).On(M::kReorder, CE, 0).Deliver(CE, 2);
        v.push_back({"model-overlapping-retransmission-at-rest-past-the-rules", h.Get()});
    }
    /*
     * A POST of 1,556 bytes to a server whose window is 600: the part the
     * client sends once the server's connection is open lies past that
     * window and is dropped; then a late copy of the client's SYN.
     */
    {
        H h(0, 1, {{0, 0, 0, false, false, false, {{Post, 3, 0, 0, 0, 0}}}});
        h.Deliver(CE).Deliver(EC).Deliver(CE, 3).On(M::kFlush, EC).Deliver(ES).Deliver(SE).Deliver(CE)
            .On(M::kFlush, ES);
        h.Syn(0, 0);
        h.Deliver(CE).Deliver(EC);
        v.push_back({"model-syn-copy-acknowledges-bytes-past-server-window", h.Get()});
    }
    for (auto& seed : HttpExtrasSeeds()) v.push_back(seed);
    return v;
}

/* Seeds of the peers of kHttpPeersMagic: paths that hold on the proxy as it is. */
std::vector<std::pair<const char*, Bytes>> HttpPeersSeeds()
{
    using H = HttpScript;
    constexpr uint8_t A = 0, B = 1;
    constexpr uint8_t ConnClose = 5;
    std::vector<std::pair<const char*, Bytes>> v;
    /* 65 connections of one address, each /a/ and /b/ in one write, answers of 500 bytes. */
    v.push_back({"model-p-65-connections-of-one-address-to-two-servers",
                 H(0, 0, H::Peers{0, 0, false, 1}, {{0, 0, 0, false, false, false, {{A, 0, 0, 0, 1, 0}, {B, 0, 0, 0, 1, 0}}}})
                     .Get()});
    /* An answer with Connection: close whose last segment and FIN overtake the one before; /b/ written at once. */
    v.push_back({"model-p-last-answer-segment-with-fin-past-a-gap",
                 H(0, 0, H::Peers{0, 0, true, 0},
                   {{0, 0, 0, false, false, false, {{A, 0, 0, ConnClose, 2, 0}, {B, 0, 0, 0, 0, 0}}}})
                     .Get()});
    return v;
}

/* Seeds of the crowd of kHttpCrowdMagic. */
std::vector<std::pair<const char*, Bytes>> HttpCrowdSeeds()
{
    using H = HttpScript;
    using M = ModelScript;
    constexpr Leg CE = kClientToExec, EC = kExecToClient, ES = kExecToServer, SE = kServerToExec;
    constexpr uint8_t A = 0, B = 1;
    constexpr uint8_t k72 = 3;
    const H::Peers none{0, 0, false, 0};
    std::vector<std::pair<const char*, Bytes>> v;
    /* 72 connections of one address, each writing GET /a/ as its first line and the rest half a second later. */
    v.push_back({"model-x-fail-72-connections-of-one-address-each-in-two-writes-honest-one-reset",
                 H(0, 0, none, H::Crowd{1, 0, false, k72}, {{0, 0, 0, false, false, false, {{A, 0, 0, 0, 1, 0}}}})
                     .Get()});
    /* Client 0 kept alive moves to another server a second after its answer, while 70 others trickle. */
    v.push_back({"model-x-fail-kept-alive-newcomer-at-its-addresss-share-never-gets-a-place",
                 H(0, 0, none, H::Crowd{3, 0, true, k72},
                   {{0, 0, 0, false, false, false, {{A, 0, 0, 0, 0, 0}, {B, 0, 3, 0, 0, 0}}}})
                     .Get()});
    /* 72 connections pipelining /a/ and /b/; every fourth never acknowledges an answer. */
    v.push_back({"model-x-fail-72-pipelining-one-never-acknowledging-keeps-its-place-out-of-share",
                 H(0, 0, none, H::Crowd{0, 1, false, k72},
                   {{0, 0, 0, false, false, false, {{A, 0, 0, 0, 1, 0}, {B, 0, 0, 0, 1, 0}}}})
                     .Get()});
    /* The same in two writes each; every fourth holds a zero window. */
    v.push_back({"model-x-fail-72-pipelining-one-with-a-zero-window-keeps-its-place-out-of-share",
                 H(0, 0, none, H::Crowd{1, 2, false, k72},
                   {{0, 0, 0, false, false, false, {{A, 0, 0, 0, 2, 0}, {B, 0, 0, 0, 2, 0}}}})
                     .Get()});
    /* A chunked POST in 10-byte segments with its FIN: a body segment is lost, the rest held past the gap, and
       the merged retransmission joins the gap, the held bytes and the FIN. */
    v.push_back({"model-c-chunked-post-merged-retransmission-with-its-fin",
                 H(0, 0, none, H::Crowd{0, 0, false, 0}, {{0, 1, 2, true, false, false, {{6, 1, 0, 0, 0, 0}}}})
                     .Deliver(CE).Deliver(EC).Deliver(CE, 8).Lose(CE).Deliver(CE, 6).On(M::kFlush, ES)
                     .On(M::kFlush, SE).On(M::kFlush, ES).On(M::kFlush, EC).Time(2).On(M::kFlush, CE).Get()});
    /* Kept alive: GET /a/, then a chunked POST in 10-byte segments with the FIN; a segment of its head is lost, the
       rest held past the gap, and the merged retransmission joins the gap, the held bytes and the FIN. */
    v.push_back({"model-c-kept-alive-chunked-post-head-gap-filled-by-a-merged-retransmission-with-its-fin",
                 H(0, 0, none, H::Crowd{0, 0, false, 0},
                   {{0, 1, 2, true, false, false, {{A, 0, 0, 0, 0, 0}, {6, 1, 3, 0, 0, 0}}}})
                     .On(M::kFlush, CE).On(M::kFlush, ES).On(M::kFlush, SE).On(M::kFlush, EC).On(M::kFlush, CE)
                     .On(M::kFlush, ES).On(M::kFlush, SE).On(M::kFlush, EC).On(M::kFlush, CE).On(M::kFlush, ES)
                     .On(M::kFlush, SE).On(M::kFlush, EC).Deliver(CE, 2).Lose(CE).On(M::kFlush, CE)
                     .On(M::kFlush, ES).On(M::kFlush, SE).On(M::kFlush, EC).Time(2).On(M::kFlush, CE)
                     .On(M::kFlush, ES).On(M::kFlush, SE).On(M::kFlush, EC).Time(1).Get()});
    /* A POST of 1,500 bytes by length in 100-byte segments; one of its body is lost, the rest come past the gap. */
    v.push_back({"model-c-post-by-length-body-segment-lost-the-rest-past-the-gap",
                 H(0, 0, none, H::Crowd{0, 0, false, 0}, {{0, 0, 1, false, false, false, {{2, 3, 0, 0, 0, 0}}}})
                     .Deliver(CE).Deliver(EC).Deliver(CE, 4).On(M::kFlush, ES).On(M::kFlush, SE).On(M::kFlush, ES)
                     .On(M::kFlush, EC).Deliver(CE, 3).Lose(CE).On(M::kFlush, CE).On(M::kFlush, ES)
                     .On(M::kFlush, SE).On(M::kFlush, EC).Time(2).On(M::kFlush, CE).On(M::kFlush, ES)
                     .On(M::kFlush, SE).On(M::kFlush, EC).Time(1).Get()});
    /* The same chunked to servers of window 600: the segments past the gap cross a chunk's end, and the
       executor holds them; the client's TCP, with new data to send, takes the ACKs after its timeout as F-RTO
       does. */
    v.push_back({"model-x-fail-server-acks-one-a-segment-after-a-gap-lift-the-clients-rto",
                 H(0, 1, none, H::Crowd{0, 0, false, 0},
                   {{0, 0, 1, false, false, false, {{6, 3, 0, 0, 0, 0}}, false, 0, true}})
                     .Deliver(CE).Deliver(EC).Deliver(CE, 4).On(M::kFlush, ES).On(M::kFlush, SE).On(M::kFlush, ES)
                     .On(M::kFlush, EC).Deliver(CE, 3).Lose(CE).On(M::kFlush, CE).On(M::kFlush, ES)
                     .On(M::kFlush, SE).On(M::kFlush, EC).Time(2).On(M::kFlush, CE).On(M::kFlush, ES)
                     .On(M::kFlush, SE).On(M::kFlush, EC).Time(1).Get()});
    /* A chunked POST with its FIN: a body segment near the end is lost, the rest held past the gap, and the
       merged retransmission joins the gap, the held bytes and the FIN. */
    v.push_back({"model-x-fail-fin-collapsed-over-held-segments-keeps-its-place",
                 H(0, 0, none, H::Crowd{0, 0, false, 0}, {{0, 1, 1, true, false, false, {{6, 3, 0, 0, 0, 0}}}})
                     .Deliver(CE).Deliver(EC).Deliver(CE, 4).On(M::kFlush, ES).On(M::kFlush, SE).On(M::kFlush, ES)
                     .On(M::kFlush, EC).Deliver(CE, 10).Lose(CE).On(M::kFlush, CE).On(M::kFlush, ES)
                     .On(M::kFlush, SE).On(M::kFlush, EC).Time(2).On(M::kFlush, CE).On(M::kFlush, ES)
                     .On(M::kFlush, SE).On(M::kFlush, EC).Time(1).Get()});
    /* The same while 72 connections of its address open 2 s into the run, each in two writes. */
    v.push_back({"model-x-fail-fin-collapsed-over-held-segments-then-a-crowd",
                 H(0, 0, none, H::Crowd{1, 0, true, k72}, {{0, 1, 1, true, false, false, {{6, 3, 0, 0, 0, 0}}}})
                     .Deliver(CE).Deliver(EC).Deliver(CE, 4).On(M::kFlush, ES).On(M::kFlush, SE).On(M::kFlush, ES)
                     .On(M::kFlush, EC).Deliver(CE, 10).Lose(CE).On(M::kFlush, CE).On(M::kFlush, ES)
                     .On(M::kFlush, SE).On(M::kFlush, EC).Time(2).On(M::kFlush, CE).On(M::kFlush, ES)
                     .On(M::kFlush, SE).On(M::kFlush, EC).Time(1).Get()});
    /* A chunked POST collected before its server, a slow reader of 100 bytes, answered: the window holds kept
       bytes back while segments past a gap hold a place, when 72 connections of its address open, each in two
       writes: it gives way. */
    v.push_back({"model-x-fail-give-way-reset-past-kept-bytes-the-window-holds-back",
                 H(0, 0, H::Peers{3, 0, false, 0}, H::Crowd{1, 0, true, k72},
                   {{0, 0, 1, false, false, false, {{6, 3, 0, 0, 0, 0}}}})
                     .Deliver(CE).Deliver(EC).Deliver(CE, 7).Lose(CE).Deliver(CE, 3).On(M::kFlush, ES)
                     .On(M::kFlush, SE).On(M::kFlush, ES).On(M::kFlush, EC).Time(2).Lose(CE).Time(2).Get()});
    return v;
}

std::vector<std::pair<const char*, Bytes>> Seeds()
{
    enum : uint8_t { P80 = 0, P81 = 1, P443 = 2 };
    enum : uint8_t { tData = 0, tAck = 1, tFin = 2, tFinData = 3, tRst = 4, tRstAck = 5, tSyn = 6 };
    enum : uint8_t { sSynAck = 0, sData = 1, sAck = 2, sFin = 3, sFinData = 4, sRst = 5, sRstAck = 6, sSyn = 7 };
    std::vector<std::pair<const char*, Bytes>> v;
    v.push_back({"get-a-both-close",
                 Script().Open(0, P80, false, 0, true).Client(0, tData, 0).Answer().Server(0, sData, 0)
                     .Client(0, tAck).Server(0, sFin).Client(0, tFin).Server(0, sAck).Get()});
    v.push_back({"kept-alive-switch",
                 Script().Open(0, P80, false, 0, true).Client(0, tData, 0).Answer().Server(0, sData, 0)
                     .Client(0, tData, 1).Answer().Server(0, sData, 1).Client(0, tFin).Server(0, sFin)
                     .Client(0, tAck).Get()});
    v.push_back({"request-in-pieces-out-of-order",
                 Script().Open(1, P80, false, 1, true).Client(1, tData, 3).Client(1, tData, 5, kSeqAhead, 12)
                     .Client(1, tData, 4).Client(1, tData, 5).Client(1, tData, 6).Client(1, tData, 7).Answer()
                     .Server(0, sData, 4).Client(1, tRstAck).Get()});
    v.push_back({"address-affinity-two-clients",
                 Script().Open(0, P81, false, 0, true).Client(0, tData, 0).Open(1, P81, false, 2, true)
                     .Client(1, tData, 10).Answer(1).Answer().Server(1, sData, 0).Server(0, sData, 0)
                     .Client(0, tFin).Client(1, tRst).Server(1, sFin).Tick(4).Get()});
    v.push_back({"ssl-session-bound-and-reused",
                 Script().Open(2, P443, false, 0, true).Client(2, tData, 12).Answer().Server(0, sData, 2)
                     .Client(2, tFin).Server(0, sFin).Client(2, tAck).Open(3, P443, false, 3, true)
                     .Client(3, tData, 15).Client(3, tData, 16).Answer().Server(0, sRst).Get()});
    v.push_back({"second-request-before-synack",
                 Script().Open(0, P80, false, 0, true).Client(0, tData, 0).Client(0, tData, 1).Answer()
                     .Answer().Client(0, tFin).Server(0, sFin).Jump(30).Get()});
    v.push_back({"client-fin-before-synack",
                 Script().Open(2, P80, false, 2, true).Client(2, tData, 10).Client(2, tFin).Answer()
                     .Server(0, sData, 0).Server(0, sFin).Client(2, tAck).Get()});
    v.push_back({"half-open-limit",
                 Script().Open(0, P80, false, 0, false).Open(1, P80, false, 1, false).Open(2, P80, false, 2, false)
                     .Open(3, P80, false, 3, false).Open(0, P80, true, 0, true).Client(0, tData, 2).Answer()
                     .Tick(6).Get()});
    v.push_back({"fragments-weights-and-time",
                 Script().Weight(0, 0).Open(3, P80, false, 0, true).Fragments(3, tData, 1, 3, false).Answer()
                     .Server(0, sData, 0).Weight(0, 2).Client(3, tData, 11).Answer().Server(0, sFinData, 5)
                     .Jump(20).Client(3, tFin).Get()});
    v.push_back({"server-syn-to-closing-return-port",
                 Script().Open(0, P81, false, 0, true).Client(0, tData, 0).Answer().Server(0, sFin)
                     .Client(0, tFin).Server(0, sAck).Server(0, sSyn).Server(0, sSynAck).Client(0, tRst).Get()});
    v.push_back({"server-data-before-synack",
                 Script().Open(1, P80, false, 0, true).Client(1, tData, 2).Server(0, sData, 0).Server(0, sRstAck)
                     .Answer().Client(1, tData, 0, kSeqBack, 4).Client(1, tFin).Get()});
    v.push_back({"post-with-body-and-raw",
                 Script().Open(0, P80, false, 1, true).Client(0, tData, 2).Answer().Server(0, sData, 1)
                     .ClientRaw(0, Text("GET /b/q HTTP/1.1\r\nCookie: srv=three\r\n\r\n")).Answer()
                     .Client(0, tRst).Get()});
    for (auto& seed : ModelSeeds()) v.push_back(seed);
    for (auto& seed : HttpSeeds()) v.push_back(seed);
    for (auto& seed : HttpPeersSeeds()) v.push_back(seed);
    for (auto& seed : HttpCrowdSeeds()) v.push_back(seed);
    return v;
}

void WriteSeeds(const char* pszDir)
{
    for (const auto& [pszName, bytes] : Seeds()) {
        const std::string path = std::string(pszDir) + "/" + pszName;
        FILE* pf = std::fopen(path.c_str(), "wb");
        if (pf == nullptr) Fail("cannot write " + path);
        std::fwrite(bytes.data(), 1, bytes.size(), pf);
        std::fclose(pf);
    }
    std::fprintf(stderr, "%zu seeds written to %s\n", Seeds().size(), pszDir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (const char* pszDir = std::getenv("CBR_FUZZ_WRITE_SEEDS")) {
        WriteSeeds(pszDir);
        std::exit(0);
    }
    if (const char* psz = std::getenv("CBR_FUZZ_TRACE")) g_ulTrace = static_cast<uint32_t>(std::atoi(psz));
    if (const char* psz = std::getenv("CBR_FUZZ_NUMBERS")) g_ulJudgeNumbers = static_cast<uint32_t>(std::atoi(psz));
    if (const char* psz = std::getenv("CBR_FUZZ_STATS")) {
        std::atexit(PrintStats);
        g_bOracleKeepsGoing = std::atoi(psz) == 2;
    }
    Load();
    if (g_ulTrace >= 2) {
        peTheZTExecutor->TraceLevel = 5;
        g_ulLogRead = plogTheZTLog->ulPosition;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, size_t ulSize)
{
    if (ulSize > 4096) return 0;
    const int64_t llLive = kl_skb_live_count();
    const uint32_t ulViolations = kl_debug_violation_count();
    Configure();
    Clocks::StartInput();
    g_stats.ullInputs++;

    const uint8_t ucMagic = ulSize > 0 ? pucData[0] : 0;
    if (ucMagic == kModelMagic || ucMagic == kHttpMagic || ucMagic == kHttpExtrasMagic || ucMagic == kHttpPeersMagic ||
        ucMagic == kHttpCrowdMagic) {
        Reader r(pucData + 1, ulSize - 1);
        const bool bPeers = ucMagic == kHttpPeersMagic || ucMagic == kHttpCrowdMagic;
        RunModel(r, ucMagic != kModelMagic, ucMagic == kHttpExtrasMagic || bPeers, bPeers, ucMagic == kHttpCrowdMagic);
    } else {
        Run run{};
        for (uint32_t i = 0; i < kSlots; i++) run.aslot[i].ulAddr = Ip(203, 0, 113, 10 + i / 2);
        run.usIpId = 0x100;
        Stepper stepper(run);
        Reader r(pucData, ulSize);
        for (uint32_t ulStep = 1; ulStep <= kMaxSteps && r.More(); ulStep++) {
            stepper.Step(r);
            CheckAfterStep(ulStep);
        }
    }

    Clocks::HalfSeconds(Clocks::FinalHalfSeconds());
    kl_mem_clear_records();
    CheckAfterAgeing();
    RestoreSendPool();
    kfz::CheckAfterInput(llLive, ulViolations);
    Unconfigure();
    kfz::CheckAfterInput(llLive, ulViolations);
    return 0;
}
