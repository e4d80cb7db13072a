/*
 * Payloads of the configuration commands (clusters, ports, servers).
 *
 * Each payload is the whole command record: the 16-byte UCBHeader, then the
 * command's fields at fixed offsets. Integers are little-endian as the host
 * stores them; fields marked "wire" hold addresses or ports in network order.
 * A setting travels with a one-byte set flag: 1 = apply. The executor clears
 * the flag of every applied setting and leaves a refused one at 1.
 *
 * These layouts are shared with the management natives: no field may move.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "EXC_CommandRecord.h"

/* Cluster add, remove, status get and set. */
struct ClusterPayload {
    /* The 16-byte header fills offsets 0 to 15, so the fields below start at 16 and every offsetof
       value asserted below is also the field's offset in the record. */
    UCBHeader h;
    uint32_t Address; /* wire */
    uint32_t MaxNumberOfPorts;
    uint32_t DefaultPortMaxServers;
    uint32_t DefaultPortStickyTime;
    /* AffinityType (32 to 33) and the signed WeightBound (34 to 35) share one 4-byte slot, with no
       padding between them. */
    uint16_t DefaultPortAffinityType;
    int16_t DefaultPortWeightBound;
    /* Type and Replicate take bytes 36 and 37. aucUnused38 fills 38 to 39 so the 32-bit
       DefaultPortStaleTimeout starts aligned at 40. */
    uint8_t DefaultPortType;
    uint8_t DefaultPortReplicate;
    uint8_t aucUnused38[2];
    uint32_t DefaultPortStaleTimeout;
    /* Signed, unlike the default-port values above. aucUnused48 then holds 48 to 51 so the four
       proportions start at 52. */
    int32_t iSharedBytesPerSecond;
    uint8_t aucUnused48[4];
    /* The four signed proportions sit together at 52, 56, 60 and 64, and the flag block has a
       single SetClusterProportions byte alongside them. */
    int32_t iActiveConnsProp;
    int32_t iNewConnsProp;
    int32_t iPortSpecificProp;
    int32_t iSystemProp;
    uint32_t sPrimaryHost; /* wire */
    /* Eleven one-byte flags take 72 to 82. Address, sPrimaryHost's neighbours in the value area,
       and NumPorts have no flag byte of their own in this block. */
    uint8_t SetMaxNumberOfPorts;
    uint8_t SetDefaultPortMaxServers;
    uint8_t SetDefaultPortStickyTime;
    uint8_t SetDefaultPortAffinityType;
    uint8_t SetDefaultPortWeightBound;
    uint8_t SetDefaultPortType;
    uint8_t SetDefaultPortReplicate;
    uint8_t SetDefaultPortStaleTimeout;
    uint8_t SetSharedBandwidth;
    uint8_t SetPrimaryHost;
    uint8_t SetClusterProportions;
    /* Pads byte 83 so NumPorts lands aligned at 84, which gives the asserted total of 84 + 4 = 88. */
    uint8_t ucUnused83;
    uint32_t NumPorts;
};
/* Together with the offset checks, this turns any moved or resized field into a build error
   instead of a silent mismatch with the other side of the record. */
static_assert(sizeof(ClusterPayload) == 88, "ClusterPayload is 88 bytes");
static_assert(offsetof(ClusterPayload, Address) == 16);
static_assert(offsetof(ClusterPayload, MaxNumberOfPorts) == 20);
static_assert(offsetof(ClusterPayload, DefaultPortMaxServers) == 24);
static_assert(offsetof(ClusterPayload, DefaultPortStickyTime) == 28);
static_assert(offsetof(ClusterPayload, DefaultPortAffinityType) == 32);
static_assert(offsetof(ClusterPayload, DefaultPortWeightBound) == 34);
static_assert(offsetof(ClusterPayload, DefaultPortType) == 36);
static_assert(offsetof(ClusterPayload, DefaultPortReplicate) == 37);
static_assert(offsetof(ClusterPayload, aucUnused38) == 38);
static_assert(offsetof(ClusterPayload, DefaultPortStaleTimeout) == 40);
static_assert(offsetof(ClusterPayload, iSharedBytesPerSecond) == 44);
static_assert(offsetof(ClusterPayload, aucUnused48) == 48);
static_assert(offsetof(ClusterPayload, iActiveConnsProp) == 52);
static_assert(offsetof(ClusterPayload, iNewConnsProp) == 56);
static_assert(offsetof(ClusterPayload, iPortSpecificProp) == 60);
static_assert(offsetof(ClusterPayload, iSystemProp) == 64);
static_assert(offsetof(ClusterPayload, sPrimaryHost) == 68);
static_assert(offsetof(ClusterPayload, SetMaxNumberOfPorts) == 72);
static_assert(offsetof(ClusterPayload, SetDefaultPortMaxServers) == 73);
static_assert(offsetof(ClusterPayload, SetDefaultPortStickyTime) == 74);
static_assert(offsetof(ClusterPayload, SetDefaultPortAffinityType) == 75);
static_assert(offsetof(ClusterPayload, SetDefaultPortWeightBound) == 76);
static_assert(offsetof(ClusterPayload, SetDefaultPortType) == 77);
static_assert(offsetof(ClusterPayload, SetDefaultPortReplicate) == 78);
static_assert(offsetof(ClusterPayload, SetDefaultPortStaleTimeout) == 79);
static_assert(offsetof(ClusterPayload, SetSharedBandwidth) == 80);
static_assert(offsetof(ClusterPayload, SetPrimaryHost) == 81);
static_assert(offsetof(ClusterPayload, SetClusterProportions) == 82);
static_assert(offsetof(ClusterPayload, ucUnused83) == 83);
static_assert(offsetof(ClusterPayload, NumPorts) == 84);

/* Port add, remove, status get and set. */
struct PortPayload {
    UCBHeader h;
    uint32_t ClusterAddress; /* wire */
    /* PortNumber is 2 bytes at 20, and aucUnused22 spans 22 to 27, so NumServers starts at 28. */
    uint16_t PortNumber;     /* wire; 0 = the wildcard port */
    uint8_t aucUnused22[6];
    /* NumServers has no Set flag in the block at 68 to 78, unlike the ten values after it. */
    uint32_t NumServers;
    uint32_t MaxNumberOfServers;
    uint32_t StickyTime;
    uint16_t AffinityType;
    uint8_t aucUnused42[2];
    uint32_t iStickyBits;
    uint32_t StaleTimeout;
    /* WeightBound (52 to 53), Type (54) and the pad at 55 fill one 4-byte slot, so the 16-bit
       iMethod starts at 56. */
    int16_t WeightBound;
    uint8_t Type;
    uint8_t ucUnused55;
    uint16_t iMethod; /* 0 MAC forwarding, 1 NAT, 2 content-based routing */
    uint8_t Replicate;
    uint8_t ucUnused59;
    /* Because it is in wire order like PortNumber, the two can be compared as stored. A value
       equal to PortNumber means the port is in no group. */
    uint16_t iCrossPort; /* wire; the port's own number = no group */
    /* Pads 62 to 63 so iMaxHalfOpen starts aligned at 64. */
    uint8_t aucUnused62[2];
    uint32_t iMaxHalfOpen;
    /* Eleven flags occupy 68 to 78. ucUnused79 rounds the record up to 80 bytes. */
    uint8_t SetMaxNumberOfServers;
    uint8_t SetStickyTime;
    uint8_t SetAffinityType;
    uint8_t SetStickyBits;
    uint8_t SetStaleTimeout;
    uint8_t SetWeightBound;
    uint8_t SetType;
    uint8_t SetMethod;
    uint8_t SetReplicate;
    uint8_t SetCrossPort;
    uint8_t SetMaxHalfOpen;
    uint8_t ucUnused79;
};
static_assert(sizeof(PortPayload) == 80, "PortPayload is 80 bytes");
static_assert(offsetof(PortPayload, ClusterAddress) == 16);
static_assert(offsetof(PortPayload, PortNumber) == 20);
static_assert(offsetof(PortPayload, aucUnused22) == 22);
static_assert(offsetof(PortPayload, NumServers) == 28);
static_assert(offsetof(PortPayload, MaxNumberOfServers) == 32);
static_assert(offsetof(PortPayload, StickyTime) == 36);
static_assert(offsetof(PortPayload, AffinityType) == 40);
static_assert(offsetof(PortPayload, aucUnused42) == 42);
static_assert(offsetof(PortPayload, iStickyBits) == 44);
static_assert(offsetof(PortPayload, StaleTimeout) == 48);
static_assert(offsetof(PortPayload, WeightBound) == 52);
static_assert(offsetof(PortPayload, Type) == 54);
static_assert(offsetof(PortPayload, ucUnused55) == 55);
static_assert(offsetof(PortPayload, iMethod) == 56);
static_assert(offsetof(PortPayload, Replicate) == 58);
static_assert(offsetof(PortPayload, ucUnused59) == 59);
static_assert(offsetof(PortPayload, iCrossPort) == 60);
static_assert(offsetof(PortPayload, aucUnused62) == 62);
static_assert(offsetof(PortPayload, iMaxHalfOpen) == 64);
static_assert(offsetof(PortPayload, SetMaxNumberOfServers) == 68);
static_assert(offsetof(PortPayload, SetStickyTime) == 69);
static_assert(offsetof(PortPayload, SetAffinityType) == 70);
static_assert(offsetof(PortPayload, SetStickyBits) == 71);
static_assert(offsetof(PortPayload, SetStaleTimeout) == 72);
static_assert(offsetof(PortPayload, SetWeightBound) == 73);
static_assert(offsetof(PortPayload, SetType) == 74);
static_assert(offsetof(PortPayload, SetMethod) == 75);
static_assert(offsetof(PortPayload, SetReplicate) == 76);
static_assert(offsetof(PortPayload, SetCrossPort) == 77);
static_assert(offsetof(PortPayload, SetMaxHalfOpen) == 78);
static_assert(offsetof(PortPayload, ucUnused79) == 79);

/* The five sizes fix the string areas: ID 16 to 83, rule name 94 to 113, advisor request 163 to
   418, advisor response 419 to 674, active cookie 675 to 709 and cookie value 711 to 811. Changing
   any of them shifts every later field and fails the offset checks below. */
constexpr uint32_t EXC_PAYLOAD_SERVER_ID_SIZE = 68;
constexpr uint32_t EXC_PAYLOAD_RULE_NAME_SIZE = 20;
constexpr uint32_t EXC_PAYLOAD_ADVISOR_SIZE = 256;
constexpr uint32_t EXC_PAYLOAD_ACTIVE_COOKIE_SIZE = 35;
constexpr uint32_t EXC_PAYLOAD_COOKIE_VALUE_SIZE = 101;

/* Server add, remove, down, up, status get and set. */
struct ServerPayload {
    UCBHeader h;
    char sServerID[EXC_PAYLOAD_SERVER_ID_SIZE];
    /* Needs no padding, because 16 + 68 = 84 is already a multiple of 4. */
    uint32_t iServerIdKey;
    uint32_t ClusterAddress; /* wire */
    /* Port takes 92 to 93, and the char RuleName needs no alignment, so it follows directly at 94.
       aucUnused114 then pads 114 to 115 so Address starts at 116. */
    uint16_t Port;           /* wire */
    char RuleName[EXC_PAYLOAD_RULE_NAME_SIZE];
    uint8_t aucUnused114[2];
    uint32_t Address; /* wire */
    /* Six bytes, 120 to 125, so the 16-bit _iWeight that follows starts on an even offset at 126. */
    uint8_t ucPhysicalAddress[6]; /* router hardware address, applied with SetRouterAddress */
    int16_t _iWeight;
    /* _iMapPort (128 to 129), _bFixedWeight (130) and ucServerType (131) fill 128 to 131 exactly,
       so _sRouterAddress starts aligned at 132. */
    uint16_t _iMapPort; /* wire */
    uint8_t _bFixedWeight;
    uint8_t ucServerType; /* 0 local, 1 remote */
    uint32_t _sRouterAddress; /* wire */
    uint32_t _sReturnAddress; /* wire */
    /* These three values are 4 bytes each (140 to 151), although their Set flags below are single
       bytes. */
    uint32_t bCollocated;
    uint32_t bSticky;
    uint32_t _iQuiesced;
    /* The flags run from 152 to 162. ucUnused154 sits inside the run, between SetFixedWeight and
       SetServerType. */
    uint8_t SetWeight;
    uint8_t SetFixedWeight;
    uint8_t ucUnused154;
    uint8_t SetServerType;
    uint8_t SetRouterAddress;
    uint8_t SetReturnAddress;
    uint8_t SetCollocated;
    uint8_t SetSticky;
    uint8_t SetQuiesced;
    uint8_t SetAdvisorRequest;
    uint8_t SetAdvisorResponse;
    /* Starts at the odd offset 163, straight after the last flag. Char arrays need no alignment,
       so no pad sits between them. */
    char _sAdvisorRequest[EXC_PAYLOAD_ADVISOR_SIZE];
    char _sAdvisorResponse[EXC_PAYLOAD_ADVISOR_SIZE];
    char ActiveCookieID[EXC_PAYLOAD_ACTIVE_COOKIE_SIZE];
    /* Unlike the other flags, SetCookieValue sits in the string area at 710, between
       ActiveCookieID and CookieValue. */
    uint8_t SetCookieValue;
    char CookieValue[EXC_PAYLOAD_COOKIE_VALUE_SIZE];
};
/* 711 + 101 = 812 is a multiple of the struct's 4-byte alignment, so the compiler adds no tail
   padding and the size equals the end of CookieValue. */
static_assert(sizeof(ServerPayload) == 812, "ServerPayload is 812 bytes");
static_assert(offsetof(ServerPayload, sServerID) == 16);
static_assert(offsetof(ServerPayload, iServerIdKey) == 84);
static_assert(offsetof(ServerPayload, ClusterAddress) == 88);
static_assert(offsetof(ServerPayload, Port) == 92);
static_assert(offsetof(ServerPayload, RuleName) == 94);
static_assert(offsetof(ServerPayload, aucUnused114) == 114);
static_assert(offsetof(ServerPayload, Address) == 116);
static_assert(offsetof(ServerPayload, ucPhysicalAddress) == 120);
static_assert(offsetof(ServerPayload, _iWeight) == 126);
static_assert(offsetof(ServerPayload, _iMapPort) == 128);
static_assert(offsetof(ServerPayload, _bFixedWeight) == 130);
static_assert(offsetof(ServerPayload, ucServerType) == 131);
static_assert(offsetof(ServerPayload, _sRouterAddress) == 132);
static_assert(offsetof(ServerPayload, _sReturnAddress) == 136);
static_assert(offsetof(ServerPayload, bCollocated) == 140);
static_assert(offsetof(ServerPayload, bSticky) == 144);
static_assert(offsetof(ServerPayload, _iQuiesced) == 148);
static_assert(offsetof(ServerPayload, SetWeight) == 152);
static_assert(offsetof(ServerPayload, SetFixedWeight) == 153);
static_assert(offsetof(ServerPayload, ucUnused154) == 154);
static_assert(offsetof(ServerPayload, SetServerType) == 155);
static_assert(offsetof(ServerPayload, SetRouterAddress) == 156);
static_assert(offsetof(ServerPayload, SetReturnAddress) == 157);
static_assert(offsetof(ServerPayload, SetCollocated) == 158);
static_assert(offsetof(ServerPayload, SetSticky) == 159);
static_assert(offsetof(ServerPayload, SetQuiesced) == 160);
static_assert(offsetof(ServerPayload, SetAdvisorRequest) == 161);
static_assert(offsetof(ServerPayload, SetAdvisorResponse) == 162);
static_assert(offsetof(ServerPayload, _sAdvisorRequest) == 163);
static_assert(offsetof(ServerPayload, _sAdvisorResponse) == 419);
static_assert(offsetof(ServerPayload, ActiveCookieID) == 675);
static_assert(offsetof(ServerPayload, SetCookieValue) == 710);
static_assert(offsetof(ServerPayload, CookieValue) == 711);
