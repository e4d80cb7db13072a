/*
 * The interface list that command 54 (EXC_COMMAND_GetInterfaceList) answers
 * with: every IPv4 address of the dispatcher's devices.
 */
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t EXC_IFLIST_MAX_ENTRIES = 100;
constexpr uint32_t EXC_IFLIST_NAME_SIZE = 10;

/* One IPv4 address of a device; numbers in host order. */
struct InterfaceListEntry {
    uint32_t ip;
    uint32_t netmask;
    uint32_t netnumber;
    uint32_t broadcast;
    uint8_t mac[6];
    char name[EXC_IFLIST_NAME_SIZE]; /* the address's label, zero-terminated */
};
static_assert(sizeof(InterfaceListEntry) == 32, "InterfaceListEntry is 32 bytes");
static_assert(offsetof(InterfaceListEntry, ip) == 0, "ip at 0");
static_assert(offsetof(InterfaceListEntry, netmask) == 4, "netmask at 4");
static_assert(offsetof(InterfaceListEntry, netnumber) == 8, "netnumber at 8");
static_assert(offsetof(InterfaceListEntry, broadcast) == 12, "broadcast at 12");
static_assert(offsetof(InterfaceListEntry, mac) == 16, "mac at 16");
static_assert(offsetof(InterfaceListEntry, name) == 22, "name at 22");

/* Payload of command 54 (EXC_COMMAND_GetInterfaceList). */
struct InterfaceList {
    uint32_t ulCount;
    InterfaceListEntry aile[EXC_IFLIST_MAX_ENTRIES];
};
static_assert(sizeof(InterfaceList) == 3204, "InterfaceList is 3,204 bytes");
static_assert(offsetof(InterfaceList, ulCount) == 0, "count at 0");
static_assert(offsetof(InterfaceList, aile) == 4, "entries from 4");
static_assert(offsetof(InterfaceList, aile[1]) == 36, "entry k at 4 + 32 k");
static_assert(offsetof(InterfaceList, aile[99]) == 3172, "entry 99 at 3172");
