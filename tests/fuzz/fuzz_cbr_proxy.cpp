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
 * An input is a script of up to 64 steps (see the layout above Kind): client segments with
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
 * closing count fell back; every whole TCP segment the module sends has
 * correct checksums; no request is routed for a client connection that never
 * acknowledged the executor's SYN-ACK; no server segment reaches a client
 * before the server acknowledged the executor's SYN (resets aside); no
 * segment 2^20 or more away from its sender's numbers passes to the other
 * side. After the input, once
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
 *                          segments each way, server switches, closes. Over a
 *                          corpus, from the top of the tree:
 *                            CBR_FUZZ_STATS=1 build-fuzz/cmake/tests/fuzz/fuzz_cbr_proxy \
 *                                -runs=0 tests/fuzz/corpus-cbr build-fuzz/cbr/corpus
 *   CBR_FUZZ_WRITE_SEEDS=D writes the hand-made seed scripts into the folder D
 *                          and exits (tests/fuzz/corpus-cbr was made so).
 *
 * Build with clang: -DEXC_FUZZ=ON and CMAKE_CXX_FLAGS containing
 * -fsanitize=fuzzer-no-link,address,undefined (scripts/fuzz.sh cbr does).
 */
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "EXC_AffinityTable.h"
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

/* The module loaded once, on the standard devices, with the executor's own settings. */
void Load()
{
    kl_mem_start();
    kt::AddStandardDevices();
    Expect(kl_module_init(init_module) == 0, "module load");
    Executor* pexec = peTheZTExecutor;
    pexec->NFA = Wire(kNfa);
    pexec->ClientGateway = Wire(kGateway);
    pexec->ulFINTimeout = kFinTimeout;
    kl_mem_clear_records();
}

/*
 * The configuration described at the top, made anew for every input, and
 * what a freshly loaded module has that an input could have moved: the
 * collection's last run. The initial numbers' key is fixed, so that an input
 * run alone meets the same numbers every time.
 */
void Configure()
{
    Module m;
    m.pexec = peTheZTExecutor;
    m.pexec->keyTcpSeq = EXC_SipKey{0x4D2, 0};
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

/* One client slot: what it sent, and what the executor sent it. */
struct Slot {
    uint32_t ulAddr;
    uint16_t usPort;    /* client port */
    uint16_t usDstPort; /* the cluster port */
    uint32_t ulIsn, ulNext;
    bool bHaveExec;
    uint32_t ulExecIsn;  /* the executor's initial number, from its SYN-ACK */
    uint32_t ulExecNext; /* one past the executor's last number toward the client */
    bool bAdvertised;
    uint32_t ulAdvertised; /* the last acknowledgement number the executor sent */
};

/* One connection the executor opened to a server, from its SYN. */
struct ServerConn {
    uint32_t ulServer, ulReturn;
    uint16_t usEphemeral, usMapPort;
    uint32_t ulExecIsn, ulExecNext;
    uint32_t ulIsn, ulNext;
    bool bAnswered;  /* the executor answered the server's SYN-ACK */
    bool bSynAckSent; /* the server sent a SYN-ACK acknowledging the executor's SYN */
    bool bAdvertised;
    uint32_t ulAdvertised;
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
/* The TCP packets that left the module since the last call; fragments after the first are skipped. */
std::vector<Sent> Collect()
{
    std::vector<Sent> v;
    for (const KL_MemPacket& p : kl_mem_routed()) {
        const Bytes& b = p.bytes;
        if (b.size() < 20 || b[9] != 6) continue;
        const size_t ihl = (b[0] & 0x0F) * 4u;
        const size_t tot = Get16(b, 2);
        const uint32_t ulFrag = Get16(b, 6);
        if ((ulFrag & 0x1FFF) != 0 || tot > b.size() || tot < ihl + 20) continue;
        if ((ulFrag & 0x2000) == 0 && !TcpChecksumsRight(b, ihl, tot))
            Fail("a segment left the module with a wrong IP or TCP checksum");
        const TcpView t = ReadTcp(b);
        const Sent s{t.src, t.dst, t.sp, t.dp, t.seq, t.ack, t.flags,
                     tot > ihl + t.thl ? static_cast<uint32_t>(tot - ihl - t.thl) : 0};
        v.push_back(s);
    }
    kl_mem_clear_records();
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
            if ((s.ucFlags & (ACK | RST)) == ACK) {
                slot.bAdvertised = true;
                slot.ulAdvertised = s.ulAck;
            }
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
        if ((s.ucFlags & (ACK | RST)) == ACK) {
            c.bAdvertised = true;
            c.ulAdvertised = s.ulAck;
        }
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
        const bool bFar = (ucFlags & SYN) == 0 && s.bHaveExec && Far(ulSeq, s.ulNext) &&
                          (!s.bAdvertised || Far(ulSeq, s.ulAdvertised));
        NoteClientAck(s, ucFlags, ulAck);
        const Bytes whole = ToCluster(s, ulSeq, ulAck, ucFlags, payload);
        const StepOutcome o =
            m_drv.Inject(bFragments ? Fragment(whole, ucCut & 7, (ucCut & 8) != 0) : std::vector<Bytes>{whole});
        if (bFar && o.ulToServer > 0)
            Fail("a client segment 2^20 or more outside the window was passed to a server");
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

    /* Far enough from a number that no window of the executor (at most 64 KiB) reaches it. */
    static bool Far(uint32_t ulSeq, uint32_t ulNear)
    {
        const int32_t iOff = static_cast<int32_t>(ulSeq - ulNear);
        return iOff > (1 << 20) || iOff < -(1 << 20);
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
        const bool bFar =
            c.bSynAckSent && !bSyn && Far(ulSeq, c.ulNext) && (!c.bAdvertised || Far(ulSeq, c.ulAdvertised));
        if (ucFlags == (SYN | ACK)) NoteSynAckSent(c, ulSeq, ulAck);
        const StepOutcome o = SendFromServer(c, i, ulSeq, ulAck, ucFlags, payload);
        if (bBeforeHandshake && o.ulToClient > 0)
            Fail("a server segment reached a client though the server never acknowledged the executor's SYN");
        if (bFar && o.ulToClient > 0) Fail("a server segment 2^20 or more outside the window reached a client");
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

/* --------------------------------------------------------------- seeds */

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
    if (std::getenv("CBR_FUZZ_STATS") != nullptr) std::atexit(PrintStats);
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

    Run run{};
    for (uint32_t i = 0; i < kSlots; i++) run.aslot[i].ulAddr = Ip(203, 0, 113, 10 + i / 2);
    run.usIpId = 0x100;
    Stepper stepper(run);
    Reader r(pucData, ulSize);
    for (uint32_t ulStep = 1; ulStep <= kMaxSteps && r.More(); ulStep++) {
        stepper.Step(r);
        CheckAfterStep(ulStep);
    }

    Clocks::HalfSeconds(Clocks::FinalHalfSeconds());
    kl_mem_clear_records();
    CheckAfterAgeing();
    kfz::CheckAfterInput(llLive, ulViolations);
    Unconfigure();
    kfz::CheckAfterInput(llLive, ulViolations);
    return 0;
}
