/*
 * The diagnostic natives: trace level, log mask and the log ring; connection
 * records made by hand; the SYN-flood reports; and the affinity, connection,
 * counter and bytes reports as readable text.
 *
 * Every walk over a reply is bounded by the record: a count that the reply
 * gives is never trusted beyond the items its record can hold, and a log text
 * is read only when the command was delivered.
 */
#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CMNExecutorInterfaceImp.h"
#include "CMNImpUtils.h"
#include "CMNReports.h"
#include "EXC_Commands.h"
#include "EXC_ConnectionCommands.h"
#include "EXC_InterfaceList.h"

// Builds diagnostic commands in the one shared record ucb, sends them with prv_EXC_Command, and
// turns each reply into Latin-1 text or Java callbacks. A native calls prv_Record to clear the
// record and set its header, fills the payload, sends it, then reads the reply back out of the
// same record. Text replies grow in a ReportText: prv_TextStart allocates it, prv_Add and
// appendbuffer extend it, and prv_TextFinish hands it to Java and frees it. The CMN_*Report
// builders read a reply already in the record and return a buffer the caller owns. Every command
// reuses ucb, so a reply must be consumed before the next command is built.
extern InterfaceList TheInterfaceList;

namespace {

constexpr const char szLoggingBanner[] =
    "EXECUTOR LOGGING COMMANDS SHOULD BE USED FOR DEBUGGING\nPURPOSES ONLY.  THESE ARE UNSUPPORTED COMMANDS.  THESE\n"
    "COMMANDS HAVE NOT BEEN EXTENSIVELY TESTED.\n\n";
constexpr const char szAffinityBanner[] =
    "AFFINITY COMMANDS SHOULD BE USED FOR DEBUGGING\nPURPOSES ONLY.  THESE ARE UNSUPPORTED COMMANDS.\n"
    "THESE COMMANDS HAVE NOT BEEN EXTENSIVELY TESTED.\n\n";
constexpr const char szConnectionBanner[] =
    "CONNECTION COMMANDS SHOULD BE USED FOR DEBUGGING\nPURPOSES ONLY.  THESE ARE UNSUPPORTED COMMANDS.\n"
    "THESE COMMANDS HAVE NOT BEEN EXTENSIVELY TESTED.\n\n";
constexpr const char szStatisticsBanner[] =
    "XMISC COMMAND SHOULD BE USED FOR DEBUGGING\nPURPOSES ONLY.  THESE ARE UNSUPPORTED COMMANDS.\n"
    "THESE COMMANDS HAVE NOT BEEN EXTENSIVELY TESTED.\n\n";
constexpr const char szKernelError[] = "Error with kernel.\n";
// The count sent and the bound applied when a log native is asked for zero lines.
constexpr int32_t CMN_LOG_DEFAULT_COUNT = 10000;
constexpr int32_t CMN_XMISC_BYTES = 43; /* '+' */
// The header length the NIC info command is sent with; it also bounds how many NIC records are
// read back.
constexpr int32_t CMN_NIC_INFO_LENGTH = 2132;
/* The record length of the log clear and the eight-argument hook. */
constexpr size_t CMN_FIXED_RECORD_LENGTH = 280;

/* A report text growing by appendbuffer; a piece that cannot be appended is dropped. */
struct ReportText {
    // Owned heap text, or null once prv_TextFinish has freed it.
    char* psz = nullptr;
    // The byte size handed to appendbuffer with the buffer; prv_TextFinish passes it on as the
    // string length.
    int iSize = 0;
};

bool prv_TextStart(ReportText* pt)
{
    // Starts at 10000 zeroed bytes, so the text is an empty C string before the first prv_Add.
    pt->iSize = 10000;
    pt->psz = static_cast<char*>(std::calloc(static_cast<size_t>(pt->iSize), 1));
    return pt->psz != nullptr;
}

__attribute__((format(printf, 2, 3))) void prv_Add(ReportText* pt, const char* pszFormat, ...)
{
    char szPiece[1024];
    va_list ap;
    va_start(ap, pszFormat);
    // A piece longer than 1023 characters is cut short here, before it reaches the report.
    std::vsnprintf(szPiece, sizeof(szPiece), pszFormat, ap);
    va_end(ap);
    appendbuffer(&pt->psz, szPiece, &pt->iSize);
}

/* The static record cleared for its first ulLength bytes, with iCmd and iLength set: the payload to fill. */
template <typename Payload = UCB>
Payload* prv_Record(int32_t iCmd, size_t ulLength)
{
    // Only the first ulLength bytes are zeroed; any record bytes past that keep whatever the
    // previous command left.
    std::memset(&ucb, 0, ulLength);
    ucb.h.iCmd = iCmd;
    ucb.h.iLength = static_cast<int32_t>(ulLength);
    return reinterpret_cast<Payload*>(&ucb);
}

jstring prv_TextFinish(JNIEnv* env, ReportText* pt)
{
    // The buffer is freed whether or not the Java string was made, so pt must not be reused
    // afterwards.
    jstring js = CMN_NewLatin1String(env, pt->psz, static_cast<size_t>(pt->iSize));
    std::free(pt->psz);
    pt->psz = nullptr;
    return js;
}

/* The four octets of a host-order address, most significant first. */
#define CMN_OCTETS(ul) \
    static_cast<int>(((ul) >> 24) & 0xFF), static_cast<int>(((ul) >> 16) & 0xFF), \
        static_cast<int>(((ul) >> 8) & 0xFF), static_cast<int>((ul) & 0xFF)

// Writes one field of the executor status command. The memset in prv_Record zeroes every other
// value and flag, so only the flag at ulFlagOffset is set. The command's return code is discarded.
void prv_SetStatusField(int32_t iValue, size_t ulValueOffset, size_t ulFlagOffset)
{
    prv_Record(EXC_COMMAND_SetExecutorStatus, sizeof(ExecutorStatusPayload));
    // memcpy writes the value at a raw byte offset without needing the field's type or alignment.
    std::memcpy(reinterpret_cast<uint8_t*>(&ucb) + ulValueOffset, &iValue, sizeof(iValue));
    reinterpret_cast<uint8_t*>(&ucb)[ulFlagOffset] = 1;
    prv_EXC_Command(&ucb);
}

/* The count a log native asks for, and the bound of the text it may read. */
uint32_t prv_LogBound(int32_t iCount)
{
    // Zero means the default of 10000 lines.
    if (iCount == 0) return CMN_LOG_DEFAULT_COUNT;
    // A negative count, or one above EXC_LOG_READ_MAX, is clamped to EXC_LOG_READ_MAX. For example
    // 50 stays 50, while -1 becomes EXC_LOG_READ_MAX.
    if (iCount < 0 || static_cast<uint32_t>(iCount) > EXC_LOG_READ_MAX) return EXC_LOG_READ_MAX;
    return static_cast<uint32_t>(iCount);
}

/* Sends a log read and answers the banner and, when the command was delivered, the log text. */
jstring prv_LogRead(JNIEnv* env, int32_t iCmd, int32_t iCount, int32_t iOffset, size_t ulSlack)
{
    uint32_t ulBound = prv_LogBound(iCount);
    // Room for the banner with its NUL plus ulBound log bytes, with ulSlack to spare. The banner's
    // NUL is later overwritten, so the joined text always fits.
    size_t ulSize = ulBound + sizeof(szLoggingBanner) + ulSlack;
    char* psz = static_cast<char*>(std::malloc(ulSize));
    if (psz == nullptr) return nullptr;
    auto* pp = prv_Record<LogReadPayload>(iCmd, UCB_SIZE);
    // The kernel is sent the caller's count as given; only the copy below is held to ulBound.
    pp->ulCount = iCount == 0 ? CMN_LOG_DEFAULT_COUNT : static_cast<uint32_t>(iCount);
    pp->ulOffset = static_cast<uint32_t>(iOffset);
    int iRc = prv_EXC_Command(&ucb);
    // The banner is copied with its NUL, so a failed command still leaves a terminated text of
    // just the banner.
    std::memcpy(psz, szLoggingBanner, sizeof(szLoggingBanner));
    if (iRc == 0) {
        const char* pcLog = reinterpret_cast<const char*>(ucb.aucPayload);
        // The reply text is read only up to ulBound bytes, even when it has no NUL within that
        // span.
        size_t ulLog = strnlen(pcLog, ulBound);
        // Starts at the banner's NUL, so the log text follows the banner directly.
        std::memcpy(psz + sizeof(szLoggingBanner) - 1, pcLog, ulLog);
        psz[sizeof(szLoggingBanner) - 1 + ulLog] = '\0';
    }
    jstring js = CMN_NewLatin1String(env, psz, ulSize);
    std::free(psz);
    return js;
}

// Fills a connection key record from the six Java arguments and returns the kernel's code. The
// addresses and the third and cluster-port values are converted to network order. The client port
// and key are stored as given.
int prv_ConnectionKey(int32_t iCmd, jint iClient, jint iClientPort, jint iThird, jint iKey, jint iClusterPort,
                      jint iCluster)
{
    auto* pp = prv_Record<ConnectionKeyPayload>(iCmd, sizeof(ConnectionKeyPayload));
    pp->ulClientAddr = htonl(static_cast<uint32_t>(iClient));
    pp->usClientPort = static_cast<uint16_t>(iClientPort);
    pp->ulUnread28 = htonl(static_cast<uint32_t>(iThird));
    pp->ulServerIdKey = static_cast<uint32_t>(iKey);
    pp->usClusterPort = htons(static_cast<uint16_t>(iClusterPort));
    pp->ulClusterAddr = htonl(static_cast<uint32_t>(iCluster));
    return prv_EXC_Command(&ucb);
}

// The names for TCP state numbers 0 to 11, indexed by the state byte.
const char* const apszTCPStates[] = {"CLOSD", "LISTN", "SNSNT", "SNRCV", "ESTBD", "LSTAK",
                                     "TIMWT", "CLSWT", "FNWT1", "FNWT2", "CLSNG", "ABORT"};

const char* prv_StateName(uint8_t ucState)
{
    return ucState < sizeof(apszTCPStates) / sizeof(apszTCPStates[0]) ? apszTCPStates[ucState] : "?????";
}

// A zero stamp gives an age of 0. Otherwise the age is the difference with unsigned wraparound,
// e.g. now 1000 and stamp 940 give 60.
uint32_t prv_Age(uint32_t ulNow, uint32_t ulStamp) { return ulStamp != 0 ? ulNow - ulStamp : 0; }

uint32_t prv_Min(uint32_t ul, uint32_t ulMax) { return ul < ulMax ? ul : ulMax; }

// Prints 13 consecutive counters from pul, each as signed decimal and 8-digit hex.
void prv_MachineCounters(ReportText* pt, const uint32_t* pul)
{
    static const char* const apszLines[] = {
        "  CntRcv ............ %d (0x%8.8X)\n", "  CntSnd ............ %d (0x%8.8X)\n",
        "  CntSndMisc ........ %d (0x%8.8X)\n", "  CntSndDbSyncRsp ... %d (0x%8.8X)\n",
        "  CntSndDbReach ..... %d (0x%8.8X)\n", "  CntSndDbUpd ....... %d (0x%8.8X)\n",
        "  CntGratArp ........ %d (0x%8.8X)\n", "  CntNoCRKeepAlive .. %d (0x%8.8X)\n",
        "  CntNoCRBreak ...... %d (0x%8.8X)\n", "  CntNoServerInCR ... %d (0x%8.8X)\n",
        "  CntStateChanges ... %d (0x%8.8X)\n", "  CntSubStateChanges. %d (0x%8.8X)\n",
        "  Timer2 ............ %d (0x%8.8X)\n"};
    for (size_t i = 0; i < sizeof(apszLines) / sizeof(apszLines[0]); i++) {
        char szPiece[1024];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        std::snprintf(szPiece, sizeof(szPiece), apszLines[i], static_cast<int>(pul[i]), pul[i]);
#pragma GCC diagnostic pop
        appendbuffer(&pt->psz, szPiece, &pt->iSize);
    }
}

// Reads 27 counters from pul. Indexes 0–6 are plain, 7 is the slow timeout time, and 8–15 are
// plain again. The in-total sums 14 and 15, the out-total sums 16 to 18, and 19–26 are printed as
// Arg19 to Arg26.
void prv_DebugCounters(ReportText* pt, const uint32_t* pul)
{
    static const char* const apszPlain[] = {
        "  CntSndEncap ....... %d          \n", "  CntRcvExcap ....... %d          \n",
        "  CntNtStarTrue ..... %d          \n", "  CntNtStarFalse .... %d          \n",
        "  CntSloTimDec ...... %d          \n", "  CntSloTimInc ...... %d          \n",
        "  CntCPASrvMismatch . %d          \n"};
    static const char* const apszSecond[] = {
        "  CntNoEphPortAvail . %d          \n", "  CntNoNPSAvail ..... %d          \n",
        "  CntNoCRAvail ...... %d          \n", "  CntCRsIntactInCT .. %d          \n",
        "  CntCRsFreedFromCT . %d          \n", "  CntSndRstBadPkts... %d          \n",
        "  CntNpsRcv ......... %d          \n", "  CntNpsGet ......... %d          \n"};
    // Reinterprets a counter as signed for the %d conversions.
    auto v = [&](size_t i) { return static_cast<int>(pul[i]); };
    char szPiece[1024];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    for (size_t i = 0; i < 7; i++) {
        std::snprintf(szPiece, sizeof(szPiece), apszPlain[i], v(i));
        appendbuffer(&pt->psz, szPiece, &pt->iSize);
    }
    prv_Add(pt, "  TimeLastSlowTimeout %d (0x%8.8X)\n", v(7), pul[7]);
    for (size_t i = 0; i < 8; i++) {
        std::snprintf(szPiece, sizeof(szPiece), apszSecond[i], v(8 + i));
        appendbuffer(&pt->psz, szPiece, &pt->iSize);
    }
#pragma GCC diagnostic pop
    // The sum wraps as unsigned before the cast, so large counters can print negative.
    prv_Add(pt, " (CntNpsInTotal ..... %d)         \n", static_cast<int>(pul[14] + pul[15]));
    prv_Add(pt, "  CntNpsFwd ......... %d          \n", v(16));
    prv_Add(pt, "  CntNpsColoc ....... %d          \n", v(17));
    prv_Add(pt, "  CntNpsFree ........ %d          \n", v(18));
    prv_Add(pt, " (CntNpsOutTotal .... %d)         \n", static_cast<int>(pul[16] + pul[17] + pul[18]));
    for (size_t i = 19; i <= 26; i++) prv_Add(pt, "  Arg%zu.............. %d (0x%8.8X)\n", i, v(i), pul[i]);
}

// Sets only the command and length over the record as it stands. The payload is read back as a
// 4-byte record count followed by NicInfoRecord entries.
void prv_NicInfo(ReportText* pt)
{
    // The header is set directly rather than through prv_Record. Its caller has already built the
    // counter report, so the previous reply is no longer needed.
    auto* pp = reinterpret_cast<NicInfoPayload*>(&ucb);
    pp->h.iCmd = EXC_COMMAND_NicInfo;
    pp->h.iLength = CMN_NIC_INFO_LENGTH;
    if (prv_EXC_Command(&ucb) != 0) {
        prv_Add(pt, "Error with kernel getting NIC info.\n");
        return;
    }
    // The count is printed as the kernel gave it, even if it is larger than the records that fit.
    prv_Add(pt, "Number of NIC records = %d\n", static_cast<int>(pp->ulCount));
    // The number of whole records that fit in the reply length after the header and the 4-byte
    // count; the loop never reads past it.
    constexpr uint32_t ulMax = (CMN_NIC_INFO_LENGTH - UCB_HEADER_SIZE - 4) / sizeof(NicInfoRecord);
    const auto* pr = reinterpret_cast<const NicInfoRecord*>(ucb.aucPayload + 4);
    for (uint32_t i = 0; i < prv_Min(pp->ulCount, ulMax); i++) {
        char szName[33];
        // The name field may fill all 32 bytes with no NUL, so it is copied into a buffer that is
        // one byte longer and then terminated.
        std::memcpy(szName, pr[i].if_name, 32);
        szName[32] = '\0';
        // Only ia_addr is turned from network to host order before printing; the other four fields
        // are printed as stored.
        uint32_t ulAddr = ntohl(pr[i].ia_addr);
        prv_Add(pt, "NIC %d:\n", static_cast<int>(i));
        prv_Add(pt, " ia->ia_net ......... %d.%d.%d.%d\n", CMN_OCTETS(pr[i].ia_net));
        prv_Add(pt, " ia->ia_netmask ..... %d.%d.%d.%d\n", CMN_OCTETS(pr[i].ia_netmask));
        prv_Add(pt, " ia->ia_subnet ...... %d.%d.%d.%d\n", CMN_OCTETS(pr[i].ia_subnet));
        prv_Add(pt, " ia->ia_subnetmask .. %d.%d.%d.%d\n", CMN_OCTETS(pr[i].ia_subnetmask));
        prv_Add(pt, " ia->ia_addr ........ %d.%d.%d.%d\n", CMN_OCTETS(ulAddr));
        prv_Add(pt, " ifp->if_name ....... %s\n", szName);
        prv_Add(pt, " ifp->if_unit ....... 0x%X\n", pr[i].if_unit);
        prv_Add(pt, " ifp->if_flags ...... 0x%X\n", pr[i].if_flags);
        prv_Add(pt, " ifp->if_mtu ........ %d\n", static_cast<int>(pr[i].if_mtu));
    }
}

void prv_InterfaceListText(ReportText* pt)
{
    // Reads the global interface list; the loop stops at EXC_IFLIST_MAX_ENTRIES while the heading
    // prints the raw count.
    uint32_t ulCount = prv_Min(TheInterfaceList.ulCount, EXC_IFLIST_MAX_ENTRIES);
    prv_Add(pt, "Interface List Info.\nNumber of records = %d.\n", static_cast<int>(TheInterfaceList.ulCount));
    for (uint32_t i = 0; i < ulCount; i++) {
        const InterfaceListEntry& e = TheInterfaceList.aile[i];
        char szName[EXC_IFLIST_NAME_SIZE + 1];
        // The name is copied to a buffer one byte longer and terminated, since the field may have
        // no NUL of its own.
        std::memcpy(szName, e.name, EXC_IFLIST_NAME_SIZE);
        szName[EXC_IFLIST_NAME_SIZE] = '\0';
        prv_Add(pt, "Record %d:\n", static_cast<int>(i));
        prv_Add(pt, " ip ................. %d.%d.%d.%d\n", CMN_OCTETS(e.ip));
        prv_Add(pt, " netmask ............ %d.%d.%d.%d\n", CMN_OCTETS(e.netmask));
        prv_Add(pt, " netnumber .......... %d.%d.%d.%d\n", CMN_OCTETS(e.netnumber));
        prv_Add(pt, " broadcast .......... %d.%d.%d.%d\n", CMN_OCTETS(e.broadcast));
        prv_Add(pt, " mac ................ %X:%X:%X:%X:%X:%X\n", e.mac[0], e.mac[1], e.mac[2], e.mac[3], e.mac[4],
                e.mac[5]);
        prv_Add(pt, " name ............... %s\n", szName);
    }
}

}  // namespace

/* ---- exposed for the unit tests: reports from a record already in ucb ---- */

/* The affinity report of the reply in the record (detail as asked). */
char* CMN_AffinityReport(const UCB* pucb, bool bDetail, int* piSize)
{
    // ulDetailOrCount holds the detail request when sent and the record count in the reply.
    const auto* pp = reinterpret_cast<const AffinityInfoPayload*>(pucb);
    ReportText t;
    // On allocation failure the caller gets null and *piSize is left untouched.
    if (!prv_TextStart(&t)) return nullptr;
    prv_Add(&t, "%s", szAffinityBanner);
    prv_Add(&t, "Sticky client address mask = 0x%X\n", pp->ulStickyMask);
    prv_Add(&t, "Number of affinity records = %d\n", static_cast<int>(pp->ulDetailOrCount));
    uint32_t ulCount = prv_Min(pp->ulDetailOrCount, EXC_AFFINITY_DUMP_MAX);
    if (bDetail && ulCount > 0) {
        // Affinity type 2 selects the layout with server address, age, SSL ID length and the ID
        // bytes in hex; any other type prints client and server addresses.
        bool bSsl = pp->usAffinityType == 2;
        prv_Add(&t, bSsl ? "ServerAddr - Age - Len - ID \n" : "ClientAddr - ServerAddr - NumActive - Age(sec)\n");
        for (uint32_t i = 0; i < ulCount; i++) {
            const AffinityDumpRecord& r = pp->aItems[i];
            int iAge = static_cast<int>(prv_Age(pp->ulTimeNow, r.age));
            uint32_t ulServer = ntohl(r.ulServerAddr);
            if (bSsl) {
                // The length is printed as received, but only as many ID bytes as the record's SSL
                // ID field holds are dumped.
                uint32_t ulLength = prv_Min(r.usSslIdLength, EXC_AFFINITY_DUMP_SSL_ID);
                prv_Add(&t, "%d.%d.%d.%d - %d - %d - ", CMN_OCTETS(ulServer), iAge, r.usSslIdLength);
                for (uint32_t k = 0; k < ulLength; k++) prv_Add(&t, "%02X", r.aucSslId[k]);
                prv_Add(&t, "\n");
            } else {
                uint32_t ulClient = ntohl(r.ulClientAddr);
                prv_Add(&t, "%d.%d.%d.%d - %d.%d.%d.%d - %d - %d \n", CMN_OCTETS(ulClient), CMN_OCTETS(ulServer),
                        static_cast<int>(r.num), iAge);
            }
        }
    }
    *piSize = t.iSize;
    // The caller owns this buffer and must free it, or pass it to prv_TextFinish.
    return t.psz;
}

/* The connection report of the reply in the record. */
char* CMN_ConnectionReport(const UCB* pucb, bool bDetail, int* piSize)
{
    // The reply's count is printed in full, but at most EXC_CONN_DUMP_MAX items are read from
    // aItems.
    const auto* pp = reinterpret_cast<const ConnectionInfoAnswer*>(pucb);
    ReportText t;
    if (!prv_TextStart(&t)) return nullptr;
    prv_Add(&t, "%s", szConnectionBanner);
    prv_Add(&t, "Number of connection records = %d\n", static_cast<int>(pp->ulCount));
    prv_Add(&t, "Num nps = %d\n", static_cast<int>(pp->ulBufferedPackets));
    uint32_t ulCount = prv_Min(pp->ulCount, EXC_CONN_DUMP_MAX);
    if (bDetail && ulCount > 0) {
        prv_Add(&t, "ClientAddr ClientPort - ClusAddr ClusPort - ServerAddr - State PrevState CurrState - age(sec)\n");
        for (uint32_t i = 0; i < ulCount; i++) {
            const ConnectionDumpRecord& r = pp->aItems[i];
            uint32_t ulClient = ntohl(r.clientAddr), ulCluster = ntohl(r.ulClusterAddr),
                     ulServer = ntohl(r.ulServerAddr);
            // Ports are turned to host order for printing, and the flags byte is shown as two hex
            // digits.
            prv_Add(&t, "%d.%d.%d.%d %d - %d.%d.%d.%d %d - %d.%d.%d.%d - 0x%02X %s %s %d\n", CMN_OCTETS(ulClient),
                    ntohs(r.usClientPort), CMN_OCTETS(ulCluster), ntohs(r.ulClusterPort), CMN_OCTETS(ulServer),
                    r.ucFlags, prv_StateName(r.ucPreviousTCPState), prv_StateName(r.ucCurrentTCPState),
                    static_cast<int>(prv_Age(pp->ulTimeNow, r.ts)));
        }
    }
    *piSize = t.iSize;
    return t.psz;
}

/* The counter text of a command-53 reply in the record. */
char* CMN_CounterReport(const UCB* pucb, int* piSize)
{
    // The reply is read as three counter blocks: primary and backup machine counters (13 each) and
    // the 27 debug counters.
    const auto* pp = reinterpret_cast<const XMiscReport*>(pucb);
    ReportText t;
    if (!prv_TextStart(&t)) return nullptr;
    prv_Add(&t, "%s", szStatisticsBanner);
    prv_Add(&t, "Primary FSM:\n");
    prv_MachineCounters(&t, pp->aulPrimary);
    prv_Add(&t, "Backup FSM:\n");
    prv_MachineCounters(&t, pp->aulBackup);
    prv_Add(&t, "Misc debug:\n");
    prv_DebugCounters(&t, pp->aulDebug);
    *piSize = t.iSize;
    return t.psz;
}

/* Prints the bytes tree of a command-65 reply; every step stays inside the record. */
void CMN_PrintBytesTree(const UCB* pucb)
{
    // The reply is a header followed by nested cluster, port and server pieces whose counts come
    // from the reply itself.
    const auto* pucRecord = reinterpret_cast<const uint8_t*>(pucb);
    const auto* ph = reinterpret_cast<const BytesTransferredHeader*>(pucb);
    std::printf("getBT: print the bytes info.:\n\n");
    std::printf("getBT: Executor=0 BT=%u BPS=%u NumClus=%d\n", ph->ulBytesTransferred, ph->ulBytesPerSecond,
                static_cast<int>(ph->ulNumClusters));
    size_t ulAt = sizeof(BytesTransferredHeader);
    // A piece is read only if all of it lies within UCB_SIZE bytes of the record start. A count
    // that runs past the record simply ends that level's loop.
    auto fits = [&](size_t ulSize) { return ulAt + ulSize <= UCB_SIZE; };
    for (uint32_t c = 0; c < ph->ulNumClusters && fits(sizeof(BytesTransferredCluster)); c++) {
        BytesTransferredCluster cl;
        // Each piece is copied into a local with memcpy, so a piece at an unaligned offset is
        // never read through a cast pointer.
        std::memcpy(&cl, pucRecord + ulAt, sizeof(cl));
        ulAt += sizeof(cl);
        char szAddr[16];
        getAddress(cl.ulClusterAddr, szAddr);
        std::printf("getBT:   Cluster=%s BT=%u BPS=%u NumPorts=%d\n", szAddr, cl.ulBytesTransferred,
                    cl.ulBytesPerSecond, static_cast<int>(cl.ulNumPorts));
        for (uint32_t p = 0; p < cl.ulNumPorts && fits(sizeof(BytesTransferredPort)); p++) {
            BytesTransferredPort po;
            std::memcpy(&po, pucRecord + ulAt, sizeof(po));
            ulAt += sizeof(po);
            // Only the low 16 bits of ulPort are turned from network order for printing.
            std::printf("getBT:     Port=%d BT=%u BPS=%u NumServers=%d\n", ntohs(static_cast<uint16_t>(po.ulPort)),
                        po.ulBytesTransferred, po.ulBytesPerSecond, static_cast<int>(po.ulNumServers));
            for (uint32_t s = 0; s < po.ulNumServers && fits(sizeof(BytesTransferredServer)); s++) {
                BytesTransferredServer sv;
                std::memcpy(&sv, pucRecord + ulAt, sizeof(sv));
                ulAt += sizeof(sv);
                getAddress(sv.ulServerAddr, szAddr);
                std::printf("getBT:       Server=%s UBT=%u BT=%u BPS=%u\n", szAddr, sv.ulUnreportedBytes,
                            sv.ulBytesTransferred, sv.ulBytesPerSecond);
            }
        }
    }
}

void printBytesInformation()
{
    std::printf("getBytesTransferred() Entry.\n");
    // The whole record is cleared, so the reply tree starts from zeroed space.
    prv_Record(EXC_COMMAND_GetBytesTransferred, UCB_SIZE);
    std::printf("getBytesTransferred: ulBufferSize= %d\n", static_cast<int>(UCB_SIZE));
    int iRc = prv_EXC_Command(&ucb);
    if (iRc != 0)
        std::printf("Exiting getBytesTransferred (error) irc = %d\n", iRc);
    else
        CMN_PrintBytesTree(&ucb);
    std::printf("getBytesTransferred() Exit. irc=%d.\n", iRc);
    std::fflush(stdout);
}

/* ---- the natives ---- */

CMN_NATIVE(jstring, xloglevelNative)(JNIEnv* env, jobject, jint iLevel)
{
    CMN_GUARD_RECORD();
    // The banner is returned whatever the kernel answered, because prv_SetStatusField discards the
    // return code.
    prv_SetStatusField(iLevel, offsetof(ExecutorStatusPayload, TraceLevel), offsetof(ExecutorStatusPayload, SetTraceLevel));
    return CMN_NewLatin1String(env, szLoggingBanner);
}

CMN_NATIVE(jstring, xlogfilterNative)(JNIEnv* env, jobject, jint iMask)
{
    CMN_GUARD_RECORD();
    prv_SetStatusField(iMask, offsetof(ExecutorStatusPayload, ulLogMask), offsetof(ExecutorStatusPayload, SetLogMask));
    return CMN_NewLatin1String(env, szLoggingBanner);
}

CMN_NATIVE(jstring, xlogheadNative)(JNIEnv* env, jobject, jint iCount, jint iOffset)
{
    CMN_GUARD_RECORD();
    // The head read gets 1024 bytes of slack beyond the bound; the tail read below gets 1.
    return prv_LogRead(env, EXC_COMMAND_XLogHead, iCount, iOffset, 1024);
}

CMN_NATIVE(jstring, xlogtailNative)(JNIEnv* env, jobject, jint iCount)
{
    CMN_GUARD_RECORD();
    return prv_LogRead(env, EXC_COMMAND_XLogTail, iCount, 0, 1);
}

CMN_NATIVE(jstring, xlogclearNative)(JNIEnv* env, jobject)
{
    CMN_GUARD_RECORD();
    // A fixed 280-byte record with only the command set; the return code is ignored and the banner
    // is returned.
    prv_Record(EXC_COMMAND_XLogClear, CMN_FIXED_RECORD_LENGTH);
    prv_EXC_Command(&ucb);
    return CMN_NewLatin1String(env, szLoggingBanner);
}

CMN_NATIVE(jint, allocateConnectionNative)(JNIEnv*, jobject, jint a, jint b, jint c, jint d, jint e, jint f)
{
    CMN_GUARD_RECORD();
    // The arguments go to prv_ConnectionKey in order: client address, client port, the third
    // value, key, cluster port, cluster address.
    return prv_ConnectionKey(EXC_COMMAND_AllocateConnection, a, b, c, d, e, f);
}

CMN_NATIVE(jint, deallocateConnectionNative)(JNIEnv*, jobject, jint a, jint b, jint c, jint d, jint e, jint f)
{
    CMN_GUARD_RECORD();
    return prv_ConnectionKey(EXC_COMMAND_DeallocateConnection, a, b, c, d, e, f);
}

CMN_NATIVE(jint, getHalfOpenInfoNative)(JNIEnv* env, jobject, jobject obj)
{
    CMN_GUARD_RECORD();
    prv_Record(EXC_COMMAND_GetHalfOpenInfo, UCB_SIZE);
    int iRc = prv_EXC_Command(&ucb);
    // A nonzero kernel code is passed back and no callbacks are made.
    if (iRc != 0) return iRc;
    const auto* pp = reinterpret_cast<const HalfOpenInfoPayload*>(&ucb);
    jclass cls = env->GetObjectClass(obj);
    jmethodID midCount = env->GetMethodID(cls, "setNumHalfOpenRecs", "(I)V");
    // The second lookup is skipped once the first fails, so only one Java exception is pending.
    jmethodID midAdd = midCount != nullptr ? env->GetMethodID(cls, "addHalfOpenRec", "(IIIZ)V") : nullptr;
    // iRc is 0 at this point, so a missing method returns 0 with the exception left pending.
    if (midAdd == nullptr) return iRc; /* the lookup's error is pending for the caller */
    // The Java object gets the kernel's full count even though at most EXC_HALF_OPEN_MAX entries
    // are reported.
    env->CallVoidMethod(obj, midCount, static_cast<jint>(pp->ulCount));
    uint32_t ulCount = prv_Min(pp->ulCount, EXC_HALF_OPEN_MAX);
    // Stops at the first exception raised by a callback, so no JNI call is made while an exception
    // is pending.
    for (uint32_t i = 0; i < ulCount && !env->ExceptionCheck(); i++) {
        const HalfOpenEntry& e = pp->aItems[i];
        env->CallVoidMethod(obj, midAdd, static_cast<jint>(i), static_cast<jint>(ntohl(e.ulClusterAddr)),
                            static_cast<jint>(ntohs(static_cast<uint16_t>(e.ulPort))),
                            static_cast<jboolean>(e.bDiscardSYNs != 0));
    }
    return 0;
}

CMN_NATIVE(jint, getAttackingAddrsNative)(JNIEnv* env, jobject, jobject obj, jint iCluster, jint iPort)
{
    CMN_GUARD_RECORD();
    // Cluster and port are written in network order over a fully cleared record.
    auto* pp = prv_Record<AttackingAddrsPayload>(EXC_COMMAND_GetAttackingAddrs, UCB_SIZE);
    pp->ulClusterAddr = htonl(static_cast<uint32_t>(iCluster));
    pp->usPort = htons(static_cast<uint16_t>(iPort));
    int iRc = prv_EXC_Command(&ucb);
    if (iRc != 0) return iRc;
    jclass cls = env->GetObjectClass(obj);
    jmethodID midResults = env->GetMethodID(cls, "reportAttackingAddrsResults", "(II)V");
    jmethodID midAddr = midResults != nullptr ? env->GetMethodID(cls, "reportAttackingAddr", "(II)V") : nullptr;
    if (midAddr == nullptr) return iRc;
    // The full address count and the average idle value come first; the per-address calls are then
    // held to EXC_ATTACKING_ADDRS_MAX.
    env->CallVoidMethod(obj, midResults, static_cast<jint>(pp->ulNumAddrs), static_cast<jint>(pp->ulAvgIdle));
    uint32_t ulCount = prv_Min(pp->ulNumAddrs, EXC_ATTACKING_ADDRS_MAX);
    for (uint32_t i = 0; i < ulCount && !env->ExceptionCheck(); i++)
        env->CallVoidMethod(obj, midAddr, static_cast<jint>(ntohl(pp->aItems[i].ulClientAddr)),
                            static_cast<jint>(pp->aItems[i].ulHalfOpen));
    return 0;
}

CMN_NATIVE(jstring, getAffinityInfoNative)(JNIEnv* env, jobject, jint iCluster, jint iPort, jint iDetail)
{
    CMN_GUARD_RECORD();
    auto* pp = prv_Record<AffinityInfoPayload>(EXC_COMMAND_GetAffinityInfo, UCB_SIZE);
    pp->ulClusterAddr = htonl(static_cast<uint32_t>(iCluster));
    pp->usPort = htons(static_cast<uint16_t>(iPort));
    pp->ulDetailOrCount = static_cast<uint32_t>(iDetail);
    // A kernel failure answers a short error text. A null return means the report buffer could not
    // be allocated.
    if (prv_EXC_Command(&ucb) != 0) return CMN_NewLatin1String(env, szKernelError);
    int iSize = 0;
    char* psz = CMN_AffinityReport(&ucb, iDetail != 0, &iSize);
    if (psz == nullptr) return nullptr;
    // The report buffer is wrapped so prv_TextFinish both makes the Java string and frees it.
    ReportText t{psz, iSize};
    return prv_TextFinish(env, &t);
}

CMN_NATIVE(jstring, getConnectionInfoNative)(JNIEnv* env, jobject, jint iClient, jint iClientPort, jint iCluster,
                                             jint iClusterPort, jint iServer, jint iServerPort, jint iDetail)
{
    CMN_GUARD_RECORD();
    auto* pq = prv_Record<ConnectionInfoQuery>(EXC_COMMAND_GetConnectionInfo, UCB_SIZE);
    pq->ulClientAddr = htonl(static_cast<uint32_t>(iClient));
    pq->ulClientPort = htons(static_cast<uint16_t>(iClientPort));
    pq->ulClusterAddr = htonl(static_cast<uint32_t>(iCluster));
    pq->ulClusterPort = htons(static_cast<uint16_t>(iClusterPort));
    pq->ulServerAddr = htonl(static_cast<uint32_t>(iServer));
    // The server port is stored in the ulUnread36 field.
    pq->ulUnread36 = htons(static_cast<uint16_t>(iServerPort));
    pq->ulDetail = static_cast<uint32_t>(iDetail);
    if (prv_EXC_Command(&ucb) != 0) return CMN_NewLatin1String(env, szKernelError);
    int iSize = 0;
    char* psz = CMN_ConnectionReport(&ucb, iDetail != 0, &iSize);
    if (psz == nullptr) return nullptr;
    ReportText t{psz, iSize};
    return prv_TextFinish(env, &t);
}

CMN_NATIVE(jstring, xmiscNative)(JNIEnv* env, jobject, jint iSub, jint a, jint b, jint d)
{
    CMN_GUARD_RECORD();
    // Sub-command 43 sends a separate bytes-transferred command and prints its tree to stdout
    // instead of returning it.
    if (iSub == CMN_XMISC_BYTES) {
        printBytesInformation();
        return CMN_NewLatin1String(env, "OK (Output is in ztserver window.)\n");
    }
    auto* pp = prv_Record<XMiscPayload>(EXC_COMMAND_XMisc, sizeof(XMiscPayload));
    pp->ulSubCommand = static_cast<uint32_t>(iSub);
    pp->ulArg1 = static_cast<uint32_t>(a);
    pp->ulArg2 = static_cast<uint32_t>(b);
    pp->ulArg3 = static_cast<uint32_t>(d);
    if (prv_EXC_Command(&ucb) != 0) return CMN_NewLatin1String(env, szKernelError);
    // Sub-commands 30 and above, except 99, answer only "OK"; the rest get the counter report.
    if (iSub >= 30 && iSub != 99) return CMN_NewLatin1String(env, "OK\n");
    ReportText t;
    // The counter report must be built before prv_NicInfo, because that function sends another
    // command into the same record and overwrites this reply.
    t.psz = CMN_CounterReport(&ucb, &t.iSize);
    if (t.psz == nullptr) return nullptr;
    if (iSub == 1) prv_NicInfo(&t);
    // Sub-command 8 appends the global interface list, which comes from no command reply.
    if (iSub == 8) prv_InterfaceListText(&t);
    return prv_TextFinish(env, &t);
}

CMN_NATIVE(jint, xDOSAttackNative)(JNIEnv*, jobject, jint a0, jint a1, jint a2, jint a3, jint a4, jint a5, jint a6,
                                   jint a7)
{
    CMN_GUARD_RECORD();
    auto* pp = prv_Record<DosAttackPayload>(EXC_COMMAND_XDOS_Attack, CMN_FIXED_RECORD_LENGTH);
    const jint aiArgs[] = {a0, a1, a2, a3, a4, a5, a6, a7};
    // The eight Java arguments are copied unchanged into the payload, and the kernel's code is
    // returned as is.
    for (size_t i = 0; i < 8; i++) pp->aulArgs[i] = static_cast<uint32_t>(aiArgs[i]);
    return prv_EXC_Command(&ucb);
}
