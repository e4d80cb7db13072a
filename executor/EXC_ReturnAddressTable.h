/*
 * Return addresses of NAT servers and their ephemeral ports.
 *
 * Exactly 64 records; a record is in use while refcnt is not 0 (one count
 * per server that registered the address), and no two records in use have
 * the same address. A record's port bitmap is cleared only when a free slot
 * is taken for a new address.
 *
 * No lock of its own: every caller holds lockConfig.
 */
#pragma once

#include <cstdint>

#include "EXC_EphemeralPortTable.h"

constexpr uint32_t EXC_RAT_NUM_RECORDS = 64;

struct ReturnAddressRecord {
    uint32_t addr; /* wire order; 0 in a free record */
    uint32_t refcnt;
    EphemeralPortTable ept;
};

struct ReturnAddressTable {
    ReturnAddressRecord arar[EXC_RAT_NUM_RECORDS];
};

/* Frees every record. 0. */
int32_t EXC_RATInit(ReturnAddressTable* prat);
/* The record in use for the address: 0 with *pprar set, or -65 (*pprar untouched). */
int32_t EXC_RATSelectRecord(ReturnAddressTable* prat, uint32_t ulAddr, ReturnAddressRecord** pprar);
/* One more reference on the address, taking a free record for a new one: 0 or -67 (table full). */
int32_t EXC_RATInsertReturnAddress(ReturnAddressTable* prat, uint32_t ulAddr);
/* Releases one reference; the last frees the record. 0 or -65. */
int32_t EXC_RATDeleteReturnAddress(ReturnAddressTable* prat, uint32_t ulAddr);
/* An ephemeral port of the address: 0, -65 (*pusPort 0) or -68. */
int32_t EXC_RATGetPort(ReturnAddressTable* prat, uint32_t ulAddr, uint16_t* pusPort);
/* Gives a port of the address back: 0 or -65. */
int32_t EXC_RATFreePort(ReturnAddressTable* prat, uint32_t ulAddr, uint16_t usPort);
