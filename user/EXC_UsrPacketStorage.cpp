/*
 * Packet storage in the user-space host. There is no packet path: the one
 * "packet" the core ever meets here is the text of an HTTP request (command
 * 82), zero-terminated, handed over as a connection's buffered data. So a
 * storage is that text: its data starts at once (no IPv4 or TCP header), its
 * length and its TCP data length are the text's length, and it has no next
 * link. Nothing is ever freed, and the executor never builds segments here.
 */
#include <cstring>

#include "EXC_Host.h"
#include "EXC_PacketStorage.h"

namespace {
uint32_t prv_TextLen(NetworkPacketStorage* pnps)
{
    return pnps != nullptr ? static_cast<uint32_t>(std::strlen(reinterpret_cast<const char*>(pnps))) : 0;
}
}  // namespace

uint8_t* EXC_NPSGetData(NetworkPacketStorage* pnps) { return reinterpret_cast<uint8_t*>(pnps); }
uint32_t EXC_NPSGetLength(NetworkPacketStorage* pnps) { return prv_TextLen(pnps); }
NetworkPacketStorage* EXC_NPSGetNext(NetworkPacketStorage*) { return nullptr; }
void EXC_NPSSetNext(NetworkPacketStorage*, NetworkPacketStorage*) {}

int32_t EXC_PHGetTcpDataLen(NetworkPacketStorage* pnps) { return static_cast<int32_t>(prv_TextLen(pnps)); }
uint32_t EXC_PHGetTcpIpHeaderLength(NetworkPacketStorage*) { return 0; }
uint32_t EXC_PHGetChainedTcpDataLen(NetworkPacketStorage* pnpsFirst) { return prv_TextLen(pnpsFirst); }
uint32_t EXC_ulPHGetNextTcpSeqNum(const EXC_SipKey*, const IPDataPacket*) { return 0; }
int32_t EXC_PHFreeNetworkPacketStorage(NetworkPacketStorage*) { return 0; }
NetworkPacketStorage* EXC_NPSClonePayload(NetworkPacketStorage*) { return nullptr; }
bool EXC_NPSDropPayloadFront(NetworkPacketStorage*, uint32_t) { return false; }
bool EXC_NPSKeepPayloadHead(NetworkPacketStorage*, uint32_t) { return false; }
NetworkPacketStorage* EXC_NPSCopyHead(NetworkPacketStorage*, uint32_t) { return nullptr; }
/* No packet path: the proxy never writes operations here. */
void EXC_HostCarryOut(HPRC*) {}

void EXC_vPHInitTcpIpHdrDefault(uint8_t*) {}
