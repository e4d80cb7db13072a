/*
 * A small configuration made through the command device, for the module's
 * component tests and the hook fuzzer: the non-forwarding address
 * 192.0.2.2, the cluster 192.0.2.100, TCP and UDP port 80 on two local
 * servers (MAC forwarding), UDP port 53 on a local server and a remote one
 * behind the router 198.51.100.1 (GRE), NAT port 8080 on one local server.
 */
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "KL_Chrdev.h"
#include "command_offsets.h"

namespace kcfg {

inline void PutLe32(std::vector<uint8_t>& b, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; i++) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutAddr(std::vector<uint8_t>& b, size_t off, uint8_t a, uint8_t c, uint8_t d, uint8_t e)
{
    b[off] = a;
    b[off + 1] = c;
    b[off + 2] = d;
    b[off + 3] = e;
}
inline void PutPort(std::vector<uint8_t>& b, size_t off, uint16_t port)
{
    b[off] = static_cast<uint8_t>(port >> 8);
    b[off + 1] = static_cast<uint8_t>(port);
}

inline std::vector<uint8_t> Record(size_t size, uint32_t cmd)
{
    std::vector<uint8_t> b(size, 0);
    PutLe32(b, HeaderOff::kCmd, cmd);
    PutLe32(b, HeaderOff::kLength, static_cast<uint32_t>(size));
    return b;
}

/* One command through the device; false (and a line on stderr) when it fails. */
inline bool Call(std::vector<uint8_t>& rec)
{
    uint32_t ulBack = 0;
    int iRC = kl_chrdev_ioctl("oxazt", 0, rec.data(), static_cast<uint32_t>(rec.size()), &ulBack);
    if (iRC != 0) std::fprintf(stderr, "configuration command %u failed: %d\n", rec[0], iRC);
    return iRC == 0;
}

/* A port on the cluster 192.0.2.100: method 0 MAC forwarding, 1 NAT; type 1 TCP, 2 UDP, 3 both. */
inline bool AddPort(uint16_t port, uint8_t method, uint8_t type)
{
    std::vector<uint8_t> p = Record(PortOff::kSize, 10);
    PutAddr(p, PortOff::kClusterAddress, 192, 0, 2, 100);
    PutPort(p, PortOff::kPortNumber, port);
    p[PortOff::kType] = type;
    p[PortOff::kMethod] = method;
    p[PortOff::kSetType] = 1;
    p[PortOff::kSetMethod] = 1;
    return Call(p);
}

/* A server of weight 1; a remote one is reached through the router 198.51.100.1. */
inline bool AddServer(uint16_t port, uint32_t key, uint8_t a, uint8_t c, uint8_t d, uint8_t e, bool bRemote)
{
    std::vector<uint8_t> s = Record(ServerOff::kSize, 27);
    std::snprintf(reinterpret_cast<char*>(&s[ServerOff::kServerId]), ServerOff::kServerIdWidth, "%u.%u.%u.%u", a, c,
                  d, e);
    PutLe32(s, ServerOff::kIdKey, key);
    PutAddr(s, ServerOff::kClusterAddress, 192, 0, 2, 100);
    PutPort(s, ServerOff::kPort, port);
    PutAddr(s, ServerOff::kAddress, a, c, d, e);
    s[ServerOff::kWeight] = 1;
    s[ServerOff::kSetWeight] = 1;
    if (bRemote) {
        s[ServerOff::kServerType] = 1;
        s[ServerOff::kSetServerType] = 1;
        PutAddr(s, ServerOff::kRouter, 198, 51, 100, 1);
        s[ServerOff::kSetRouterAddress] = 1;
    }
    return Call(s);
}

/* The configuration described at the top; the module must be loaded. */
inline bool Configure()
{
    std::vector<uint8_t> set = Record(ExecutorStatusOff::kSize, 2);
    PutAddr(set, ExecutorStatusOff::kNfa, 192, 0, 2, 2);
    set[ExecutorStatusOff::kSetNfa] = 1;
    std::vector<uint8_t> cluster = Record(ClusterOff::kSize, 4);
    PutAddr(cluster, ClusterOff::kAddress, 192, 0, 2, 100);
    return Call(set) && Call(cluster) && AddPort(80, 0, 3) && AddServer(80, 21, 192, 0, 2, 21, false) &&
           AddServer(80, 22, 192, 0, 2, 22, false) && AddPort(53, 0, 2) && AddServer(53, 21, 192, 0, 2, 21, false) &&
           AddServer(53, 23, 203, 0, 113, 21, true) && AddPort(8080, 1, 1) &&
           AddServer(8080, 24, 192, 0, 2, 24, false);
}

} // namespace kcfg
