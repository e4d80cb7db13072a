/* Socket helpers shared by the benchmarks' traffic programs (bench/load). */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>

/* 2 s send and receive timeouts: no step of a benchmark waits longer. */
inline void prv_Timeouts(int fd)
{
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

/* Every request and answer leaves at once. */
inline void prv_NoDelay(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

/* The IPv4 address of a dotted text with a port; false when the text is no address. */
inline bool prv_Ipv4Address(const char* pszAddr, int iPort, sockaddr_in* psa)
{
    *psa = sockaddr_in{};
    psa->sin_family = AF_INET;
    psa->sin_port = htons(static_cast<uint16_t>(iPort));
    return inet_pton(AF_INET, pszAddr, &psa->sin_addr) == 1;
}

/* Sends all n bytes; false when the connection failed first. */
inline bool prv_SendAll(int fd, const void* pv, size_t n)
{
    const uint8_t* p = static_cast<const uint8_t*>(pv);
    while (n > 0) {
        ssize_t l = send(fd, p, n, MSG_NOSIGNAL);
        if (l <= 0) return false;
        p += l;
        n -= static_cast<size_t>(l);
    }
    return true;
}
