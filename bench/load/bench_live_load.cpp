/*
 * Traffic for scripts/bench_live.sh: a small TCP server and two clients.
 *
 *   bench_live_load serve PORT [THREADS]
 *       listens on every address at PORT; each of THREADS threads (16) takes a
 *       connection and serves it whole: one starting with 'B' is a bulk upload,
 *       read to its end and answered with the count of bytes read (8 bytes,
 *       little-endian); one starting with 'R' is a 64-byte request, answered
 *       with 64 bytes. The server closes first. Prints "ready" once listening.
 *   bench_live_load bulk ADDRS PORT SECONDS STREAMS
 *       STREAMS connections (to the comma-separated ADDRS in turn) upload for
 *       SECONDS; prints "bulk bytes N seconds S mbit_s M failed F" where N is
 *       what the servers counted and S runs until the last count came back.
 *   bench_live_load rate ADDRS PORT SECONDS WORKERS
 *       WORKERS threads each open, ask, read the answer and close connections
 *       (to ADDRS in turn) for SECONDS; prints
 *       "rate connections N failed F seconds S per_second R".
 *   bench_live_load paced ADDRS PORT SECONDS PER_SECOND
 *       starts one such connection every 1/PER_SECOND s (to ADDRS in turn),
 *       each on a thread of a pool of 256 (a start waits while all are busy),
 *       for SECONDS; prints "paced connections N failed F p50_ms A p99_ms B
 *       max_ms C" where the times are from the planned start to the answer,
 *       failed connections counted at their time of failure.
 *
 * Every socket has 2 s send and receive timeouts, so no step waits longer;
 * the program ends by itself after SECONDS plus a few seconds at most.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "load_socket.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kRequestBytes = 64;
constexpr size_t kChunkBytes = 256 * 1024;

/* Reads until the peer closes or n bytes came; the count read, -1 on an error. */
ssize_t prv_ReadUpTo(int fd, uint8_t* p, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t l = recv(fd, p + got, n - got, 0);
        if (l < 0) return -1;
        if (l == 0) break;
        got += static_cast<size_t>(l);
    }
    return static_cast<ssize_t>(got);
}

/* ------------------------------------------------------------- server */

void prv_ServeOne(int fd, std::vector<uint8_t>& buf)
{
    prv_Timeouts(fd);
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return;
    if (buf[0] == 'B') {
        uint64_t ullTotal = static_cast<uint64_t>(n);
        for (;;) {
            n = recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            ullTotal += static_cast<uint64_t>(n);
        }
        if (n == 0) {
            uint8_t aucCount[8];
            for (int i = 0; i < 8; i++) aucCount[i] = static_cast<uint8_t>(ullTotal >> (8 * i));
            prv_SendAll(fd, aucCount, sizeof(aucCount));
        }
        return;
    }
    size_t got = static_cast<size_t>(n);
    if (got < kRequestBytes) {
        ssize_t more = prv_ReadUpTo(fd, buf.data() + got, kRequestBytes - got);
        if (more < 0) return;
        got += static_cast<size_t>(more);
    }
    if (got >= kRequestBytes) prv_SendAll(fd, buf.data(), kRequestBytes);
}

int prv_Serve(int iPort, int iThreads)
{
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int iOne = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &iOne, sizeof(iOne));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(iPort));
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(lfd, 4096) != 0) {
        std::perror("serve");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::vector<std::thread> threads;
    for (int t = 0; t < iThreads; t++) {
        threads.emplace_back([lfd] {
            std::vector<uint8_t> buf(kChunkBytes);
            for (;;) {
                int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                prv_ServeOne(fd, buf);
                close(fd);
            }
        });
    }
    for (std::thread& t : threads) t.join(); /* ends by a signal */
    return 0;
}

/* ------------------------------------------------------------- clients */

std::vector<sockaddr_in> prv_Addresses(const std::string& list, int iPort)
{
    std::vector<sockaddr_in> out;
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t end = list.find(',', pos);
        if (end == std::string::npos) end = list.size();
        sockaddr_in sa;
        if (!prv_Ipv4Address(list.substr(pos, end - pos).c_str(), iPort, &sa)) return {};
        out.push_back(sa);
        pos = end + 1;
    }
    return out;
}

int prv_Connect(const sockaddr_in& sa)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    prv_Timeouts(fd);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

double prv_Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

int prv_Bulk(const std::vector<sockaddr_in>& addrs, double dSeconds, int iStreams)
{
    std::atomic<uint64_t> ullBytes{0};
    std::atomic<int> iFailed{0};
    Clock::time_point start = Clock::now();
    Clock::time_point stop = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(dSeconds));
    std::vector<std::thread> threads;
    for (int s = 0; s < iStreams; s++) {
        threads.emplace_back([&, s] {
            int fd = prv_Connect(addrs[static_cast<size_t>(s) % addrs.size()]);
            if (fd < 0) {
                iFailed++;
                return;
            }
            std::vector<uint8_t> chunk(kChunkBytes, 'B');
            bool bOk = true;
            while (bOk && Clock::now() < stop) bOk = prv_SendAll(fd, chunk.data(), chunk.size());
            uint8_t aucCount[8] = {};
            bOk = bOk && shutdown(fd, SHUT_WR) == 0 && prv_ReadUpTo(fd, aucCount, 8) == 8;
            close(fd);
            if (!bOk) {
                iFailed++;
                return;
            }
            uint64_t ullCount = 0;
            for (int i = 0; i < 8; i++) ullCount |= static_cast<uint64_t>(aucCount[i]) << (8 * i);
            ullBytes += ullCount;
        });
    }
    for (std::thread& t : threads) t.join();
    double dElapsed = prv_Seconds(start);
    std::printf("bulk bytes %llu seconds %.3f mbit_s %.1f failed %d\n", static_cast<unsigned long long>(ullBytes.load()),
                dElapsed, static_cast<double>(ullBytes.load()) * 8 / dElapsed / 1e6, iFailed.load());
    return iFailed.load() == 0 ? 0 : 1;
}

/* One connection of the rate test; true when it was answered in full. */
bool prv_AskOnce(const sockaddr_in& sa)
{
    uint8_t aucReq[kRequestBytes];
    std::memset(aucReq, 'R', sizeof(aucReq));
    uint8_t aucAnswer[kRequestBytes + 1];
    int fd = prv_Connect(sa);
    bool bOk = fd >= 0 && prv_SendAll(fd, aucReq, sizeof(aucReq)) &&
               prv_ReadUpTo(fd, aucAnswer, sizeof(aucAnswer)) == static_cast<ssize_t>(kRequestBytes);
    if (fd >= 0) close(fd);
    return bOk;
}

int prv_Rate(const std::vector<sockaddr_in>& addrs, double dSeconds, int iWorkers)
{
    std::atomic<uint64_t> ullDone{0}, ullFailed{0};
    Clock::time_point start = Clock::now();
    Clock::time_point stop = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(dSeconds));
    std::vector<std::thread> threads;
    for (int w = 0; w < iWorkers; w++) {
        threads.emplace_back([&, w] {
            size_t next = static_cast<size_t>(w);
            while (Clock::now() < stop) (prv_AskOnce(addrs[next++ % addrs.size()]) ? ullDone : ullFailed)++;
        });
    }
    for (std::thread& t : threads) t.join();
    double dElapsed = prv_Seconds(start);
    std::printf("rate connections %llu failed %llu seconds %.3f per_second %.0f\n",
                static_cast<unsigned long long>(ullDone.load()), static_cast<unsigned long long>(ullFailed.load()),
                dElapsed, static_cast<double>(ullDone.load()) / dElapsed);
    return 0;
}

int prv_Paced(const std::vector<sockaddr_in>& addrs, double dSeconds, int iPerSecond)
{
    constexpr int kiPool = 256;
    const uint64_t ullTotal = static_cast<uint64_t>(dSeconds * iPerSecond);
    const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / iPerSecond));
    std::vector<double> adMs(ullTotal, 0.0);
    std::vector<uint8_t> abFailed(ullTotal, 0);
    std::atomic<uint64_t> ullNext{0};
    Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kiPool; t++) {
        threads.emplace_back([&] {
            for (;;) {
                uint64_t i = ullNext++;
                if (i >= ullTotal) return;
                Clock::time_point planned = start + step * static_cast<int64_t>(i);
                std::this_thread::sleep_until(planned);
                abFailed[i] = prv_AskOnce(addrs[i % addrs.size()]) ? 0 : 1;
                adMs[i] = std::chrono::duration<double, std::milli>(Clock::now() - planned).count();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    uint64_t ullFailed = 0;
    for (uint8_t b : abFailed) ullFailed += b;
    std::vector<double> sorted = adMs;
    std::sort(sorted.begin(), sorted.end());
    auto pct = [&](double p) { return sorted.empty() ? 0.0 : sorted[static_cast<size_t>(p * (sorted.size() - 1))]; };
    std::printf("paced connections %llu failed %llu p50_ms %.2f p99_ms %.2f max_ms %.2f\n",
                static_cast<unsigned long long>(ullTotal - ullFailed), static_cast<unsigned long long>(ullFailed),
                pct(0.5), pct(0.99), sorted.empty() ? 0.0 : sorted.back());
    return 0;
}

int prv_Usage()
{
    std::fprintf(stderr,
                 "usage: bench_live_load serve PORT [THREADS]\n"
                 "       bench_live_load bulk ADDRS PORT SECONDS STREAMS\n"
                 "       bench_live_load rate ADDRS PORT SECONDS WORKERS\n"
                 "       bench_live_load paced ADDRS PORT SECONDS PER_SECOND\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) return prv_Usage();
    std::string mode = argv[1];
    if (mode == "serve") return prv_Serve(std::atoi(argv[2]), argc > 3 ? std::atoi(argv[3]) : 16);
    if (argc != 6) return prv_Usage();
    std::vector<sockaddr_in> addrs = prv_Addresses(argv[2], std::atoi(argv[3]));
    double dSeconds = std::atof(argv[4]);
    int iCount = std::atoi(argv[5]);
    int iMaxCount = mode == "paced" ? 100000 : 64; /* connections a second, or threads */
    if (addrs.empty() || dSeconds <= 0 || dSeconds > 60 || iCount < 1 || iCount > iMaxCount) return prv_Usage();
    if (mode == "bulk") return prv_Bulk(addrs, dSeconds, iCount);
    if (mode == "rate") return prv_Rate(addrs, dSeconds, iCount);
    if (mode == "paced") return prv_Paced(addrs, dSeconds, iCount);
    return prv_Usage();
}
