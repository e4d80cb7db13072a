/* The helpers of the socket natives that tests reach without a virtual machine. */
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t CMN_PING_SIZE = 44;
constexpr int CMN_PING_WAIT_MS = 3000; /* the longest wait for one echo reply */

/* The Internet checksum of a buffer; pulSum, when given, receives the running sum before an odd last byte. */
uint16_t EXC_naive_cksum(const void* pBuffer, size_t ulLength, uint32_t* pulSum);
/* An echo request of CMN_PING_SIZE bytes for id and sequence. */
void CMN_BuildPing(uint8_t* pucPacket, uint16_t usId, uint16_t usSequence);
/*
 * Whether a received IPv4 packet is an echo reply with this id (and this
 * sequence when iSequence >= 0); its source address (network order) then.
 */
bool CMN_IsEchoReply(const uint8_t* pucPacket, size_t ulLength, uint16_t usId, int32_t iSequence,
                     uint32_t* pulSource);
/* Runs a command through the shell, its output's words (at most 31 bytes each) into a 1,000-byte answer. */
int CMN_systemCommand(const char* pszCommand, char* pszAnswer);
/* 0 when the text is exactly the dotted text of one of the machine's IPv4 addresses, else -1. */
int isAddressConfiguredLinux(const char* pszAddress);
