/*
 * oxazt_cmd's connection, affinity and diagnostic commands: which client is
 * on which server (the connection dump with its filters), connection
 * records placed and removed by hand, the affinity records of a sticky port,
 * server-directed affinity (place, remove, clear, collect, list), the
 * half-open and attacking-address reports, bytes and bytes per second, and
 * the debug counters.
 *
 * Each command fills one record at the offsets of the shared payload
 * layouts and prints the answer one line per item.
 */
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "EXC_CommandRecord.h"
#include "EXC_Commands.h"
#include "EXC_ConnectionCommands.h"
#include "oxazt_cmd.h"

namespace oxc {
namespace {

/* A zeroed record of the whole command size for command iCmd, with the length the sender gives. */
struct RecordBuffer {
    // UCB_SIZE bytes, so an answer that fills the whole command record fits. The 8-byte alignment
    // lets the payload structs be cast onto it.
    alignas(8) uint8_t a[UCB_SIZE];
};

// Every command here builds its record this way. ulLength is what prv_SendBuffer later sends, so
// it may be smaller than the buffer, as with sizeof(ConnectionKeyPayload). Each caller reads the
// answer back from the same bytes after the send.
template <typename T>
T* prv_Init(RecordBuffer* pbuf, int32_t iCmd, uint32_t ulLength)
{
    // Zeroing the whole buffer, not just sizeof(T), means any field a command does not set, such
    // as an unused filter, goes out as 0.
    std::memset(pbuf->a, 0, sizeof(pbuf->a));
    T* p = reinterpret_cast<T*>(pbuf->a);
    p->h.iCmd = iCmd;
    p->h.iLength = static_cast<int32_t>(ulLength);
    return p;
}

// Sends only the first iLength bytes of the buffer, reading the length back from the header that
// prv_Init wrote.
int32_t prv_SendBuffer(const char* pszWhat, RecordBuffer* pbuf)
{
    const UCBHeader* ph = reinterpret_cast<const UCBHeader*>(pbuf->a);
    return prv_Send(pszWhat, pbuf->a, static_cast<size_t>(ph->iLength));
}

const char* prv_StateName(uint8_t uc)
{
    // Twelve names, indexed by the TCP state byte of a connection record. For example, 4 gives
    // "ESTBD".
    static const char* const apsz[] = {"CLOSD", "LISTN", "SNSNT", "SNRCV", "ESTBD", "LSTAK",
                                       "TIMWT", "CLSWT", "FNWT1", "FNWT2", "CLSNG", "ABORT"};
    return uc < sizeof(apsz) / sizeof(apsz[0]) ? apsz[uc] : "?????";
}

/* The record's flags as words: made by command, ended, sticky, server side. */
std::string prv_FlagWords(uint8_t ucFlags)
{
    // Each word carries its own leading space, so the result can be appended straight after the
    // idle time. For example, 0x18 gives " by-command sticky". Bits not tested here are not shown.
    std::string s;
    if ((ucFlags & 0x08) != 0) s += " by-command";
    if ((ucFlags & 0x04) != 0) s += " ended";
    if ((ucFlags & 0x10) != 0) s += " sticky";
    if ((ucFlags & 0x80) != 0) s += " server-side";
    return s;
}

// The port arrives in network byte order, so ntohs turns it into the number printed after the
// colon.
std::string prv_Endpoint(uint32_t ulAddr, uint16_t usPortWire)
{
    return prv_AddrText(ulAddr) + ":" + std::to_string(ntohs(usPortWire));
}

/* ---- connections (39, 34, 63) ---- */

/* The filters of command 39 from --client, --client-port, --cluster, --port and --server. */
void prv_ConnectionFilters(const Args& a, ConnectionInfoQuery* pq)
{
    // A flag that is absent leaves its field at the 0 that prv_Init wrote.
    if (prv_Has(a, "client")) pq->ulClientAddr = prv_ParseAddr(prv_Flag(a, "client"));
    if (prv_Has(a, "client-port")) pq->ulClientPort = prv_ParsePort(prv_Flag(a, "client-port"));
    if (prv_Has(a, "cluster")) pq->ulClusterAddr = prv_ParseAddr(prv_Flag(a, "cluster"));
    if (prv_Has(a, "port")) pq->ulClusterPort = prv_ParsePort(prv_Flag(a, "port"));
    if (prv_Has(a, "server")) pq->ulServerAddr = prv_ParseAddr(prv_Flag(a, "server"));
}

// Uses the whole buffer as the record length so the answer can carry up to EXC_CONN_DUMP_MAX dump
// records after the header.
int prv_Connections(const Args& a)
{
    prv_NeedWords(a, 0, "connections [--client A] [--client-port P] [--cluster A] [--port P] [--server A]");
    auto pbuf = std::make_unique<RecordBuffer>();
    ConnectionInfoQuery* pq = prv_Init<ConnectionInfoQuery>(pbuf.get(), EXC_COMMAND_GetConnectionInfo, UCB_SIZE);
    prv_ConnectionFilters(a, pq);
    // Setting ulDetail to 1 is what separates this from connection-count, which sends the same
    // query with ulDetail left at 0 and prints only the totals.
    pq->ulDetail = 1;
    if (prv_SendBuffer("connections", pbuf.get()) != 0) return 1;
    const ConnectionInfoAnswer* pa = reinterpret_cast<const ConnectionInfoAnswer*>(pbuf->a);
    // The count is capped at EXC_CONN_DUMP_MAX so the loop never reads past aItems, even if the
    // answer reports more records.
    const uint32_t ulCount = pa->ulCount < EXC_CONN_DUMP_MAX ? pa->ulCount : EXC_CONN_DUMP_MAX;
    for (uint32_t i = 0; i < ulCount; i++) {
        const ConnectionDumpRecord& r = pa->aItems[i];
        const std::string server = r.ulServerAddr != 0 ? prv_AddrText(r.ulServerAddr) : "none";
        // The idle seconds are ulTimeNow minus the record's ts, computed in unsigned arithmetic. A
        // server address of 0 prints as "none".
        std::printf("%s -> %s server %s %s idle %us%s\n", prv_Endpoint(r.clientAddr, r.usClientPort).c_str(),
                    prv_Endpoint(r.ulClusterAddr, r.ulClusterPort).c_str(), server.c_str(),
                    prv_StateName(r.ucCurrentTCPState), pa->ulTimeNow - r.ts, prv_FlagWords(r.ucFlags).c_str());
    }
    // This prints the count as answered, not the capped ulCount, so it can be larger than the
    // number of lines printed above.
    std::printf("%u connection records shown, %u buffered packets\n", pa->ulCount, pa->ulBufferedPackets);
    return 0;
}

int prv_ConnectionCount(const Args& a)
{
    prv_NeedWords(a, 0, "connection-count [connections' filters]");
    auto pbuf = std::make_unique<RecordBuffer>();
    ConnectionInfoQuery* pq = prv_Init<ConnectionInfoQuery>(pbuf.get(), EXC_COMMAND_GetConnectionInfo, UCB_SIZE);
    prv_ConnectionFilters(a, pq);
    // Same query as connections, but without the detail request. Only ulCount and
    // ulBufferedPackets are read from the answer.
    if (prv_SendBuffer("connection-count", pbuf.get()) != 0) return 1;
    const ConnectionInfoAnswer* pa = reinterpret_cast<const ConnectionInfoAnswer*>(pbuf->a);
    std::printf("%u connection records, %u buffered packets\n", pa->ulCount, pa->ulBufferedPackets);
    return 0;
}

/* Commands 34 and 63: CLUSTER PORT CLIENT CLIENT_PORT SERVER. */
int prv_ConnectionKey(const Args& a, int32_t iCmd, const char* pszWhat, const char* pszDone)
{
    // Exactly five positional words are required: cluster, port, client, client port, then server.
    if (a.words.size() != 5)
        prv_Fail("usage: oxazt_cmd %s CLUSTER PORT CLIENT CLIENT_PORT SERVER [--key N | --name TEXT]", pszWhat);
    // The record is small, sizeof(ConnectionKeyPayload), so a stack buffer is used instead of a
    // heap one.
    RecordBuffer buf;
    ConnectionKeyPayload* p = prv_Init<ConnectionKeyPayload>(&buf, iCmd, sizeof(ConnectionKeyPayload));
    p->ulClusterAddr = prv_ParseAddr(a.words[0]);
    p->usClusterPort = prv_ParsePort(a.words[1]);
    p->ulClientAddr = prv_ParseAddr(a.words[2]);
    p->usClientPort = prv_ParsePort(a.words[3]);
    std::string name;
    // prv_ServerNameKey fills ulServerIdKey from the SERVER word and the flags. The name it
    // returns is not used further here.
    prv_ServerNameKey(a, a.words[4], &name, &p->ulServerIdKey);
    // ulUnread28 takes the SERVER word parsed as an address.
    p->ulUnread28 = prv_ParseAddr(a.words[4]);
    // The printed line takes its endpoints from the record's fields after the send.
    if (prv_SendBuffer(pszWhat, &buf) != 0) return 1;
    std::printf("connection %s -> %s %s\n", prv_Endpoint(p->ulClientAddr, p->usClientPort).c_str(),
                prv_Endpoint(p->ulClusterAddr, p->usClusterPort).c_str(), pszDone);
    return 0;
}

// Add and remove differ only in the command number and the words printed. Both share
// prv_ConnectionKey's argument layout.
int prv_ConnectionAdd(const Args& a)
{
    return prv_ConnectionKey(a, EXC_COMMAND_AllocateConnection, "connection-add", "placed");
}
int prv_ConnectionRemove(const Args& a)
{
    return prv_ConnectionKey(a, EXC_COMMAND_DeallocateConnection, "connection-remove", "removed");
}

/* ---- affinity (52, 59) ---- */

std::string prv_SslIdText(const AffinityDumpRecord& r)
{
    std::string s;
    // The session id length is capped at EXC_AFFINITY_DUMP_SSL_ID bytes so aucSslId is never read
    // past its end.
    const uint32_t ulLen = r.usSslIdLength < EXC_AFFINITY_DUMP_SSL_ID ? r.usSslIdLength : EXC_AFFINITY_DUMP_SSL_ID;
    char sz[3];
    for (uint32_t i = 0; i < ulLen; i++) {
        // Two hex digits per byte, with sz sized for two digits plus the terminator. For example,
        // bytes 0a ff 01 give "0aff01".
        std::snprintf(sz, sizeof(sz), "%02x", r.aucSslId[i]);
        s += sz;
    }
    return s;
}

// Sends the whole buffer so the answer can hold up to EXC_AFFINITY_DUMP_MAX affinity records.
int prv_Affinity(const Args& a)
{
    prv_NeedWords(a, 2, "affinity CLUSTER PORT");
    auto pbuf = std::make_unique<RecordBuffer>();
    AffinityInfoPayload* p = prv_Init<AffinityInfoPayload>(pbuf.get(), EXC_COMMAND_GetAffinityInfo, UCB_SIZE);
    p->ulClusterAddr = prv_ParseAddr(a.words[0]);
    p->usPort = prv_ParsePort(a.words[1]);
    // On the way in, 1 asks for the records. On the way back, the same field is read as the number
    // of records answered.
    p->ulDetailOrCount = 1;
    if (prv_SendBuffer("affinity", pbuf.get()) != 0) return 1;
    // The kind, mask and time are read from the record after the send, since the answer is written
    // over the query.
    std::printf("affinity kind %u, client mask %s\n", p->usAffinityType, prv_AddrText(p->ulStickyMask).c_str());
    // Capped at EXC_AFFINITY_DUMP_MAX so the loop stays inside aItems.
    const uint32_t ulCount = p->ulDetailOrCount < EXC_AFFINITY_DUMP_MAX ? p->ulDetailOrCount : EXC_AFFINITY_DUMP_MAX;
    for (uint32_t i = 0; i < ulCount; i++) {
        const AffinityDumpRecord& r = p->aItems[i];
        // A num of 0x4000 or more is printed as server-directed, with 0x4000 taken off the use
        // count. For example, 0x4003 prints "uses 3 server-directed".
        const bool bPinned = r.num >= 0x4000;
        std::printf("%s -> %s key %u uses %u%s", prv_AddrText(r.ulClientAddr).c_str(),
                    prv_AddrText(r.ulServerAddr).c_str(), r.ulServerIdKey, bPinned ? r.num - 0x4000 : r.num,
                    bPinned ? " server-directed" : "");
        if (r.usSslIdLength != 0) std::printf(" session %s", prv_SslIdText(r).c_str());
        // The idle time is printed only for a record that is not server-directed and has zero
        // uses.
        if (!bPinned && r.num == 0) std::printf(" idle %us", p->ulTimeNow - r.age);
        std::printf("\n");
    }
    std::printf("%u affinity records shown\n", p->ulDetailOrCount);
    return 0;
}

// Turns the signed answers of command 59, and the per-item results of its sub-commands, into
// words. Any code not listed prints "failed".
const char* prv_SdaAnswerText(int32_t i)
{
    switch (i) {
    case -103: return "no such cluster";
    case -104: return "no such port";
    case -105: return "the port is not sticky";
    case -106: return "the port has no affinity table";
    case -107: return "bad sub-command";
    case -108: return "the port's sticky time must be 1 second";
    case -11: return "no such server on the port";
    case -26: return "no such record";
    case -27: return "no free record";
    case -28: return "record exists";
    default: return "failed";
    }
}

/* Sends a command-59 record; 0 when the answer at 20 is 0, else prints it and answers 1. */
int prv_SdaSend(const char* pszWhat, RecordBuffer* pbuf)
{
    // There are two levels of failure. prv_Send's own result, which it prints, comes first. Then
    // comes iAnswer inside the answered record.
    if (prv_SendBuffer(pszWhat, pbuf) != 0) return 1;
    const ServerDirectedAffinityPayload* p = reinterpret_cast<const ServerDirectedAffinityPayload*>(pbuf->a);
    // On success the caller goes on to read the per-item results, or the list, from the same
    // buffer.
    if (p->iAnswer == 0) return 0;
    std::fprintf(stderr, "oxazt_cmd: %s refused: %d %s\n", pszWhat, p->iAnswer, prv_SdaAnswerText(p->iAnswer));
    return 1;
}

// Callers must check that words[0] and words[1] exist before calling, since the cluster and port
// are read from them unconditionally.
ServerDirectedAffinityPayload* prv_SdaInit(RecordBuffer* pbuf, const Args& a, uint32_t ulSub)
{
    ServerDirectedAffinityPayload* p =
        prv_Init<ServerDirectedAffinityPayload>(pbuf, EXC_COMMAND_ServerDirectedAffinity, UCB_SIZE);
    p->ulSubCommand = ulSub;
    p->ulClusterAddr = prv_ParseAddr(a.words[0]);
    p->usPort = prv_ParsePort(a.words[1]);
    return p;
}

/* Prints each item's result of sub-commands 1 and 2; 1 when any failed. */
int prv_SdaItemResults(const ServerDirectedAffinityPayload* p, const char* pszDone)
{
    // Each item's own result is reported, so one refused client does not hide the others. The
    // return value is 1 if at least one item failed.
    int iRc = 0;
    for (uint32_t i = 0; i < p->ulCount; i++) {
        // The per-item result comes back in the item's age field, reinterpreted as signed so
        // negative codes print and map correctly.
        const int32_t iItem = static_cast<int32_t>(p->aItems[i].age);
        if (iItem == 0) {
            std::printf("%s %s\n", prv_AddrText(p->aItems[i].ulClientAddr).c_str(), pszDone);
        } else {
            std::printf("%s: %d %s\n", prv_AddrText(p->aItems[i].ulClientAddr).c_str(), iItem,
                        prv_SdaAnswerText(iItem));
            iRc = 1;
        }
    }
    return iRc;
}

int prv_SdaPlace(const Args& a)
{
    // The words must be CLUSTER PORT followed by whole CLIENT SERVER pairs, so an odd count or
    // fewer than four words is a usage error.
    if (a.words.size() < 4 || a.words.size() % 2 != 0)
        prv_Fail("usage: oxazt_cmd %s CLUSTER PORT CLIENT SERVER [CLIENT SERVER]...", "sda-place");
    auto pbuf = std::make_unique<RecordBuffer>();
    ServerDirectedAffinityPayload* p = prv_SdaInit(pbuf.get(), a, EXC_SDA_INSERT);
    // One item per pair, starting at words[2]. For example, six words give two items. Pairs beyond
    // EXC_AFFINITY_DUMP_MAX are not sent.
    for (size_t i = 2; i + 1 < a.words.size() && p->ulCount < EXC_AFFINITY_DUMP_MAX; i += 2) {
        p->aItems[p->ulCount].ulClientAddr = prv_ParseAddr(a.words[i]);
        p->aItems[p->ulCount].ulServerAddr = prv_ParseAddr(a.words[i + 1]);
        p->ulCount++;
    }
    if (prv_SdaSend("sda-place", pbuf.get()) != 0) return 1;
    return prv_SdaItemResults(p, "placed");
}

// Every word after CLUSTER PORT is one client to remove. Only ulClientAddr of each item is set.
int prv_SdaRemove(const Args& a)
{
    if (a.words.size() < 3) prv_Fail("usage: oxazt_cmd %s CLUSTER PORT CLIENT...", "sda-remove");
    auto pbuf = std::make_unique<RecordBuffer>();
    ServerDirectedAffinityPayload* p = prv_SdaInit(pbuf.get(), a, EXC_SDA_DELETE);
    // Stops at EXC_AFFINITY_DUMP_MAX items. Further clients are left out of the record.
    for (size_t i = 2; i < a.words.size() && p->ulCount < EXC_AFFINITY_DUMP_MAX; i++)
        p->aItems[p->ulCount++].ulClientAddr = prv_ParseAddr(a.words[i]);
    if (prv_SdaSend("sda-remove", pbuf.get()) != 0) return 1;
    return prv_SdaItemResults(p, "removed");
}

// No items are sent. The sub-command alone selects the whole port, and success prints one line.
int prv_SdaClear(const Args& a)
{
    prv_NeedWords(a, 2, "sda-clear CLUSTER PORT");
    auto pbuf = std::make_unique<RecordBuffer>();
    prv_SdaInit(pbuf.get(), a, EXC_SDA_DELETE_ALL);
    if (prv_SdaSend("sda-clear", pbuf.get()) != 0) return 1;
    std::printf("affinity records of the port removed\n");
    return 0;
}

/* Sub-command 173 (every record with its age) or, with --collect, --client or --server, sub-command 4. */
int prv_SdaList(const Args& a)
{
    // Any of --collect, --client or --server chooses the collect sub-command.
    prv_NeedWords(a, 2, "sda-list CLUSTER PORT [--collect 1] [--client A | --server A]");
    auto pbuf = std::make_unique<RecordBuffer>();
    // bCollect is kept for the printing too, where it suppresses the idle time.
    const bool bCollect = prv_Has(a, "collect") || prv_Has(a, "client") || prv_Has(a, "server");
    ServerDirectedAffinityPayload* p = prv_SdaInit(pbuf.get(), a, bCollect ? EXC_SDA_COLLECT_LIST : EXC_SDA_LIST);
    // --client or --server makes the record carry one item as the selector, with ulCount 1 and the
    // unset address left at 0.
    if (prv_Has(a, "client") || prv_Has(a, "server")) {
        p->ulCount = 1;
        if (prv_Has(a, "client")) p->aItems[0].ulClientAddr = prv_ParseAddr(prv_Flag(a, "client"));
        if (prv_Has(a, "server")) p->aItems[0].ulServerAddr = prv_ParseAddr(prv_Flag(a, "server"));
    }
    if (prv_SdaSend("sda-list", pbuf.get()) != 0) return 1;
    const uint32_t ulCount = p->ulCount < EXC_AFFINITY_DUMP_MAX ? p->ulCount : EXC_AFFINITY_DUMP_MAX;
    for (uint32_t i = 0; i < ulCount; i++) {
        const AffinityDumpRecord& r = p->aItems[i];
        const bool bPinned = r.num >= 0x4000;
        std::printf("%s -> %s uses %u%s", prv_AddrText(r.ulClientAddr).c_str(), prv_AddrText(r.ulServerAddr).c_str(),
                    bPinned ? r.num - 0x4000 : r.num, bPinned ? " server-directed" : "");
        // The idle time is printed only in the plain list, and there only for records that are not
        // server-directed and have zero uses.
        if (!bCollect && !bPinned && r.num == 0) std::printf(" idle %us", p->ulTimeNow - r.age);
        std::printf("\n");
    }
    std::printf("%u affinity records\n", p->ulCount);
    return 0;
}

/* ---- reports (65, 67, 68, 53) ---- */

int prv_HalfOpen(const Args& a)
{
    // No arguments are taken. The whole buffer goes out so the answer can list up to
    // EXC_HALF_OPEN_MAX ports.
    prv_NeedWords(a, 0, "half-open");
    auto pbuf = std::make_unique<RecordBuffer>();
    HalfOpenInfoPayload* p = prv_Init<HalfOpenInfoPayload>(pbuf.get(), EXC_COMMAND_GetHalfOpenInfo, UCB_SIZE);
    if (prv_SendBuffer("half-open", pbuf.get()) != 0) return 1;
    // Capped at EXC_HALF_OPEN_MAX so the loop stays inside aItems. The summary still prints the
    // answered count.
    const uint32_t ulCount = p->ulCount < EXC_HALF_OPEN_MAX ? p->ulCount : EXC_HALF_OPEN_MAX;
    for (uint32_t i = 0; i < ulCount; i++) {
        const HalfOpenEntry& e = p->aItems[i];
        // ulPort is narrowed to its low 16 bits, which prv_Endpoint then converts from network
        // order.
        std::printf("%s %s\n", prv_Endpoint(e.ulClusterAddr, static_cast<uint16_t>(e.ulPort)).c_str(),
                    e.bDiscardSYNs != 0 ? "dropping SYNs" : "accepting SYNs");
    }
    std::printf("%u ports limit half-open connections\n", p->ulCount);
    return 0;
}

// Takes CLUSTER PORT. The answer lists the addresses holding half-open connections on that port,
// followed by totals.
int prv_Attackers(const Args& a)
{
    prv_NeedWords(a, 2, "attackers CLUSTER PORT");
    auto pbuf = std::make_unique<RecordBuffer>();
    AttackingAddrsPayload* p = prv_Init<AttackingAddrsPayload>(pbuf.get(), EXC_COMMAND_GetAttackingAddrs, UCB_SIZE);
    p->ulClusterAddr = prv_ParseAddr(a.words[0]);
    p->usPort = prv_ParsePort(a.words[1]);
    if (prv_SendBuffer("attackers", pbuf.get()) != 0) return 1;
    // Capped at EXC_ATTACKING_ADDRS_MAX so the loop stays inside aItems.
    const uint32_t ulCount = p->ulNumAddrs < EXC_ATTACKING_ADDRS_MAX ? p->ulNumAddrs : EXC_ATTACKING_ADDRS_MAX;
    for (uint32_t i = 0; i < ulCount; i++)
        std::printf("%s %u half-open\n", prv_AddrText(p->aItems[i].ulClientAddr).c_str(), p->aItems[i].ulHalfOpen);
    std::printf("%u addresses, %u half-open records, average idle %us\n", p->ulNumAddrs, p->ulNumRecords,
                p->ulAvgIdle);
    return 0;
}

/* An entry of the bytes report at ulOff, or null when it would pass the record's end. */
template <typename T>
const T* prv_BtEntry(const RecordBuffer& buf, uint32_t* pulOff)
{
    // Checks that the entry fits before it is read. For example, with the offset at UCB_SIZE - 4
    // and an 8-byte T, this returns null.
    if (*pulOff + sizeof(T) > UCB_SIZE) return nullptr;
    // Each successful read moves the offset past the entry, so consecutive calls walk the buffer
    // in order.
    const T* p = reinterpret_cast<const T*>(buf.a + *pulOff);
    *pulOff += sizeof(T);
    return p;
}

// The answer is one flat sequence after the header. Each cluster entry is followed by its ports,
// and each port entry by its servers. The counts inside each entry say how many entries follow it.
int prv_Bytes(const Args& a)
{
    prv_NeedWords(a, 0, "bytes");
    auto pbuf = std::make_unique<RecordBuffer>();
    BytesTransferredHeader* ph =
        prv_Init<BytesTransferredHeader>(pbuf.get(), EXC_COMMAND_GetBytesTransferred, UCB_SIZE);
    if (prv_SendBuffer("bytes", pbuf.get()) != 0) return 1;
    std::printf("executor %u kB, %u kB/s\n", ph->ulBytesTransferred, ph->ulBytesPerSecond);
    // The first entry starts at EXC_BT_ENTRIES. From there the offset only grows, as prv_BtEntry
    // consumes entries.
    uint32_t off = EXC_BT_ENTRIES;
    for (uint32_t c = 0; c < ph->ulNumClusters; c++) {
        const BytesTransferredCluster* pc = prv_BtEntry<BytesTransferredCluster>(*pbuf, &off);
        // When an entry would pass the end of the buffer, the report stops with what has been
        // printed and still answers 0.
        if (pc == nullptr) return 0;
        std::printf("  cluster %s %u kB, %u kB/s\n", prv_AddrText(pc->ulClusterAddr).c_str(), pc->ulBytesTransferred,
                    pc->ulBytesPerSecond);
        for (uint32_t p = 0; p < pc->ulNumPorts; p++) {
            const BytesTransferredPort* pp = prv_BtEntry<BytesTransferredPort>(*pbuf, &off);
            if (pp == nullptr) return 0;
            // The port number is the low 16 bits of ulPort, in network order.
            std::printf("    port %u %u kB, %u kB/s\n", ntohs(static_cast<uint16_t>(pp->ulPort)),
                        pp->ulBytesTransferred, pp->ulBytesPerSecond);
            for (uint32_t s = 0; s < pp->ulNumServers; s++) {
                const BytesTransferredServer* ps = prv_BtEntry<BytesTransferredServer>(*pbuf, &off);
                if (ps == nullptr) return 0;
                std::printf("      server %s %u kB (%u bytes not yet counted), %u kB/s\n",
                            prv_AddrText(ps->ulServerAddr).c_str(), ps->ulBytesTransferred, ps->ulUnreportedBytes,
                            ps->ulBytesPerSecond);
            }
        }
    }
    return 0;
}

/* The debug counter that says a closing count fell back to an active one. */
constexpr uint32_t kCountFallbackIndex = 27;

// Uses a stack buffer of sizeof(XMiscPayload). The same bytes are read back as an XMiscReport
// after the send.
int prv_Counters(const Args& a)
{
    prv_NeedWords(a, 0, "counters [--zero 1]");
    RecordBuffer buf;
    XMiscPayload* p = prv_Init<XMiscPayload>(&buf, EXC_COMMAND_XMisc, sizeof(XMiscPayload));
    // With --zero the sub-command is EXC_XMISC_ZeroCounters, otherwise 1. In both cases the answer
    // is printed.
    p->ulSubCommand = prv_Has(a, "zero") ? EXC_XMISC_ZeroCounters : 1;
    if (prv_SendBuffer("counters", &buf) != 0) return 1;
    const XMiscReport* pr = reinterpret_cast<const XMiscReport*>(buf.a);
    static const char* const apszDebug[] = {"SndEncap", "RcvExcap", "NtStarTrue", "NtStarFalse", "SloTimDec",
                                            "SloTimInc", "CPASrvMismatch", "TimeLastSlowTimeout", "NoEphPortAvail",
                                            "NoNPSAvail", "NoCRAvail", "CRsIntactInCT", "CRsFreedFromCT",
                                            "SndRstBadPkts", "NpsRcv", "NpsGet", "NpsFwd", "NpsColoc", "NpsFree"};
    // The 19 named counters are indices 0 to 18 of aulDebug.
    for (uint32_t i = 0; i < sizeof(apszDebug) / sizeof(apszDebug[0]); i++)
        std::printf("%-20s %u\n", apszDebug[i], pr->aulDebug[i]);
    // Index 27 lies beyond the named range, so it is printed separately under its own label.
    std::printf("%-20s %u\n", "CountFallback", pr->aulDebug[kCountFallbackIndex]);
    std::printf("%-20s", "ha primary");
    for (uint32_t v : pr->aulPrimary) std::printf(" %u", v);
    std::printf("\n%-20s", "ha backup");
    for (uint32_t v : pr->aulBackup) std::printf(" %u", v);
    std::printf("\n");
    /* The kernel host's own, since it started (--zero leaves them). */
    OxaztHostCounters host{};
    // If no host counters were answered, which prv_AskHostCounters reports as false, the two
    // receive lines are left out.
    if (prv_AskHostCounters(&host)) {
        std::printf("%-20s %llu\n", "RxFrames", static_cast<unsigned long long>(host.ullSocketFrames));
        std::printf("%-20s %llu\n", "RxFramesLost", static_cast<unsigned long long>(host.ullSocketDrops));
    }
    return 0;
}

}  // namespace

// main looks commands up in this table by name. The help text is the usage that follows the name.
const Command g_aConnectionCommands[] = {
    {"connections", prv_Connections,
     "[--client A] [--client-port P] [--cluster A] [--port P] [--server A]: which client is on which server"},
    {"connection-count", prv_ConnectionCount, "[connections' filters]: count the connection records"},
    {"connection-add", prv_ConnectionAdd, "CLUSTER PORT CLIENT CLIENT_PORT SERVER: send that connection there"},
    {"connection-remove", prv_ConnectionRemove, "CLUSTER PORT CLIENT CLIENT_PORT SERVER: remove a placed one"},
    {"affinity", prv_Affinity, "CLUSTER PORT: the affinity records of a sticky port"},
    {"sda-place", prv_SdaPlace, "CLUSTER PORT CLIENT SERVER...: keep clients on servers"},
    {"sda-remove", prv_SdaRemove, "CLUSTER PORT CLIENT...: remove server-directed records"},
    {"sda-clear", prv_SdaClear, "CLUSTER PORT: remove every affinity record of the port"},
    {"sda-list", prv_SdaList, "CLUSTER PORT [--collect 1] [--client A | --server A]: list affinity records"},
    {"half-open", prv_HalfOpen, "the ports that limit half-open connections"},
    {"attackers", prv_Attackers, "CLUSTER PORT: clients holding half-open connections"},
    {"bytes", prv_Bytes, "bytes and bytes per second of executor, clusters, ports, servers"},
    {"counters", prv_Counters, "[--zero 1]: the debug counters (a kernel host's frames lost on receipt too)"},
};

// The count is derived from the array, so adding an entry needs no other change.
const size_t g_ulNumConnectionCommands = sizeof(g_aConnectionCommands) / sizeof(g_aConnectionCommands[0]);

}  // namespace oxc
