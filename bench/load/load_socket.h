/* Socket helpers shared by the live benchmarks' traffic programs (scripts/bench_*_load.cpp). */
#pragma once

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
