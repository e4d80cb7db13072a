/*
 * The high-availability replication queue as the executor core uses it.
 *
 * Producers of connection records take an entry of a machine's ha_qh with
 * f_putQ under lockHaQueue and write a HaDbRecord into the entry's inline
 * area. The queue package lives with the high-availability machine; the
 * user-space build answers f_putQ with none.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "EXC_Host.h"

/* The 44-byte replicated connection record; addresses and ports in wire order. */
struct HaDbRecord {
    uint8_t cmd;
    uint8_t tcpflgmsk;
    uint16_t l_port;
    uint16_t r_port;
    uint16_t usReserved6;
    uint32_t l_addr;
    uint32_t r_addr;
    uint32_t node;
    uint32_t ulServerIdKey;
    uint8_t ucPreviousTCPState;
    uint8_t ucCurrentTCPState;
    uint16_t nat_l_port;
    uint16_t nat_r_port;
    uint16_t usReserved30;
    uint32_t nat_l_addr;
    uint32_t nat_r_addr;
    uint8_t nat_tcpf;
    uint8_t nat_ucPreviousTCPState;
    uint8_t nat_ucCurrentTCPState;
    uint8_t ucReserved43;
};
static_assert(sizeof(HaDbRecord) == 44, "HaDbRecord is 44 bytes");
static_assert(offsetof(HaDbRecord, l_port) == 2);
static_assert(offsetof(HaDbRecord, r_port) == 4);
static_assert(offsetof(HaDbRecord, l_addr) == 8);
static_assert(offsetof(HaDbRecord, r_addr) == 12);
static_assert(offsetof(HaDbRecord, node) == 16);
static_assert(offsetof(HaDbRecord, ulServerIdKey) == 20);
static_assert(offsetof(HaDbRecord, ucPreviousTCPState) == 24);
static_assert(offsetof(HaDbRecord, ucCurrentTCPState) == 25);
static_assert(offsetof(HaDbRecord, nat_l_port) == 26);
static_assert(offsetof(HaDbRecord, nat_r_port) == 28);
static_assert(offsetof(HaDbRecord, nat_l_addr) == 32);
static_assert(offsetof(HaDbRecord, nat_r_addr) == 36);
static_assert(offsetof(HaDbRecord, nat_tcpf) == 40);
static_assert(offsetof(HaDbRecord, nat_ucPreviousTCPState) == 41);
static_assert(offsetof(HaDbRecord, nat_ucCurrentTCPState) == 42);

/* Size of a queue entry's inline data area. */
constexpr uint32_t EXC_Q_INLINE_SIZE = 64;

/*
 * The index-linked queue package: FIFO (or key-ordered) queues over one
 * static pool of 6,000 entries and 256 descriptors. Entries are linked by
 * index, so putting never allocates. Descriptor 0 is the free list
 * ("FREE_POINTERS"); a QueueHandle is a descriptor's index. The package has
 * no lock: every caller holds lockConfig (and the machines lockHaQueue).
 * Its two calls from the core, f_initQ (every entry free, every descriptor
 * but the free list unused) and f_putQ, are host operations (EXC_Host.h);
 * the rest is the kernel module's own (kernel/EXC_HaQueueOps.h).
 */
constexpr int32_t EXC_Q_NUM_ENTRIES = 6000;
constexpr int32_t EXC_Q_NUM_QUEUES = 256;
constexpr uint32_t EXC_Q_NAME_LEN = 16;
constexpr int32_t EXC_Q_NONE = -1;

struct QueueEntry {
    int32_t prev;
    int32_t next;
    void* data;
    uint8_t aucInline[EXC_Q_INLINE_SIZE];
};

struct QueueDescriptor {
    char name[EXC_Q_NAME_LEN];
    int32_t head;
    int32_t tail;
    int32_t count;
    int32_t cursor;
    int32_t ordered;
    int32_t keyOffset;
    int32_t keyLength;
};

