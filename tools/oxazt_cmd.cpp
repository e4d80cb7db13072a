/*
 * oxazt_cmd: sends configuration and report commands to a running executor
 * through its command device and prints the answers as text.
 *
 *   oxazt_cmd [--dev PATH] COMMAND ARGS... [FLAGS]
 *
 * The device is PATH, else $OXAZT_DEVICE, else /dev/oxazt. Each command fills
 * one command record (header plus the command's payload, at the offsets of
 * the shared payload layouts), sends it with the device's client function and
 * reads the answer from the same record. Addresses are dotted IPv4 texts and
 * travel in wire order; ports travel in wire order. A server is named by its
 * key: --key N, else the server key of its ID text (--name, else the dotted
 * address), the key the management natives compute (EXC_ServerKey.h). Exit status: 0 done, 1 the executor refused, 2 bad usage or no
 * device.
 */
#include <arpa/inet.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "EXC_CommandRecord.h"
#include "EXC_Commands.h"
#include "EXC_ConfigCommands.h"
#include "EXC_ConnectionCommands.h"
#include "EXC_ResultTexts.h"
#include "EXC_ServerKey.h"
#include "EXC_Types.h"
#include "oxazt_client.h"
#include "oxazt_cmd.h"

namespace oxc {

namespace {

/* ---- arguments ---- */

/* Flags that take no value. */
bool prv_IsSwitch(const std::string& name)
{
    // These four flags carry no value; main gives each of them the value "1" instead of taking the
    // next word.
    return name == "fixed" || name == "remote" || name == "collocated" || name == "raw";
}

// Reads six colon-separated hexadecimal groups into pMac and exits with status 2 on anything else.
void prv_ParseMac(const std::string& s, uint8_t* pMac)
{
    unsigned int a[6];
    char cEnd;
    // The trailing %c catches junk after the sixth group: "2:0:0:0:0:14x" converts 7 items and
    // fails, while "2:0:0:0:0:14" converts 6 and passes.
    if (std::sscanf(s.c_str(), "%x:%x:%x:%x:%x:%x%c", &a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &cEnd) != 6)
        prv_Fail("not a MAC address: %s", s);
    for (int i = 0; i < 6; i++) {
        // %x accepts any unsigned value, so each group is checked to fit in a byte, and "100"
        // fails.
        if (a[i] > 255) prv_Fail("not a MAC address: %s", s);
        pMac[i] = static_cast<uint8_t>(a[i]);
    }
}

/* ---- sending ---- */

const char* g_pszDevice = nullptr;

// The text printed for -1; main sets it to the result table's text before the tool's own commands
// and to each family's text before searching that family.
const char* g_pszFailedText = "";

/* The text of a result: -1 as the command's family means it, any other code from the shared table. */
const char* prv_ErrName(int32_t iRc) { return iRc == EXC_ERR_FAILED ? g_pszFailedText : EXC_ResultText(iRc); }

/* Sends the record for a question of the tool's own: true when the executor answered 0; nothing printed. */
bool prv_Ask(void* pRec, size_t ulLen)
{
    // Goes through the loaded library when there is one, else through the device; unlike prv_Send
    // it neither prints nor exits on failure.
    const int iRc = prv_LibraryLoaded() ? prv_LibraryCall(pRec, ulLen) : oxazt_client_call(g_pszDevice, 0, pRec, ulLen);
    return iRc >= 0;
}

template <typename T>
bool prv_AskRec(T* p)
{
    // Sends as many bytes as the record's own header says it holds.
    return prv_Ask(p, static_cast<size_t>(p->h.iLength));
}

/* ---- the return address of NAT servers ---- */

/*
 * A server of a port that opens its own connections to the servers (NAT or
 * content-based routing, the FTP control port aside) takes none while its
 * return address is the non-forwarding address, the default: the executor
 * drops every SYN for it. The tool can see that, so it says so after the
 * commands that add or report such a server. A question that fails says
 * nothing; the library's executor runs no packet path and needs no return
 * address.
 */
bool prv_PortOpensServerConnections(uint32_t ulCluster, uint16_t usPort)
{
    // Reads the port's method: nat (1) counts except on FTP control port 21, cbr (2) counts on
    // every port, and mac or any other value does not.
    auto p = prv_Record<PortPayload>(EXC_COMMAND_GetPortStatus);
    p->ClusterAddress = ulCluster;
    p->PortNumber = usPort;
    // No method has this value, so an answer that leaves it untouched counts as neither nat nor
    // cbr.
    p->iMethod = 0xFFFF;
    if (!prv_AskRec(p.get())) return false;
    // usPort is in wire order, which is why it is compared with htons(21).
    if (p->iMethod == 1) return usPort != htons(21);
    return p->iMethod == 2;
}

bool prv_AskNfa(uint32_t* pulNfa)
{
    // Only the non-forwarding address of the status answer is used.
    auto p = prv_Record<ExecutorStatusPayload>(EXC_COMMAND_GetExecutorStatus);
    if (!prv_AskRec(p.get())) return false;
    *pulNfa = p->NFA;
    return true;
}

/* Warns about the server with key ulKey when its return address is not usable. */
void prv_WarnServerReturnAddress(uint32_t ulCluster, uint16_t usPort, uint32_t ulKey, uint32_t ulNfa)
{
    auto p = prv_Record<ServerPayload>(EXC_COMMAND_GetServerStatus);
    p->ClusterAddress = ulCluster;
    p->Port = usPort;
    p->iServerIdKey = ulKey;
    // A failed question prints nothing, like every other check in this group.
    if (!prv_AskRec(p.get())) return;
    // No warning when the return address is set to something other than the non-forwarding
    // address; both that address itself and 0 count as unusable.
    if (p->_sReturnAddress != ulNfa && p->_sReturnAddress != 0) return;
    std::printf("  warning: server %s has no usable return address (%s, set one with --return);"
                " every SYN to it is dropped\n",
                prv_AddrText(p->Address).c_str(), prv_AddrText(p->_sReturnAddress).c_str());
}

/* The warning for the servers of the port with the given keys (all of the port's when pulKeys is null). */
void prv_WarnReturnAddresses(uint32_t ulCluster, uint16_t usPort, const uint32_t* pulKey)
{
    uint32_t ulNfa = 0;
    // Returns early, checked in this order: no check through the library, none for a port that
    // opens no server connections, none when the non-forwarding address cannot be read.
    if (prv_LibraryLoaded() || !prv_PortOpensServerConnections(ulCluster, usPort) || !prv_AskNfa(&ulNfa)) return;
    if (pulKey != nullptr) {
        prv_WarnServerReturnAddress(ulCluster, usPort, *pulKey, ulNfa);
        return;
    }
    auto p = prv_Record<ServerListPayload>(EXC_COMMAND_GetServersList);
    p->ulClusterAddress = ulCluster;
    p->usPort = usPort;
    // ulCount goes out as the capacity of aItems and comes back as the number of servers; the loop
    // stops at the smaller of the two.
    p->ulCount = EXC_SERVER_LIST_MAX;
    if (!prv_AskRec(p.get())) return;
    for (uint32_t i = 0; i < p->ulCount && i < EXC_SERVER_LIST_MAX; i++)
        prv_WarnServerReturnAddress(ulCluster, usPort, p->aItems[i].ulServerIdKey, ulNfa);
}

/* ---- executor ---- */

int prv_Status(const Args& a)
{
    // status takes no words, so any extra word is a usage error with exit status 2.
    prv_NeedWords(a, 0, "status");
    auto p = prv_Record<ExecutorStatusPayload>(EXC_COMMAND_GetExecutorStatus);
    // On refusal prv_SendRec has already printed the reason, and the command ends with status 1.
    if (prv_SendRec("status", p.get()) != 0) return 1;
    std::printf("non-forwarding address %s\n", prv_AddrText(p->NFA).c_str());
    std::printf("trace level %d, log mask 0x%X\n", p->TraceLevel, p->ulLogMask);
    std::printf("clusters %u of at most %u\n", p->NumClusters, p->MaxNumberOfClusters);
    std::printf("FIN count %u, FIN timeout %u s\n", p->FINCount, p->FINTimeout);
    std::printf("port defaults: max servers %u, stale %u s, sticky %u s, affinity %u, weight bound %d, "
                "protocols %u, replicate %u; cluster default max ports %u\n",
                p->DefaultPortMaxServers, p->DefaultPortStaleTimeout, p->DefaultPortStickyTime,
                p->DefaultPortAffinityType, p->DefaultPortWeightBound, p->DefaultPortType, p->DefaultPortReplicate,
                p->DefaultClusterMaxPorts);
    std::printf("client gateway %s\n", prv_AddrText(p->ClientGateway).c_str());
    std::printf("proxy MSS %u (offered to the clients and servers of content-routing ports)\n", p->usProxyMss);
    return 0;
}

int prv_Nfa(const Args& a)
{
    prv_NeedWords(a, 1, "nfa ADDRESS");
    auto p = prv_Record<ExecutorStatusPayload>(EXC_COMMAND_SetExecutorStatus);
    // The Set flag marks the non-forwarding address as the one setting this record carries.
    p->NFA = prv_ParseAddr(a.words[0]);
    p->SetNonForwardingAddress = 1;
    if (prv_SendRec("nfa", p.get()) != 0) return 1;
    std::printf("non-forwarding address set to %s\n", a.words[0].c_str());
    return 0;
}

/*
 * The MSS the executor offers in its own segments: at least 536, the
 * default and what every IPv4 host takes (a smaller one splits requests into
 * more segments, of which a connection holds at most 64 before its server is
 * chosen); at most 65495, the most an IPv4 packet carries past its headers.
 * The executor keeps only the low 16 bits of what it is given.
 */
constexpr long long kProxyMssMin = 536;
constexpr long long kProxyMssMax = 65495;

uint32_t prv_ParseProxyMss(const std::string& s)
{
    // Parses across the whole long long range so that an out-of-range value gets the MSS message
    // with its limits instead of the generic one: "500" and "70000" fail here, "1460" passes.
    const long long v = prv_ParseNum(s, std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max());
    if (v < kProxyMssMin || v > kProxyMssMax)
        prv_Fail("--proxy-mss is from 536 (the default) to 65495; 1460 where every link is Ethernet: %s", s);
    return static_cast<uint32_t>(v);
}

/* Sets the MSS of the executor's own segments (command 53, sub-command 36). */
int prv_SetProxyMss(uint32_t ulMss)
{
    // The MSS travels in the XMisc command, not in the status record.
    auto p = prv_Record<XMiscPayload>(EXC_COMMAND_XMisc);
    p->ulSubCommand = EXC_XMISC_SetProxyMss;
    p->ulArg1 = ulMss;
    return prv_SendRec("set --proxy-mss", p.get()) != 0 ? 1 : 0;
}

/* Whether the command line names a setting that command 2 carries. */
bool prv_HasStatusSetting(const Args& a)
{
    // Lists the settings the status record carries; --proxy-mss is not among them, and
    // --client-gateway-mac only goes along with --client-gateway.
    for (const char* psz : {"trace", "log-mask", "fin-count", "fin-timeout", "client-gateway"})
        if (prv_Has(a, psz)) return true;
    return false;
}

int prv_Set(const Args& a)
{
    prv_NeedWords(a, 0,
                  "set [--trace N] [--log-mask N] [--fin-count N] [--fin-timeout N] [--proxy-mss N]\n"
                  "          [--client-gateway ADDRESS [--client-gateway-mac MAC]]");
    const bool bMss = prv_Has(a, "proxy-mss");
    // The MSS is checked before anything is sent, so a bad value exits with status 2 and changes
    // nothing.
    const uint32_t ulMss = bMss ? prv_ParseProxyMss(prv_Flag(a, "proxy-mss")) : 0;
    auto p = prv_Record<ExecutorStatusPayload>(EXC_COMMAND_SetExecutorStatus);
    if (prv_Has(a, "trace")) {
        // The trace level is limited to -10 through 10; any other value exits as a bad number.
        p->TraceLevel = static_cast<int32_t>(prv_ParseNum(prv_Flag(a, "trace"), -10, 10));
        p->SetTraceLevel = 1;
    }
    if (prv_Has(a, "log-mask")) {
        p->ulLogMask = static_cast<uint32_t>(prv_ParseNum(prv_Flag(a, "log-mask"), 0, 0xFFFFFFFF));
        p->SetLogMask = 1;
    }
    if (prv_Has(a, "fin-count")) {
        p->FINCount = static_cast<uint32_t>(prv_ParseNum(prv_Flag(a, "fin-count"), 0, 0xFFFFFFFF));
        p->SetFINCount = 1;
    }
    if (prv_Has(a, "fin-timeout")) {
        p->FINTimeout = static_cast<uint32_t>(prv_ParseNum(prv_Flag(a, "fin-timeout"), 0, 0xFFFFFFFF));
        p->SetFINTimeout = 1;
    }
    if (prv_Has(a, "client-gateway")) {
        p->ClientGateway = prv_ParseAddr(prv_Flag(a, "client-gateway"));
        // The gateway MAC is read only together with --client-gateway and is ignored on its own.
        if (prv_Has(a, "client-gateway-mac")) prv_ParseMac(prv_Flag(a, "client-gateway-mac"), p->ucClientGatewayMac);
        p->SetClientGateway = 1;
    }
    // The status record goes out unless --proxy-mss is the only setting: "set --proxy-mss 1460"
    // sends just the XMisc, "set --trace 2 --proxy-mss 1460" sends both, and a bare "set" sends a
    // status record with no Set flag raised.
    if ((!bMss || prv_HasStatusSetting(a)) && prv_SendRec("set", p.get()) != 0) return 1;
    // The MSS is sent second, so a refused status record leaves the MSS unchanged.
    if (bMss && prv_SetProxyMss(ulMss) != 0) return 1;
    std::printf("executor settings applied\n");
    return 0;
}

int prv_Report(const Args& a)
{
    prv_NeedWords(a, 0, "report");
    auto p = prv_Record<ExecutorReportPayload>(EXC_COMMAND_GetExecutorReport);
    if (prv_SendRec("report", p.get()) != 0) return 1;
    // Forces a terminator into the last byte of Version so that printing stops inside the field.
    p->Version[sizeof(p->Version) - 1] = '\0';
    std::printf("executor %s, non-forwarding address %s, %u cluster(s)\n", p->Version, prv_AddrText(p->NFA).c_str(),
                p->NumClusters);
    std::printf("packets: total %u, too short %u, to the non-forwarding address %u\n", p->Pcktotal, p->Pcktoshort,
                p->Pcknonforw);
    std::printf("  cluster packets: forwarded %u, discarded %u, errors %u, local %u, own address %u, broadcast %u\n",
                p->PckVECforward, p->PckVECdiscard, p->PckVECerror, p->PckVEClocal, p->PckVECownaddr,
                p->PckVECbroadcast);
    std::printf("  forwarding errors %u, not for a cluster %u\n", p->Pckforwarderr, p->PcknotVEC);
    std::printf("kbytes transferred %u, kbytes per second %u, connections per second %d\n", p->ulBytesTransferred,
                p->iBytesPerSecond, p->iConnectionsPerSecond);
    OxaztHostCounters host{};
    // Host counters come only through the device; the line is left out under --library or when the
    // question fails.
    if (prv_AskHostCounters(&host))
        std::printf("host: received %llu, lost in receive rings %llu of %llu\n",
                    static_cast<unsigned long long>(host.ullReceived),
                    static_cast<unsigned long long>(host.ullSocketDrops),
                    static_cast<unsigned long long>(host.ullSocketFrames));
    return 0;
}

/* ---- clusters ---- */

int prv_ClusterAdd(const Args& a)
{
    prv_NeedWords(a, 1, "cluster-add ADDRESS [--max-ports N] [--primary ADDRESS]");
    // Only the settings given on the command line raise their Set flags.
    auto p = prv_Record<ClusterPayload>(EXC_COMMAND_AddCluster);
    p->Address = prv_ParseAddr(a.words[0]);
    // Max ports is sent only when given; otherwise its Set flag stays off.
    if (prv_Has(a, "max-ports")) {
        p->MaxNumberOfPorts = static_cast<uint32_t>(prv_ParseNum(prv_Flag(a, "max-ports"), 0, 0xFFFFFFFF));
        p->SetMaxNumberOfPorts = 1;
    }
    if (prv_Has(a, "primary")) {
        p->sPrimaryHost = prv_ParseAddr(prv_Flag(a, "primary"));
        p->SetPrimaryHost = 1;
    }
    if (prv_SendRec("cluster-add", p.get()) != 0) return 1;
    std::printf("cluster %s added\n", a.words[0].c_str());
    return 0;
}

int prv_ClusterRemove(const Args& a)
{
    prv_NeedWords(a, 1, "cluster-remove ADDRESS");
    // Removal needs only the cluster's address.
    auto p = prv_Record<ClusterPayload>(EXC_COMMAND_RemoveCluster);
    p->Address = prv_ParseAddr(a.words[0]);
    if (prv_SendRec("cluster-remove", p.get()) != 0) return 1;
    std::printf("cluster %s removed\n", a.words[0].c_str());
    return 0;
}

int prv_Clusters(const Args& a)
{
    prv_NeedWords(a, 0, "clusters");
    auto p = prv_Record<ClusterListPayload>(EXC_COMMAND_GetClustersList);
    // Capacity goes in and the count comes out; the loop is capped by both.
    p->ulCount = EXC_CLUSTER_LIST_MAX;
    if (prv_SendRec("clusters", p.get()) != 0) return 1;
    std::printf("%u cluster(s)\n", p->ulCount);
    for (uint32_t i = 0; i < p->ulCount && i < EXC_CLUSTER_LIST_MAX; i++)
        std::printf("  %s\n", prv_AddrText(p->aItems[i].ulAddress).c_str());
    return 0;
}

int prv_ClusterGet(const Args& a)
{
    prv_NeedWords(a, 1, "cluster-get ADDRESS");
    // The answer fills the same record, which is then printed.
    auto p = prv_Record<ClusterPayload>(EXC_COMMAND_GetClusterStatus);
    p->Address = prv_ParseAddr(a.words[0]);
    if (prv_SendRec("cluster-get", p.get()) != 0) return 1;
    std::printf("cluster %s: %u port(s) of at most %u, primary host %s\n", a.words[0].c_str(), p->NumPorts,
                p->MaxNumberOfPorts, prv_AddrText(p->sPrimaryHost).c_str());
    std::printf("  port defaults: max servers %u, sticky %u s, affinity %u, weight bound %d, protocols %u, "
                "stale %u s\n",
                p->DefaultPortMaxServers, p->DefaultPortStickyTime, p->DefaultPortAffinityType,
                p->DefaultPortWeightBound, p->DefaultPortType, p->DefaultPortStaleTimeout);
    return 0;
}

int prv_ClusterReport(const Args& a)
{
    prv_NeedWords(a, 1, "cluster-report ADDRESS");
    auto p = prv_Record<ClusterReportPayload>(EXC_COMMAND_GetClusterReport);
    p->Address = prv_ParseAddr(a.words[0]);
    if (prv_SendRec("cluster-report", p.get()) != 0) return 1;
    std::printf("cluster %s: %u port(s); dropped SYN (inactive) %u, SYN (finned) %u, FIN %u, ACK %u, RST %u, "
                "other %u; for no port %u; quiesced new %u; kbytes %u, kbytes/s %u, connections/s %d\n",
                a.words[0].c_str(), p->NumPorts, p->SYNonActive, p->SYNonFINNed, p->FINs_Dropped, p->ACKs_Dropped,
                p->RSTs_Dropped, p->PKTs_Dropped, p->PKTnonExisting, p->QuiescNew, p->ulBytesTransferred,
                p->iBytesPerSecond, p->iConnectionsPerSecond);
    return 0;
}

/* ---- ports ---- */

/* Applies the port flags of the command line to a port record. */
void prv_PortFlags(const Args& a, PortPayload* p)
{
    // Method codes are mac 0, nat 1 and cbr 2, the same codes prv_MethodName prints and
    // prv_PortOpensServerConnections tests.
    if (prv_Has(a, "method")) {
        const std::string& m = prv_Flag(a, "method");
        if (m == "mac") p->iMethod = 0;
        else if (m == "nat") p->iMethod = 1;
        else if (m == "cbr") p->iMethod = 2;
        else prv_Fail("method is mac, nat or cbr: %s", m);
        p->SetMethod = 1;
    }
    if (prv_Has(a, "proto")) {
        const std::string& t = prv_Flag(a, "proto");
        // Protocol codes are tcp 1, udp 2 and both 3.
        if (t == "tcp") p->Type = 1;
        else if (t == "udp") p->Type = 2;
        else if (t == "both") p->Type = 3;
        else prv_Fail("proto is tcp, udp or both: %s", t);
        p->SetType = 1;
    }
    if (prv_Has(a, "sticky")) {
        p->StickyTime = static_cast<uint32_t>(prv_ParseNum(prv_Flag(a, "sticky"), 0, 0xFFFFFFFF));
        p->SetStickyTime = 1;
    }
    if (prv_Has(a, "affinity")) {
        p->AffinityType = static_cast<uint16_t>(prv_ParseNum(prv_Flag(a, "affinity"), 0, 65535));
        p->SetAffinityType = 1;
    }
    if (prv_Has(a, "sticky-bits")) {
        // Sticky bits range from 0 to 32.
        p->iStickyBits = static_cast<uint32_t>(prv_ParseNum(prv_Flag(a, "sticky-bits"), 0, 32));
        p->SetStickyBits = 1;
    }
    if (prv_Has(a, "max-servers")) {
        p->MaxNumberOfServers = static_cast<uint32_t>(prv_ParseNum(prv_Flag(a, "max-servers"), 0, 0xFFFFFFFF));
        p->SetMaxNumberOfServers = 1;
    }
    if (prv_Has(a, "weight-bound")) {
        // The weight bound is a signed 16-bit value, from -32768 to 32767.
        p->WeightBound = static_cast<int16_t>(prv_ParseNum(prv_Flag(a, "weight-bound"), -32768, 32767));
        p->SetWeightBound = 1;
    }
    if (prv_Has(a, "stale")) {
        p->StaleTimeout = static_cast<uint32_t>(prv_ParseNum(prv_Flag(a, "stale"), 0, 0xFFFFFFFF));
        p->SetStaleTimeout = 1;
    }
    if (prv_Has(a, "max-half-open")) {
        p->iMaxHalfOpen = static_cast<uint32_t>(prv_ParseNum(prv_Flag(a, "max-half-open"), 0, 0xFFFFFFFF));
        p->SetMaxHalfOpen = 1;
    }
}

const char* prv_PortUsage()
{
    return "port-add|port-set CLUSTER PORT [--method mac|nat|cbr] [--proto tcp|udp|both] [--sticky SECONDS]\n"
           "          [--affinity N] [--sticky-bits N] [--max-servers N] [--weight-bound N] [--stale SECONDS]\n"
           "          [--max-half-open N]";
}

// Shared by port-add and port-set; only the command number and the printed words differ.
int prv_PortChange(const Args& a, int32_t iCmd, const char* pszWhat, const char* pszDone)
{
    prv_NeedWords(a, 2, prv_PortUsage());
    auto p = prv_Record<PortPayload>(iCmd);
    p->ClusterAddress = prv_ParseAddr(a.words[0]);
    // prv_ParsePort gives the port in wire order.
    p->PortNumber = prv_ParsePort(a.words[1]);
    prv_PortFlags(a, p.get());
    if (prv_SendRec(pszWhat, p.get()) != 0) return 1;
    std::printf("port %s:%s %s\n", a.words[0].c_str(), a.words[1].c_str(), pszDone);
    return 0;
}

int prv_PortRemove(const Args& a)
{
    prv_NeedWords(a, 2, "port-remove CLUSTER PORT");
    auto p = prv_Record<PortPayload>(EXC_COMMAND_RemovePort);
    p->ClusterAddress = prv_ParseAddr(a.words[0]);
    p->PortNumber = prv_ParsePort(a.words[1]);
    if (prv_SendRec("port-remove", p.get()) != 0) return 1;
    std::printf("port %s:%s removed\n", a.words[0].c_str(), a.words[1].c_str());
    return 0;
}

int prv_Ports(const Args& a)
{
    prv_NeedWords(a, 1, "ports CLUSTER");
    auto p = prv_Record<PortListPayload>(EXC_COMMAND_GetPortsList);
    p->ulClusterAddress = prv_ParseAddr(a.words[0]);
    p->ulCount = EXC_PORT_LIST_MAX;
    if (prv_SendRec("ports", p.get()) != 0) return 1;
    std::printf("cluster %s: %u port(s)\n", a.words[0].c_str(), p->ulCount);
    for (uint32_t i = 0; i < p->ulCount && i < EXC_PORT_LIST_MAX; i++)
        std::printf("  %u\n", ntohs(p->aItems[i].usPort));
    return 0;
}

const char* prv_MethodName(uint16_t usMethod)
{
    switch (usMethod) {
    case 0: return "mac";
    case 1: return "nat";
    case 2: return "cbr";
    default: return "?";
    }
}

int prv_PortGet(const Args& a)
{
    prv_NeedWords(a, 2, "port-get CLUSTER PORT");
    auto p = prv_Record<PortPayload>(EXC_COMMAND_GetPortStatus);
    p->ClusterAddress = prv_ParseAddr(a.words[0]);
    p->PortNumber = prv_ParsePort(a.words[1]);
    // The same untouched-answer mark as in prv_PortOpensServerConnections; a method left at it
    // prints as "?".
    p->iMethod = 0xFFFF;
    if (prv_SendRec("port-get", p.get()) != 0) return 1;
    std::printf("port %s:%s: method %s, protocols %u, %u server(s) of at most %u, weight bound %d\n",
                a.words[0].c_str(), a.words[1].c_str(), prv_MethodName(p->iMethod), p->Type, p->NumServers,
                p->MaxNumberOfServers, p->WeightBound);
    // The cross port comes back in wire order.
    std::printf("  sticky %u s (affinity %u, %u bits), stale %u s, max half-open %u, cross port %u\n", p->StickyTime,
                p->AffinityType, p->iStickyBits, p->StaleTimeout, p->iMaxHalfOpen, ntohs(p->iCrossPort));
    return 0;
}

int prv_PortReport(const Args& a)
{
    prv_NeedWords(a, 2, "port-report CLUSTER PORT");
    auto p = prv_Record<PortReportPayload>(EXC_COMMAND_GetPortReport);
    p->ClusterAddress = prv_ParseAddr(a.words[0]);
    p->PortNumber = prv_ParsePort(a.words[1]);
    if (prv_SendRec("port-report", p.get()) != 0) return 1;
    std::printf("port %s:%s: %u server(s) (%u down, %u local), max weight %d, %u rule(s); active connections %u, "
                "half-open %u; kbytes %u, kbytes/s %u, connections/s %d\n",
                a.words[0].c_str(), a.words[1].c_str(), p->NumServers, p->NumNodesDown, p->NumNodesLocal,
                p->MaxWeight, p->NumRules, p->ActiveConnections, p->iNumHalfOpen, p->ulBytesTransferred,
                p->iBytesPerSecond, p->iConnectionsPerSecond);
    // After the counters, warns about each server of the port whose return address cannot carry
    // the connections a nat or cbr port opens.
    prv_WarnReturnAddresses(p->ClusterAddress, p->PortNumber, nullptr);
    return 0;
}

/* ---- servers ---- */

/* Applies the server settings of the command line to a server record. */
void prv_ServerFlags(const Args& a, ServerPayload* p)
{
    if (prv_Has(a, "weight")) {
        // Each flag that is given sets both its value and its Set flag; absent flags leave both
        // untouched.
        p->_iWeight = static_cast<int16_t>(prv_ParseNum(prv_Flag(a, "weight"), -32768, 32767));
        p->SetWeight = 1;
    }
    // --fixed, --remote and --collocated are switches, set by their mere presence.
    if (prv_Has(a, "fixed")) {
        p->_bFixedWeight = 1;
        p->SetFixedWeight = 1;
    }
    if (prv_Has(a, "remote")) {
        p->ucServerType = 1;
        p->SetServerType = 1;
    }
    if (prv_Has(a, "router")) {
        p->_sRouterAddress = prv_ParseAddr(prv_Flag(a, "router"));
        p->SetRouterAddress = 1;
    }
    if (prv_Has(a, "return")) {
        p->_sReturnAddress = prv_ParseAddr(prv_Flag(a, "return"));
        p->SetReturnAddress = 1;
    }
    if (prv_Has(a, "collocated")) {
        p->bCollocated = 1;
        p->SetCollocated = 1;
    }
    if (prv_Has(a, "server-sticky")) {
        // --server-sticky takes 0 or 1, and --quiesce takes 0, 1 or 2.
        p->bSticky = static_cast<uint32_t>(prv_ParseNum(prv_Flag(a, "server-sticky"), 0, 1));
        p->SetSticky = 1;
    }
    if (prv_Has(a, "quiesce")) {
        p->_iQuiesced = static_cast<uint32_t>(prv_ParseNum(prv_Flag(a, "quiesce"), 0, 2));
        p->SetQuiesced = 1;
    }
}

/* A server record naming CLUSTER PORT ADDRESS (the first three words). */
std::unique_ptr<ServerPayload> prv_ServerRecord(const Args& a, int32_t iCmd)
{
    // The first three words are the cluster, the port and the server's address; the ID text is
    // --name or the address word, and the key is --key or that text's server key.
    auto p = prv_Record<ServerPayload>(iCmd);
    p->ClusterAddress = prv_ParseAddr(a.words[0]);
    p->Port = prv_ParsePort(a.words[1]);
    p->Address = prv_ParseAddr(a.words[2]);
    std::string name;
    prv_ServerNameKey(a, a.words[2], &name, &p->iServerIdKey);
    // Copies the name without a terminator; prv_ServerNameKey has already capped it at 64
    // characters.
    std::memcpy(p->sServerID, name.data(), name.size());
    return p;
}

int prv_ServerAdd(const Args& a)
{
    prv_NeedWords(a, 3,
                  "server-add CLUSTER PORT ADDRESS [--weight N] [--fixed] [--name TEXT] [--key N] [--mac MAC]\n"
                  "          [--map-port N] [--return ADDRESS] [--router ADDRESS] [--remote] [--collocated]\n"
                  "          [--server-sticky 0|1] [--quiesce 0|1|2] [--cookie-id TEXT]");
    auto p = prv_ServerRecord(a, EXC_COMMAND_AddServer);
    // Without --map-port the server is reached on the port itself, and both values are in wire
    // order.
    p->_iMapPort = prv_Has(a, "map-port") ? prv_ParsePort(prv_Flag(a, "map-port")) : p->Port;
    if (prv_Has(a, "mac")) prv_ParseMac(prv_Flag(a, "mac"), p->ucPhysicalAddress);
    if (prv_Has(a, "cookie-id")) {
        const std::string id = prv_Flag(a, "cookie-id");
        // The ID must be shorter than the field, so at least one byte of the field remains after
        // the text.
        if (id.size() >= sizeof(p->ActiveCookieID)) prv_Fail("active cookie ID too long: %s", id);
        std::memcpy(p->ActiveCookieID, id.data(), id.size());
    }
    prv_ServerFlags(a, p.get());
    if (prv_SendRec("server-add", p.get()) != 0) return 1;
    std::printf("server %s (key 0x%X) added to %s:%s\n", a.words[2].c_str(), p->iServerIdKey, a.words[0].c_str(),
                a.words[1].c_str());
    // Warns only about the server just added, named by its key.
    prv_WarnReturnAddresses(p->ClusterAddress, p->Port, &p->iServerIdKey);
    return 0;
}

int prv_ServerSet(const Args& a)
{
    prv_NeedWords(a, 3, "server-set CLUSTER PORT ADDRESS [server-add's settings]");
    // server-set reads only the settings flags; --mac, --map-port and --cookie-id are read by
    // server-add alone.
    auto p = prv_ServerRecord(a, EXC_COMMAND_SetServerStatus);
    prv_ServerFlags(a, p.get());
    if (prv_SendRec("server-set", p.get()) != 0) return 1;
    std::printf("server %s of %s:%s changed\n", a.words[2].c_str(), a.words[0].c_str(), a.words[1].c_str());
    return 0;
}

int prv_ServerRemove(const Args& a)
{
    prv_NeedWords(a, 3, "server-remove CLUSTER PORT ADDRESS [--name TEXT] [--key N]");
    // Removal names the server by cluster, port and key; no settings are read.
    auto p = prv_ServerRecord(a, EXC_COMMAND_RemoveServer);
    if (prv_SendRec("server-remove", p.get()) != 0) return 1;
    std::printf("server %s removed from %s:%s\n", a.words[2].c_str(), a.words[0].c_str(), a.words[1].c_str());
    return 0;
}

int prv_ServerGet(const Args& a)
{
    prv_NeedWords(a, 3, "server-get CLUSTER PORT ADDRESS [--name TEXT] [--key N]");
    auto p = prv_ServerRecord(a, EXC_COMMAND_GetServerStatus);
    if (prv_SendRec("server-get", p.get()) != 0) return 1;
    const uint8_t* m = p->ucPhysicalAddress;
    std::printf("server %s: address %s, weight %d%s, map port %u, %s, MAC %02x:%02x:%02x:%02x:%02x:%02x\n",
                a.words[2].c_str(), prv_AddrText(p->Address).c_str(), p->_iWeight, p->_bFixedWeight ? " (fixed)" : "",
                ntohs(p->_iMapPort), p->ucServerType == 1 ? "remote" : "local", m[0], m[1], m[2], m[3], m[4], m[5]);
    std::printf("  router %s, return address %s, collocated %u, sticky %u, quiesced %u\n",
                prv_AddrText(p->_sRouterAddress).c_str(), prv_AddrText(p->_sReturnAddress).c_str(), p->bCollocated,
                p->bSticky, p->_iQuiesced);
    return 0;
}

int prv_ServerReport(const Args& a)
{
    prv_NeedWords(a, 3, "server-report CLUSTER PORT ADDRESS [--name TEXT] [--key N]");
    auto p = prv_Record<ServerReportPayload>(EXC_COMMAND_GetServerReport);
    p->ulClusterAddress = prv_ParseAddr(a.words[0]);
    p->usPort = prv_ParsePort(a.words[1]);
    std::string name;
    // The report record has its own layout, so the key is filled in here instead of through
    // prv_ServerRecord, and no ID text is sent.
    prv_ServerNameKey(a, a.words[2], &name, &p->iServerIdKey);
    if (prv_SendRec("server-report", p.get()) != 0) return 1;
    std::printf("server %s: connections %u (TCP %u, UDP %u), active %u, finished %u, complete %u; kbytes %u, "
                "kbytes/s %u\n",
                a.words[2].c_str(), p->TotalConnections, p->TotalTCPConnections, p->TotalUDPConnections,
                p->ActiveConnections, p->FINishedConnections, p->CompleteConnections, p->ulBytesTransferred,
                p->iBytesPerSecond);
    prv_WarnReturnAddresses(p->ulClusterAddress, p->usPort, &p->iServerIdKey);
    return 0;
}

int prv_ServerMark(const Args& a, int32_t iCmd, const char* pszWhat, const char* pszDone)
{
    prv_NeedWords(a, 3, "server-down|server-up CLUSTER PORT ADDRESS [--name TEXT] [--key N]");
    // The record is sized for exactly one list entry, matching the count of 1.
    auto p = prv_Record<ServerListPayload>(iCmd, 48 + sizeof(ServerListEntry));
    p->ulClusterAddress = prv_ParseAddr(a.words[0]);
    p->usPort = prv_ParsePort(a.words[1]);
    p->ulCount = 1;
    std::string name;
    // The server goes in as the only entry, named by its key.
    prv_ServerNameKey(a, a.words[2], &name, &p->aItems[0].ulServerIdKey);
    if (prv_SendRec(pszWhat, p.get()) != 0) {
        // On refusal the entry's own result is printed as well, after prv_SendRec's message.
        std::fprintf(stderr, "oxazt_cmd: server %s: %d %s\n", a.words[2].c_str(), p->aItems[0].iRC,
                     prv_ErrName(p->aItems[0].iRC));
        return 1;
    }
    std::printf("server %s %s\n", a.words[2].c_str(), pszDone);
    return 0;
}

int prv_Servers(const Args& a)
{
    prv_NeedWords(a, 2, "servers CLUSTER PORT");
    auto p = prv_Record<ServerWeightsPayload>(EXC_COMMAND_GetServerWeights);
    p->sClusterAddress = prv_ParseAddr(a.words[0]);
    p->iPortNumber = prv_ParsePort(a.words[1]);
    // Capacity goes in and the count comes out, as for the cluster list.
    p->ulCount = EXC_SERVER_WEIGHTS_MAX;
    if (prv_SendRec("servers", p.get()) != 0) return 1;
    std::printf("port %s:%s: %u server(s)\n", a.words[0].c_str(), a.words[1].c_str(), p->ulCount);
    for (uint32_t i = 0; i < p->ulCount && i < EXC_SERVER_WEIGHTS_MAX; i++) {
        ServerWeightEntry& e = p->aItems[i];
        // Terminates each name inside its field before it is printed.
        e.szServerName[sizeof(e.szServerName) - 1] = '\0';
        std::printf("  %-16s %-15s weight %3d%s  connections %u, active %u\n", e.szServerName,
                    prv_AddrText(e.iAddress).c_str(), e.iWeight, e.bFixedWeight ? " fixed" : "", e.iTotalConns,
                    e.iActiveConns);
    }
    return 0;
}

int prv_Weight(const Args& a)
{
    // weight takes exactly four words, the last being the weight; the usage text is passed as the
    // argument so that it is printed as it stands.
    if (a.words.size() != 4) prv_Fail("usage: oxazt_cmd %s", "weight CLUSTER PORT ADDRESS WEIGHT [--fixed] [--key N]");
    // The record is sized for one weight entry.
    auto p = prv_Record<ServerWeightsPayload>(EXC_COMMAND_SetServerWeights, 28 + sizeof(ServerWeightEntry));
    p->sClusterAddress = prv_ParseAddr(a.words[0]);
    p->iPortNumber = prv_ParsePort(a.words[1]);
    p->ulCount = 1;
    std::string name;
    prv_ServerNameKey(a, a.words[2], &name, &p->aItems[0].iServerIdKey);
    // The weight is signed 16-bit, from -32768 to 32767.
    p->aItems[0].iWeight = static_cast<int16_t>(prv_ParseNum(a.words[3], -32768, 32767));
    // The fixed flag comes from --fixed on every call, so a weight sent without it goes as not
    // fixed.
    p->aItems[0].bFixedWeight = prv_Has(a, "fixed") ? 1 : 0;
    if (prv_SendRec("weight", p.get()) != 0) {
        std::fprintf(stderr, "oxazt_cmd: server %s: %d %s\n", a.words[2].c_str(), p->aItems[0].iRC,
                     prv_ErrName(p->aItems[0].iRC));
        return 1;
    }
    std::printf("server %s weight %s\n", a.words[2].c_str(), a.words[3].c_str());
    return 0;
}

/* ---- log ring ---- */

int prv_Log(const Args& a)
{
    prv_NeedWords(a, 0, "log [--bytes N]");
    auto p = prv_Record<LogReadPayload>(EXC_COMMAND_XLogTail);
    // --bytes asks for up to EXC_LOG_READ_MAX bytes; without it the largest amount is asked for.
    p->ulCount = prv_Has(a, "bytes") ? static_cast<uint32_t>(prv_ParseNum(prv_Flag(a, "bytes"), 0, EXC_LOG_READ_MAX))
                                     : EXC_LOG_READ_MAX;
    if (prv_SendRec("log", p.get()) != 0) return 1;
    /* The answer carries no length: the copied text ends at the first zero byte (the rest of the record is zero). */
    const char* pText = reinterpret_cast<const char*>(p.get()) + UCB_HEADER_SIZE;
    // strnlen stops at the count asked for, so an answer with no zero byte in that range is
    // printed up to the count.
    size_t ulLen = strnlen(pText, p->ulCount);
    std::fwrite(pText, 1, ulLen, stdout);
    // Adds a line end when the text does not end with one; an empty answer prints nothing.
    if (ulLen > 0 && pText[ulLen - 1] != '\n') std::printf("\n");
    return 0;
}

int prv_LogClear(const Args& a)
{
    prv_NeedWords(a, 0, "log-clear");
    /* The command has no payload; senders send a record of 280 bytes. */
    auto p = prv_Record<UCB>(EXC_COMMAND_XLogClear, 280);
    if (prv_SendRec("log-clear", p.get()) != 0) return 1;
    std::printf("log cleared\n");
    return 0;
}

/* ---- main ---- */

int prv_PortAdd(const Args& a) { return prv_PortChange(a, EXC_COMMAND_AddPort, "port-add", "added"); }

int prv_PortSet(const Args& a) { return prv_PortChange(a, EXC_COMMAND_SetPortStatus, "port-set", "changed"); }

int prv_ServerDown(const Args& a) { return prv_ServerMark(a, EXC_COMMAND_SetServerDown, "server-down", "marked down"); }

int prv_ServerUp(const Args& a) { return prv_ServerMark(a, EXC_COMMAND_SetServerUp, "server-up", "marked up"); }

// main looks a command up here first and then in the families in their order, and the first name
// that matches runs.
const Command g_aCommands[] = {
    {"status", prv_Status, "the executor's settings"},
    {"nfa", prv_Nfa, "ADDRESS: set the non-forwarding address"},
    {"set", prv_Set,
     "[--trace N] [--log-mask N] [--fin-count N] [--fin-timeout N] [--client-gateway ADDRESS]\n"
     "                  [--proxy-mss N]: N the MSS offered by content-routing ports, 536 (default) to 65495"},
    {"report", prv_Report, "the executor's version and packet counters (a kernel host's frames lost on receipt too)"},
    {"cluster-add", prv_ClusterAdd, "ADDRESS [--max-ports N] [--primary ADDRESS]"},
    {"cluster-remove", prv_ClusterRemove, "ADDRESS"},
    {"clusters", prv_Clusters, "list the clusters"},
    {"cluster-get", prv_ClusterGet, "ADDRESS: a cluster's settings"},
    {"cluster-report", prv_ClusterReport, "ADDRESS: a cluster's counters"},
    {"port-add", prv_PortAdd, "CLUSTER PORT [--method mac|nat|cbr] [--proto tcp|udp|both] [--sticky S] ..."},
    {"port-set", prv_PortSet, "CLUSTER PORT [port-add's settings]"},
    {"port-remove", prv_PortRemove, "CLUSTER PORT"},
    {"ports", prv_Ports, "CLUSTER: list a cluster's ports"},
    {"port-get", prv_PortGet, "CLUSTER PORT: a port's settings"},
    {"port-report", prv_PortReport, "CLUSTER PORT: a port's counters"},
    {"server-add", prv_ServerAdd, "CLUSTER PORT ADDRESS [--weight N] [--mac MAC] [--return ADDRESS] ..."},
    {"server-set", prv_ServerSet, "CLUSTER PORT ADDRESS [server-add's settings]"},
    {"server-remove", prv_ServerRemove, "CLUSTER PORT ADDRESS"},
    {"server-get", prv_ServerGet, "CLUSTER PORT ADDRESS: a server's settings"},
    {"server-report", prv_ServerReport, "CLUSTER PORT ADDRESS: a server's counters"},
    {"server-down", prv_ServerDown, "CLUSTER PORT ADDRESS"},
    {"server-up", prv_ServerUp, "CLUSTER PORT ADDRESS"},
    {"servers", prv_Servers, "CLUSTER PORT: a port's servers with weights and connection counts"},
    {"weight", prv_Weight, "CLUSTER PORT ADDRESS WEIGHT [--fixed]: set a server's weight"},
    {"log", prv_Log, "[--bytes N]: the newest text of the executor's log"},
    {"log-clear", prv_LogClear, "clear the executor's log"},
};

/*
 * A family of commands and what its -1 means: a missing port for the
 * configuration, rule and connection commands, a refusal of the
 * high-availability machines for theirs; nothing said for the library's.
 */
struct Family {
    // The commands of one family; a -1 from any of them is printed with pszFailed.
    std::span<const Command> commands;
    const char* pszFailed;
};

/* The command tables of the other files, in the order the usage lists them. */
std::array<Family, 4> prv_Families()
{
    // The result table's text for -1 serves the families whose -1 means a missing port.
    const char* pszNoPort = EXC_ResultText(EXC_ERR_FAILED);
    return {Family{std::span<const Command>(g_aRuleCommands, g_ulNumRuleCommands), pszNoPort},
            Family{std::span<const Command>(g_aKavuCommands, g_ulNumKavuCommands), ""},
            Family{std::span<const Command>(g_aHaCommands, g_ulNumHaCommands),
                   "not done (a list full or without the entry, a machine absent or not idle)"},
            Family{std::span<const Command>(g_aConnectionCommands, g_ulNumConnectionCommands), pszNoPort}};
}

// Lists the tool's own commands with a 15-character name column, then each family's commands with
// an 18-character one.
void prv_Usage(FILE* pf)
{
    std::fprintf(pf, "usage: oxazt_cmd [--dev PATH | --library PATH] COMMAND ARGS... [FLAGS]\n"
                     "  the device is PATH, else $OXAZT_DEVICE, else /dev/oxazt;\n"
                     "  --library PATH sends through the user-space executor's library instead;\n"
                     "  a server is named by --key N, else by the key of its name (--name, else its address)\n"
                     "commands:\n");
    for (const Command& c : g_aCommands) std::fprintf(pf, "  %-15s %s\n", c.pszName, c.pszHelp);
    for (const Family& family : prv_Families())
        for (const Command& c : family.commands) std::fprintf(pf, "  %-18s %s\n", c.pszName, c.pszHelp);
}

}  // namespace

/* The helpers from here on are shared with the command families in oxazt_cmd_<family>.cpp (oxazt_cmd.h). */

/* ---- arguments ---- */

[[noreturn]] void prv_Fail(const char* pszFmt, const std::string& s)
{
    // Prints "oxazt_cmd: " and pszFmt with s filling its one %s, then exits with status 2, the
    // bad-usage status.
    std::fprintf(stderr, "oxazt_cmd: ");
    std::fprintf(stderr, pszFmt, s.c_str());
    std::fprintf(stderr, "\n");
    std::exit(2);
}

uint32_t prv_ParseAddr(const std::string& s)
{
    in_addr a{};
    if (inet_pton(AF_INET, s.c_str(), &a) != 1) prv_Fail("not an IPv4 address: %s", s);
    return a.s_addr; /* wire order as it lies in memory */
}

std::string prv_AddrText(uint32_t ulWire)
{
    char sz[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = ulWire;
    // The inverse of prv_ParseAddr: the bytes c0 00 02 0a in memory print as 192.0.2.10.
    inet_ntop(AF_INET, &a, sz, sizeof(sz));
    return sz;
}

long long prv_ParseNum(const std::string& s, long long llMin, long long llMax)
{
    char* pEnd = nullptr;
    errno = 0;
    // Base 0 follows C prefixes: "0x1F" reads as 31 and "010" as 8.
    long long v = std::strtoll(s.c_str(), &pEnd, 0);
    // Fails on empty text, trailing characters such as "12s", overflow reported through errno, or
    // a value outside llMin through llMax.
    if (s.empty() || *pEnd != '\0' || errno != 0 || v < llMin || v > llMax) prv_Fail("bad number: %s", s);
    return v;
}

// Returns the port in wire order, so "80" becomes htons(80).
uint16_t prv_ParsePort(const std::string& s) { return htons(static_cast<uint16_t>(prv_ParseNum(s, 0, 65535))); }

bool prv_Has(const Args& a, const char* psz) { return a.flags.count(psz) != 0; }
// map::at throws when the flag is absent, so callers ask prv_Has first.
const std::string& prv_Flag(const Args& a, const char* psz) { return a.flags.at(psz); }

void prv_NeedWords(const Args& a, size_t n, const char* pszUsage)
{
    // The count must match exactly; too few and too many words both fail.
    if (a.words.size() != n) prv_Fail("usage: oxazt_cmd %s", pszUsage);
}

/* Server ID text and key from the server's address word and the --name / --key flags. */
void prv_ServerNameKey(const Args& a, const std::string& addr, std::string* pName, uint32_t* pulKey)
{
    *pName = prv_Has(a, "name") ? prv_Flag(a, "name") : addr;
    // Names longer than 64 characters exit with status 2; the key is --key when given, else the
    // server key of the name, so with neither flag it is the key of the address text.
    if (pName->size() > 64) prv_Fail("server name longer than 64 characters: %s", *pName);
    *pulKey = prv_Has(a, "key") ? static_cast<uint32_t>(prv_ParseNum(prv_Flag(a, "key"), 0, 0xFFFFFFFF))
                                : EXC_ServerKey(pName->data(), pName->size());
}

/* ---- sending ---- */

bool prv_AskHostCounters(OxaztHostCounters* pc)
{
    // There are no host counters under --library; the struct is zeroed before the device call
    // fills it.
    if (prv_LibraryLoaded()) return false;
    *pc = OxaztHostCounters{};
    return oxazt_client_call(g_pszDevice, OXAZT_HOST_REQUEST_COUNTERS, pc, sizeof(*pc)) == 0;
}

/* Sends ulLen bytes of the record; 0, or the executor's negative result (printed). Exits when there is no device. */
int32_t prv_Send(const char* pszWhat, void* pRec, size_t ulLen)
{
    // Makes the same transport choice as prv_Ask, and any result of 0 or above counts as done.
    int iRc = prv_LibraryLoaded() ? prv_LibraryCall(pRec, ulLen) : oxazt_client_call(g_pszDevice, 0, pRec, ulLen);
    if (iRc >= 0) return 0;
    // errno is saved before any fprintf can change it.
    int iErr = errno;
    const UCBHeader* ph = static_cast<const UCBHeader*>(pRec);
    /* The transport's own failures (no device, short record) carry no executor result in the record. */
    if (ph->iRC != -1) {
        std::fprintf(stderr, "oxazt_cmd: %s: device %s: %s\n", pszWhat,
                     g_pszDevice != nullptr ? g_pszDevice : oxazt_client_device_path(), std::strerror(iErr));
        std::exit(2);
    }
    // For a refusal, iErrno holds the executor's result, printed with the -1 text of the command's
    // family.
    std::fprintf(stderr, "oxazt_cmd: %s refused: %d %s\n", pszWhat, ph->iErrno, prv_ErrName(ph->iErrno));
    return ph->iErrno;
}

}  // namespace oxc

using namespace oxc;

int main(int argc, char** argv)
{
    // Takes every argument after the program name; flags may come anywhere among the words.
    std::vector<std::string> in(argv + 1, argv + argc);
    Args args;
    std::string command;
    for (size_t i = 0; i < in.size(); i++) {
        const std::string& w = in[i];
        if (w == "-h" || w == "--help") {
            prv_Usage(stdout);
            return 0;
        }
        // A word that starts with "--" and is longer than that is a flag; "--" on its own is
        // treated as an ordinary word.
        if (w.rfind("--", 0) == 0 && w.size() > 2) {
            std::string name = w.substr(2);
            std::string value = "1";
            size_t eq = name.find('=');
            // With "--name=value" the value is everything after the first '=', so "--key=0x10"
            // gives key "0x10".
            if (eq != std::string::npos) {
                value = name.substr(eq + 1);
                name = name.substr(0, eq);
            } else if (!prv_IsSwitch(name)) {
                if (i + 1 >= in.size()) prv_Fail("--%s needs a value", name);
                // The next word is taken as the value just as it is, so negative numbers work, as
                // in "--weight -5".
                value = in[++i];
            }
            // A repeated flag keeps its last value.
            args.flags[name] = value;
        } else if (command.empty()) {
            // The first word that is not a flag is the command, and the rest become its words.
            command = w;
        } else {
            args.words.push_back(w);
        }
    }
    if (prv_Has(args, "dev")) {
        // The pointer stays valid because args lives until main returns.
        g_pszDevice = prv_Flag(args, "dev").c_str();
    }
    // The library is opened before any command runs, so every send goes through it.
    if (prv_Has(args, "library")) prv_LibraryOpen(prv_Flag(args, "library"));
    // The tool's own commands use the result table's text for -1.
    g_pszFailedText = EXC_ResultText(EXC_ERR_FAILED);
    for (const Command& c : g_aCommands)
        if (command == c.pszName) return c.pfn(args);
    for (const Family& family : prv_Families()) {
        // Set before a family's commands are searched, so a matching command prints -1 with its
        // own family's text.
        g_pszFailedText = family.pszFailed;
        for (const Command& c : family.commands)
            if (command == c.pszName) return c.pfn(args);
    }
    // An unknown or missing command prints the usage to stderr and exits with status 2.
    prv_Usage(stderr);
    return 2;
}
