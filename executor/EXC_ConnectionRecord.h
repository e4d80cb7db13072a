/*
 * Connection records: the executor's memory of one TCP connection between a
 * client and a cluster port.
 *
 * A record is a mpConnectionRecords element that lives in the connection
 * table, keyed by (ulClusterAddr, clientAddr, ulClusterPort, usClientPort) in
 * wire order. A NAT or proxy connection is two records pointing at each other
 * through pcrNAT (the server side has EXC_CRF_SERVER_SIDE); both have the same
 * psrv. A UDP datagram gets a transient record on the decision's stack that
 * never enters the table.
 *
 * Everything here runs with lockConfig held by the caller; linking and
 * unlinking records takes lockConnectionTable (the connection table).
 */
#pragma once

#include <cstdint>

#include "EXC_IPDataPacket.h"
#include "EXC_Log.h"

struct PoolElement;
struct Server;
struct Cluster;
struct Port;
struct HaFsm;
struct HaDbRecord;
struct NetworkPacketStorage;

/* ucFlags bits. */
constexpr uint8_t EXC_CRF_SERVER_SWITCHED = 0x01;
constexpr uint8_t EXC_CRF_CRLF_PENDING = 0x02;
constexpr uint8_t EXC_CRF_ENDED = 0x04;
constexpr uint8_t EXC_CRF_ALLOCATED = 0x08;
constexpr uint8_t EXC_CRF_STICKY = 0x10;
constexpr uint8_t EXC_CRF_UDP = 0x20;
constexpr uint8_t EXC_CRF_KEEPALIVE = 0x40;
constexpr uint8_t EXC_CRF_SERVER_SIDE = 0x80;

/* TCP states (index into EXC_TCPStates). 5 to 10 are the closing states; only 0 to 6 and 11 are entered. */
enum EXC_TCPState : uint8_t {
    EXC_TCPS_CLOSD = 0,
    EXC_TCPS_LISTN = 1,
    EXC_TCPS_SNSNT = 2,
    EXC_TCPS_SNRCV = 3,
    EXC_TCPS_ESTBD = 4,
    EXC_TCPS_LSTAK = 5,
    EXC_TCPS_TIMWT = 6,
    EXC_TCPS_CLSWT = 7,
    EXC_TCPS_FNWT1 = 8,
    EXC_TCPS_FNWT2 = 9,
    EXC_TCPS_CLSNG = 10,
    EXC_TCPS_ABORT = 11,
    EXC_NUM_TCP_STATES = 12
};

/* The states' names, five letters each. */
inline constexpr const char* EXC_TCPStates[EXC_NUM_TCP_STATES] = {"CLOSD", "LISTN", "SNSNT", "SNRCV",
                                                                  "ESTBD", "LSTAK", "TIMWT", "CLSWT",
                                                                  "FNWT1", "FNWT2", "CLSNG", "ABORT"};

/* The name of a state, "?????" for a value outside the table. */
inline const char* EXC_TCPStateName(uint8_t ucState)
{
    return ucState < EXC_NUM_TCP_STATES ? EXC_TCPStates[ucState] : "?????";
}

struct ProxySend;

struct ConnectionRecord {
    uint32_t ulClusterAddr;
    uint32_t clientAddr;
    uint16_t ulClusterPort;
    uint16_t usClientPort;
    /* The one-byte fields here and after tib, the others in this order: the record stays small. */
    uint8_t ucFlags;
    uint8_t ucPreviousTCPState;
    uint8_t ucCurrentTCPState;
    uint8_t bSendACK;
    PoolElement* pmpe;
    int32_t iHTI;
    uint32_t ts;
    uint32_t tib;
    /*
     * Content-routing proxy, client side: client bytes reached the executor
     * past ulSeqToServer while the record had no sending state to note them
     * in (the pool was used up), up to this many KiB past it, rounded up; 0
     * none. Noted in the next state the record gets (EXC_CbrProxyKept.cpp).
     */
    uint8_t ucSeenAheadKiB;
    /* The waiting place it holds (EXC_ProxyWaiting.h), 0 none. */
    uint16_t usWaitPlace;
    Server* psrv;
    NetworkPacketStorage* pnpsBufData;
    /* Neighbours in the order of waiting places (EXC_ProxyWaiting.h): older and newer holders. */
    ConnectionRecord* pcrWaitOlder;
    ConnectionRecord* pcrWaitNewer;
    ConnectionRecord* pcrNAT;
    /*
     * A content-routing proxy's server-side record: its sending state, from
     * the executor's own pool (EXC_CbrProxy.h), or null; a client-side
     * record: the state taken for its request, parked until the executor's
     * SYN goes, or null. In memory only, never replicated.
     */
    ProxySend* pps;
    uint32_t seq;
    uint32_t ack;
    uint32_t ulSeqToServer;
    uint32_t ulSeqToClient;
};

/* Kinds of replication record (HaDbRecord kinds). */
constexpr int32_t HA_DB_CONNECTION = 1;
constexpr int32_t HA_DB_RESTART = 2;
constexpr int32_t HA_DB_FINISHING = 3;
constexpr int32_t HA_DB_RESTART_CLOSING = 4;
constexpr int32_t HA_DB_EXPIRED = 5;
constexpr int32_t HA_DB_CONNECTION_NAT = 6;
/* Kind 7 has no producer; the receiver only counts a miss. */
constexpr int32_t HA_DB_CHECK = 7;

/* Operations of the state machine (EXC_TCPOperations). */
enum EXC_TCPOperation : uint32_t {
    EXC_TCPO_SYNACK = 0,
    EXC_TCPO_RCVDATA = 1,
    EXC_TCPO_BGNPRXY = 2,
    EXC_TCPO_PROXY = 3,
    EXC_TCPO_ACK = 4,
    EXC_TCPO_ACKFIN = 5,
    EXC_TCPO_DISCARD = 6,
    EXC_TCPO_DESTROY = 7,
    EXC_TCPO_NOTHING = 8,
    EXC_NUM_TCP_OPERATIONS = 9
};
inline constexpr const char* EXC_TCPOperations[EXC_NUM_TCP_OPERATIONS] = {
    "Synack", "RcvData", "BgnPrxy", "Proxy", "Ack", "AckFin", "Discard", "Destroy", "Nothing"};

/* The state machine: 7 states (CLOSD to TIMWT) by 7 events (SYN to UNSET), at state * 7 + event. */
constexpr uint32_t EXC_FSM_STATES = 7;
constexpr uint32_t EXC_FSM_EVENTS = 7;
struct EXC_TCPFsmCell {
    uint32_t ulNextState;
    uint32_t ulOperation;
};
extern const EXC_TCPFsmCell pvt_tcppsFSM[EXC_FSM_STATES * EXC_FSM_EVENTS];

/* A record is half-open while its state is at most SNRCV; LSTAK to CLSNG (5 to 10) are the closing states. */
inline bool EXC_CRIsHalfOpenState(uint8_t ucState) { return ucState <= EXC_TCPS_SNRCV; }

/*
 * Connection counters on the packet path change through these, each change
 * traced at level 9 under the counters' mask bit with a label naming the
 * place and the counter ("%s inc to %d", "%s dec to %d").
 */
inline void EXC_CRCountInc(uint32_t* pul, const char* pszLabel)
{
    (*pul)++;
    EXC_TRACEM(9, EXC_LOGMASK_COUNTERS, "%s inc to %d\n", pszLabel, *pul);
}

inline void EXC_CRCountDec(uint32_t* pul, const char* pszLabel)
{
    (*pul)--;
    EXC_TRACEM(9, EXC_LOGMASK_COUNTERS, "%s dec to %d\n", pszLabel, *pul);
}

/*
 * A closing decrement: the counter when above 0; else the fall-back is
 * reported and the alternate is decremented when above 0, or a second
 * message says that nothing was decremented. Each fall-back counts in
 * the debug counter CntCountFallback.
 */
void EXC_CRCountDecWithFallback(uint32_t* pulCounter, uint32_t* pulAlternate, const char* pszLabel);
inline bool EXC_CRIsClosingState(uint8_t ucState) { return ucState > EXC_TCPS_ESTBD && ucState < EXC_TCPS_ABORT; }

/*
 * One step of the state machine for an event: sets the record's previous and
 * current states and returns the operation. A state or event that the table
 * does not hold (a record applied from outside, an unknown event) is
 * bounds-checked: an unknown event steps as UNSET, and a record in a state
 * the machine never steps goes to ABORT with Destroy.
 */
uint32_t EXC_CRStep(ConnectionRecord* pcr, int32_t iEvent);

/*
 * Writes the key, pmpe null, iHTI -1, ts and tib now, and zero to every field
 * from psrv to bSendACK (flags 0, both states CLOSD). Returns 0.
 */
int32_t EXC_CRInit(ConnectionRecord* pcr, uint32_t ulClusterAddr, uint32_t clientAddr, uint16_t ulClusterPort,
                   uint16_t usClientPort);

/* Writes the record to the log, one message per line, under the trace rule with iLevel. */
void EXC_CRLogDebug(ConnectionRecord* pcr, int32_t iLevel);

/*
 * The machine of the cluster of the record's server's port (EXC_getFsm of its
 * primary host), or the executor's fsmPrimary when there is none. The record
 * must have a server.
 */
HaFsm* EXC_CRGetFsmForPcr(ConnectionRecord* pcr);

/*
 * The counting rules. Each place names its labels for the level-9 counter
 * traces (bit 0x40 of ulLogMask). The record must have a server with a port.
 * Start: server total, total TCP and active + 1, port active + 1.
 * Finishing: server and port active - 1, server finishing and executor
 * closing + 1. End: server complete + 1; when not closing server and port
 * active - 1; when closing server finishing - 1 (else server active, if
 * above 0) and executor closing - 1 (else port active, if above 0). A
 * closing end may name a level-5 trace written between the two steps.
 */
struct EXC_CRStartLabels {
    const char* pszT;
    const char* pszTT;
    const char* pszA;
    const char* pszPA;
};
struct EXC_CRFinishingLabels {
    const char* pszA;
    const char* pszPA;
    const char* pszF;
    const char* pszFE;
};
struct EXC_CREndLabels {
    const char* pszC;
    const char* pszA;
    const char* pszPA;
    const char* pszF;
    const char* pszFE;
    const char* pszClosingTrace = nullptr;
};
void EXC_CRCountStart(ConnectionRecord* pcr, const EXC_CRStartLabels& labels);
void EXC_CRCountFinishing(ConnectionRecord* pcr, const EXC_CRFinishingLabels& labels);
void EXC_CRCountEnd(ConnectionRecord* pcr, bool bWasClosing, const EXC_CREndLabels& labels);

/*
 * Queues a replication record of the given kind for the standby when the
 * machine of the record's cluster is active and synchronised, the port is not
 * a proxy port and the record is not allocated. HA_DB_CONNECTION with a
 * partner becomes HA_DB_CONNECTION_NAT. A full queue loses it silently. The
 * record must have a server; the caller holds lockConfig and not
 * lockConnectionTable.
 */
void EXC_CRQueueHaRecord(ConnectionRecord* pcr, int32_t iKind);

/*
 * The same for a given machine (the collection walk knows it): nothing when
 * the machine is none, not active or not synchronised. The caller may hold
 * lockConnectionTable.
 */
void EXC_CRPutHaRecord(HaFsm* pfsm, ConnectionRecord* pcr, int32_t iKind);

/*
 * Writes a replication record of that kind for a record with a server: the
 * record's addresses, ports, flags, states and server, and for
 * HA_DB_CONNECTION_NAT its partner's too (HA_DB_CONNECTION becomes
 * HA_DB_CONNECTION_NAT for a record with a partner). Fields it does not
 * write are left as they are. The one fill every producer uses: the
 * replication queue, the collection walk and the machine's full copy.
 */
void EXC_CRFillHaRecord(HaDbRecord* phr, int32_t iKind, const ConnectionRecord* pcr);

/*
 * Applies one replicated record to the standby's tables and counters
 * (EXC_ConnectionSync.cpp); 0 always. Runs inside a machine step (lockConfig
 * and lockHaQueue held).
 */
int32_t ec_ha_sync(HaFsm* pfsm, const HaDbRecord* phr);

/* Gives back the affinity use of a sticky client-side record (EXC_ATDisconnectClient). */
void EXC_CRReleaseAffinity(ConnectionRecord* pcr);

/*
 * Starts a connection for a packet that matches no record (*ppcr null on
 * entry). EXC_FORWARD_CONN with the new record in *ppcr; EXC_ERR_FAILED no
 * server; EXC_ERR_NO_CONN_RECORD no record; EXC_ERR_NO_PORT no port;
 * EXC_ERR_NO_LIVE_CONN a stray; EXC_RESET_CONN a stray to answer with a reset.
 */
int32_t EXC_CRStartConnection(ConnectionRecord** ppcr, IPDataPacket* pipdp, Cluster* pcluster, Port* pport,
                              uint8_t bArrivedInGre);

/*
 * Continues the record that matched the packet. EXC_FORWARD_CONN,
 * EXC_ERR_NO_LIVE_CONN, EXC_ERR_NO_CONN_RECORD or the result of a restart;
 * *ppcr may change (restart) or become null.
 */
int32_t EXC_CRContinueConnection(ConnectionRecord** ppcr, IPDataPacket* pipdp, uint8_t bArrivedInGre);

/*
 * Steps the record's state machine and writes the packet's send operations.
 * EXC_PROCESS_PKT or EXC_DISCARD_PKT (proxy ports: their own answers). *ppcr
 * is null on return when the record was deleted.
 */
int32_t EXC_CRGetPacketAction(ConnectionRecord** ppcr, IPDataPacket* pipdp, Port* pport, HPRC* phprc,
                              uint8_t bArrivedInGre);

/* Appends one send operation toward the client of the client-side record pcr. */
void EXC_CRFillToClientHPRC(HPRC* phprc, ConnectionRecord* pcr, int32_t iMod);

/*
 * Which servers count as collocated: ulCollocated 1 (the TCP path), or any
 * value but 0 (UDP datagrams). The two differ for a value above 1: the
 * server update stores the command's 32-bit field as it came, so a server
 * set to 2 is collocated for UDP datagrams and forwarded for TCP.
 */
enum EXC_Collocation : uint8_t { EXC_COLLOCATED_IS_ONE, EXC_COLLOCATED_NOT_ZERO };

/*
 * Appends one send operation toward the server of the client-side record
 * pcr (addresses and ports of the record, its sequence numbers toward the
 * server): to the local stack when the server is the non-forwarding address
 * or collocated, else out on the LAN (counted in PckVECownaddr or
 * PckVECforward). The next hop is the server for MOD_NONE, its router for
 * MOD_GRE_ENCAP, else the router when set. False when the answer is full.
 * The one to-server fill of the TCP, UDP and proxy paths.
 */
bool EXC_CRFillToServerHPRC(HPRC* phprc, const ConnectionRecord* pcr, int32_t iMod,
                            EXC_Collocation collocation = EXC_COLLOCATED_IS_ONE);

/*
 * Makes the client record of a new connection on a chosen server, in LISTN
 * (sticky when its port is), with its server-side NAT partner in CLOSD on a
 * NAT port other than the FTP control port: 1 with *ppcr set, or
 * EXC_ERR_NO_CONN_RECORD with nothing left behind. Takes lockConnectionTable
 * itself. Shared with the proxy branch.
 */
int32_t EXC_CRMakeNewConnection(uint32_t ulClusterAddr, uint32_t clientAddr, uint16_t usClusterPort,
                                uint16_t usClientPort, ConnectionRecord** ppcr, Server* pserver);

/*
 * Makes the server-side partner of a client record: an ephemeral port of the
 * server's return address, a record linked both ways, flagged server side,
 * on the same server. 0, or the code of the port or record that was short
 * (-22, -21, -20, -65 or -68), with nothing left behind.
 */
int32_t EXC_CRMakeNATConnection(ConnectionRecord* pcr);

/* One half-open connection more or less: on the record's server, or on the port when it has none. */
void EXC_CRIncrementHalfOpen(ConnectionRecord* pcr, Port* pport);
void EXC_CRClearHalfOpen(ConnectionRecord* pcr, Port* pport);
/*
 * Whether the SYN-flood guard of pport counted a client record half-open:
 * it left LISTN, is not yet established and has not ended (false without a port).
 */
bool EXC_CRHoldsHalfOpen(const ConnectionRecord* pcr, const Port* pport);

/*
 * Adds the record's client to the attacking-address report: an existing
 * entry's count grows when the record is half-open; a new entry is added
 * (count 1 or 0) while it ends before pucEnd. Returns the number of entries.
 */
int32_t EXC_CRinsertInAAR(ConnectionRecord* pcr, uint8_t* pucReport, int32_t iCount, const uint8_t* pucEnd);
