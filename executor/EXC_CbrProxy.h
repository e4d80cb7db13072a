/*
 * The content-based-routing proxy branch of the connection code.
 *
 * On a port with bCbrProxy the executor completes the client's handshake,
 * collects the request, chooses the server and splices the two connections.
 * EXC_CRGetPacketAction hands a proxy port's packets here after the common
 * steps (state step, SYN-flood guard, half-open end). The caller holds
 * lockConfig.
 */
#pragma once

#include <cstdint>

#include "EXC_ConnectionRecord.h"

/*
 * Bounds on what clients can make the executor hold. A connection's
 * buffered request is at most EXC_CBR_MAX_REQUEST_SEGMENTS segments and
 * EXC_CBR_MAX_REQUEST_BYTES bytes of payload (the request readers' scratch
 * area); a connection that sends more is reset. At most
 * EXC_CBR_MAX_WAITING connections hold a buffered request at once; a
 * segment that would make one more is dropped unacknowledged, and the
 * client sends it again later.
 */
constexpr uint32_t EXC_CBR_MAX_REQUEST_SEGMENTS = 64;
constexpr uint32_t EXC_CBR_MAX_REQUEST_BYTES = 65535;
constexpr uint32_t EXC_CBR_MAX_WAITING = 4096;

/*
 * The proxy branch of EXC_CRGetPacketAction: EXC_PROCESS_PKT with the send
 * operations written, or EXC_DISCARD_PKT. *ppcr is null on return when the
 * record was deleted.
 */
int32_t EXC_CRGetProxyPacketAction(ConnectionRecord** ppcr, IPDataPacket* pipdp, Port* pport, HPRC* phprc,
                                   uint8_t bArrivedInGre, uint32_t ulOperation);

/* The record's buffered request is being freed with the record: it no longer waits. */
void EXC_CRProxyChainDropped(ConnectionRecord* pcr);
