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
 * The proxy branch of EXC_CRGetPacketAction: EXC_PROCESS_PKT with the send
 * operations written, or EXC_DISCARD_PKT. *ppcr is null on return when the
 * record was deleted.
 */
int32_t EXC_CRGetProxyPacketAction(ConnectionRecord** ppcr, IPDataPacket* pipdp, Port* pport, HPRC* phprc,
                                   uint8_t bArrivedInGre, uint32_t ulOperation);
