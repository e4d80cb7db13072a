/*
 * HTTP traffic for scripts/bench_live_http.sh: a small keep-alive HTTP
 * server and two clients.
 *
 *   bench_http_load serve PORT [THREADS]
 *       listens on every address at PORT; each of THREADS threads (64) takes a
 *       connection and answers its requests (GET, no body) with a 64-byte
 *       body until the client closes. Prints "ready" once listening.
 *   bench_http_load run ADDR PORT SECONDS WORKERS PER_CONNECTION
 *       WORKERS threads each open a connection, send PER_CONNECTION requests
 *       one after the other (each read whole before the next), close, and
 *       again, for SECONDS. Even workers ask for /a/..., odd ones for /b/...;
 *       prints "http requests N failed F seconds S per_second R".
 *
 * Every socket has 2 s send and receive timeouts, so no step waits longer.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "load_socket.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kBody[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde\n";

/* The benchmark's timeouts, and every request and answer sent at once. */
void prv_Prepare(int fd)
{
    prv_Timeouts(fd);
    prv_NoDelay(fd);
}

/* Reads until buf holds a whole message: headers and, when bWithBody, the body its Content-Length names. */
bool prv_ReadMessage(int fd, std::string& buf, bool bWithBody)
{
    char tmp[4096];
    for (;;) {
        size_t hend = buf.find("\r\n\r\n");
        if (hend != std::string::npos) {
            size_t want = hend + 4;
            if (bWithBody) {
                size_t cl = buf.find("Content-Length:");
                if (cl == std::string::npos || cl > hend) cl = buf.find("content-length:");
                if (cl != std::string::npos && cl < hend) want += std::strtoul(buf.c_str() + cl + 15, nullptr, 10);
            }
            if (buf.size() >= want) {
                buf.erase(0, want);
                return true;
            }
        }
        ssize_t l = recv(fd, tmp, sizeof(tmp), 0);
        if (l <= 0) return false;
        buf.append(tmp, static_cast<size_t>(l));
    }
}

int prv_Serve(int port, int threads)
{
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(lfd, 1024) != 0) {
        std::perror("bind/listen");
        return 1;
    }
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(sizeof(kBody) - 1) + "\r\n\r\n" + kBody;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&] {
            for (;;) {
                int fd = accept(lfd, nullptr, nullptr);
                if (fd < 0) continue;
                prv_Prepare(fd);
                std::string buf;
                while (prv_ReadMessage(fd, buf, false) && prv_SendAll(fd, answer.data(), answer.size())) {
                }
                close(fd);
            }
        });
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (std::thread& t : pool) t.join();
    return 0;
}

int prv_Run(const char* addr, int port, int seconds, int workers, int perConnection)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, addr, &sa.sin_addr) != 1) return 2;
    std::atomic<long> done{0}, failed{0};
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::seconds(seconds);
    std::vector<std::thread> pool;
    for (int w = 0; w < workers; w++) {
        pool.emplace_back([&, w] {
            const std::string req = std::string("GET /") + (w % 2 == 0 ? "a" : "b") +
                                    "/bench HTTP/1.1\r\nHost: bench\r\nUser-Agent: bench\r\n\r\n";
            while (Clock::now() < end) {
                int fd = socket(AF_INET, SOCK_STREAM, 0);
                prv_Prepare(fd);
                if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
                    failed++;
                    close(fd);
                    continue;
                }
                std::string buf;
                for (int i = 0; i < perConnection && Clock::now() < end; i++) {
                    if (!prv_SendAll(fd, req.data(), req.size()) || !prv_ReadMessage(fd, buf, true)) {
                        failed++;
                        break;
                    }
                    done++;
                }
                close(fd);
            }
        });
    }
    for (std::thread& t : pool) t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("http requests %ld failed %ld seconds %.2f per_second %.0f\n", done.load(), failed.load(), secs,
                static_cast<double>(done.load()) / secs);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "serve") == 0)
        return prv_Serve(std::atoi(argv[2]), argc >= 4 ? std::atoi(argv[3]) : 64);
    if (argc == 7 && std::strcmp(argv[1], "run") == 0)
        return prv_Run(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]));
    std::fprintf(stderr, "usage: bench_http_load serve PORT [THREADS] | run ADDR PORT SECONDS WORKERS PER_CONNECTION\n");
    return 2;
}
