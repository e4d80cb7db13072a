/*
 * Packet storage on the test host: there is no packet path, so every storage
 * call answers as the user-space build does. No storage exists: data,
 * lengths and chains are empty, freeing frees nothing, and the sequence
 * number of the executor's own segments is 0.
 */
#include "EXC_PacketStorage.h"

uint8_t* EXC_NPSGetData(NetworkPacketStorage*) { return nullptr; }
uint32_t EXC_NPSGetLength(NetworkPacketStorage*) { return 0; }
NetworkPacketStorage* EXC_NPSGetNext(NetworkPacketStorage*) { return nullptr; }
void EXC_NPSSetNext(NetworkPacketStorage*, NetworkPacketStorage*) {}

int32_t EXC_PHGetTcpDataLen(NetworkPacketStorage*) { return 0; }
uint32_t EXC_PHGetTcpIpHeaderLength(NetworkPacketStorage*) { return 0; }
uint32_t EXC_PHGetChainedTcpDataLen(NetworkPacketStorage*) { return 0; }
uint32_t EXC_ulPHGetNextTcpSeqNum(const EXC_SipKey*, const IPDataPacket*) { return 0; }
int32_t EXC_PHFreeNetworkPacketStorage(NetworkPacketStorage*) { return 0; }
NetworkPacketStorage* EXC_NPSClonePayload(NetworkPacketStorage*) { return nullptr; }
bool EXC_NPSDropPayloadFront(NetworkPacketStorage*, uint32_t) { return false; }
bool EXC_NPSKeepPayloadHead(NetworkPacketStorage*, uint32_t) { return false; }
NetworkPacketStorage* EXC_NPSCopyHead(NetworkPacketStorage*, uint32_t) { return nullptr; }
void EXC_HostCarryOut(HPRC*) {}
