/*
 * Packets for the packet-path tests, built byte by byte from the header
 * offsets (never through the module's own structures), and the reference
 * checksum the tests compare against.
 */
#pragma once

#include <cstdint>
#include <vector>

namespace kpb {

inline void Put8(std::vector<uint8_t>& b, size_t off, uint32_t v) { b[off] = static_cast<uint8_t>(v); }
inline void Put16(std::vector<uint8_t>& b, size_t off, uint32_t v)
{
    b[off] = static_cast<uint8_t>(v >> 8);
    b[off + 1] = static_cast<uint8_t>(v);
}
inline void Put32(std::vector<uint8_t>& b, size_t off, uint32_t v)
{
    Put16(b, off, v >> 16);
    Put16(b, off + 2, v & 0xFFFF);
}
inline uint32_t Get16(const std::vector<uint8_t>& b, size_t off)
{
    return (static_cast<uint32_t>(b[off]) << 8) | b[off + 1];
}
inline uint32_t Get32(const std::vector<uint8_t>& b, size_t off) { return (Get16(b, off) << 16) | Get16(b, off + 2); }

/* Dotted address as a host-order number (a.b.c.d -> 0xaabbccdd). */
constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return (a << 24) | (b << 16) | (c << 8) | d; }
/* The same address as the module keeps it (wire order in memory, little-endian host). */
constexpr uint32_t Wire(uint32_t ulHost)
{
    return (ulHost >> 24) | ((ulHost >> 8) & 0xFF00u) | ((ulHost << 8) & 0xFF0000u) | (ulHost << 24);
}
constexpr uint16_t Wire16(uint32_t usHost) { return static_cast<uint16_t>(((usHost >> 8) & 0xFF) | ((usHost & 0xFF) << 8)); }

/* RFC 1071 over big-endian words: the checksum as a number to put with Put16. */
inline uint32_t RefCkSum(const std::vector<uint8_t>& b, size_t off, size_t len, uint32_t ulStart = 0)
{
    uint32_t s = ulStart;
    for (size_t i = 0; i < len; i += 2) s += (static_cast<uint32_t>(b[off + i]) << 8) | (i + 1 < len ? b[off + i + 1] : 0);
    while (s >> 16) s = (s >> 16) + (s & 0xFFFF);
    return ~s & 0xFFFF;
}

struct IpFields {
    uint32_t src = Ip(203, 0, 113, 10);
    uint32_t dst = Ip(192, 0, 2, 100);
    uint8_t proto = 6;
    uint16_t id = 0x1234;
    uint16_t frag = 0x4000; /* DF */
    uint8_t ttl = 63;
    uint8_t tos = 0;
    uint32_t optionWords = 0; /* IP options, each word 0x01010101 (NOPs) */
};

struct TcpFields {
    uint16_t sp = 40000;
    uint16_t dp = 80;
    uint32_t seq = 1000;
    uint32_t ack = 0;
    uint8_t flags = 0x02;
    uint16_t window = 8192;
    uint32_t optionWords = 0;
};

/* IP header (with its options) for a payload of ulPayload bytes; checksum filled. */
inline std::vector<uint8_t> IpHeader(const IpFields& f, size_t ulPayload)
{
    size_t hl = 20 + 4 * f.optionWords;
    std::vector<uint8_t> b(hl, 0);
    Put8(b, 0, 0x40 | (hl / 4));
    Put8(b, 1, f.tos);
    Put16(b, 2, static_cast<uint32_t>(hl + ulPayload));
    Put16(b, 4, f.id);
    Put16(b, 6, f.frag);
    Put8(b, 8, f.ttl);
    Put8(b, 9, f.proto);
    Put32(b, 12, f.src);
    Put32(b, 16, f.dst);
    for (size_t i = 20; i < hl; i++) b[i] = 0x01;
    Put16(b, 10, RefCkSum(b, 0, hl));
    return b;
}

/* A TCP/IP packet with payload and both checksums correct. */
inline std::vector<uint8_t> TcpPacket(IpFields ip, const TcpFields& t, const std::vector<uint8_t>& payload = {})
{
    ip.proto = 6;
    size_t th = 20 + 4 * t.optionWords;
    std::vector<uint8_t> b = IpHeader(ip, th + payload.size());
    size_t o = b.size();
    b.resize(o + th + payload.size(), 0);
    Put16(b, o + 0, t.sp);
    Put16(b, o + 2, t.dp);
    Put32(b, o + 4, t.seq);
    Put32(b, o + 8, t.ack);
    Put8(b, o + 12, (th / 4) << 4);
    Put8(b, o + 13, t.flags);
    Put16(b, o + 14, t.window);
    for (size_t i = 20; i < th; i++) b[o + i] = 0x01;
    for (size_t i = 0; i < payload.size(); i++) b[o + th + i] = payload[i];
    /* Pseudo-header: source, destination, zero, protocol, TCP length. */
    std::vector<uint8_t> ph(12, 0);
    Put32(ph, 0, ip.src);
    Put32(ph, 4, ip.dst);
    Put8(ph, 9, 6);
    Put16(ph, 10, static_cast<uint32_t>(th + payload.size()));
    uint32_t s = 0;
    for (size_t i = 0; i < 12; i += 2) s += Get16(ph, i);
    Put16(b, o + 16, RefCkSum(b, o, th + payload.size(), s));
    return b;
}

/* A TCP segment from one address and port to another, with its numbers, flags, IP identification and window. */
inline std::vector<uint8_t> TcpSegment(uint32_t src, uint32_t dst, uint16_t sp, uint16_t dp, uint32_t seq, uint32_t ack,
                                       uint8_t flags, const std::vector<uint8_t>& payload = {}, uint16_t id = 0x1234,
                                       uint16_t window = TcpFields{}.window)
{
    IpFields ip;
    ip.src = src;
    ip.dst = dst;
    ip.id = id;
    TcpFields t;
    t.sp = sp;
    t.dp = dp;
    t.seq = seq;
    t.ack = ack;
    t.flags = flags;
    t.window = window;
    return TcpPacket(ip, t, payload);
}

/* A UDP/IP packet (UDP checksum 0). */
inline std::vector<uint8_t> UdpPacket(IpFields ip, uint16_t sp, uint16_t dp, const std::vector<uint8_t>& payload = {})
{
    ip.proto = 17;
    std::vector<uint8_t> b = IpHeader(ip, 8 + payload.size());
    size_t o = b.size();
    b.resize(o + 8 + payload.size(), 0);
    Put16(b, o + 0, sp);
    Put16(b, o + 2, dp);
    Put16(b, o + 4, static_cast<uint32_t>(8 + payload.size()));
    for (size_t i = 0; i < payload.size(); i++) b[o + 8 + i] = payload[i];
    return b;
}

/* TCP checksum of a TCP/IP packet recomputed from scratch (the stored one must equal it). */
inline uint32_t TcpCkSumOf(std::vector<uint8_t> b)
{
    size_t hl = 4 * (b[0] & 0x0F);
    size_t tl = Get16(b, 2) - hl;
    std::vector<uint8_t> ph(12, 0);
    for (int i = 0; i < 8; i++) ph[i] = b[12 + i];
    Put8(ph, 9, 6);
    Put16(ph, 10, static_cast<uint32_t>(tl));
    uint32_t s = 0;
    for (size_t i = 0; i < 12; i += 2) s += Get16(ph, i);
    Put16(b, hl + 16, 0);
    return RefCkSum(b, hl, tl, s);
}

/* The fields of a TCP/IP packet, read by the header offsets; the caller has checked that both headers are there. */
struct TcpView {
    uint32_t src, dst;
    uint16_t sp, dp;
    uint32_t seq, ack;
    uint8_t flags;
    size_t ihl, thl, tot; /* header lengths and the IP total length */
};

inline TcpView ReadTcp(const std::vector<uint8_t>& b)
{
    TcpView v{};
    v.ihl = (b[0] & 0x0F) * 4u;
    v.thl = (b[v.ihl + 12] >> 4) * 4u;
    v.tot = Get16(b, 2);
    v.src = Get32(b, 12);
    v.dst = Get32(b, 16);
    v.sp = static_cast<uint16_t>(Get16(b, v.ihl));
    v.dp = static_cast<uint16_t>(Get16(b, v.ihl + 2));
    v.seq = Get32(b, v.ihl + 4);
    v.ack = Get32(b, v.ihl + 8);
    v.flags = b[v.ihl + 13];
    return v;
}

/* Whether a whole TCP/IP packet's IP header checksum and TCP checksum (with its pseudo-header) are right. */
inline bool TcpChecksumsRight(const std::vector<uint8_t>& b, size_t ihl, size_t tot)
{
    std::vector<uint8_t> ph(12, 0);
    for (size_t i = 0; i < 8; i++) ph[i] = b[12 + i];
    Put8(ph, 9, 6);
    Put16(ph, 10, static_cast<uint32_t>(tot - ihl));
    uint32_t sum = 0;
    for (size_t i = 0; i < 12; i += 2) sum += Get16(ph, i);
    return RefCkSum(b, 0, ihl) == 0 && RefCkSum(b, ihl, tot - ihl, sum) == 0;
}

}  // namespace kpb
