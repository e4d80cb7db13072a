/*
 * HTTP traffic for scripts/bench_webproxy.sh: a small answering server and a
 * client that counts answered requests.
 *
 *   http_load serve ADDRESS PORT NAME
 *       answers every request with "200 OK" and the body "NAME\n", then closes
 *       (16 threads). Prints "ready" once listening.
 *   http_load rate ADDRESS PORT PATH SECONDS THREADS
 *       THREADS threads each open a connection, send "GET PATH", read the
 *       answer to its end and close, for SECONDS; prints
 *       "rate requests N failed F seconds S per_second R".
 * Every socket has 2 s timeouts, so the program ends by itself.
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

sockaddr_in Addr(const char* pszAddr, const char* pszPort)
{
    sockaddr_in sa;
    if (!prv_Ipv4Address(pszAddr, std::atoi(pszPort), &sa)) {
        std::fprintf(stderr, "bad address %s\n", pszAddr);
        std::exit(2);
    }
    return sa;
}

void Timeouts(int fd)
{
    prv_Timeouts(fd);
    prv_NoDelay(fd);
}

int Serve(const sockaddr_in& sa, const std::string& name)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int iOne = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &iOne, sizeof(iOne));
    if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0 || listen(fd, 1024) != 0) return 1;
    const std::string body = name + "\n";
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    std::printf("ready\n");
    std::fflush(stdout);
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; t++)
        threads.emplace_back([&] {
            char buf[8192];
            for (;;) {
                const int c = accept(fd, nullptr, nullptr);
                if (c < 0) continue;
                Timeouts(c);
                std::string req;
                while (req.find("\r\n\r\n") == std::string::npos) {
                    const ssize_t n = recv(c, buf, sizeof(buf), 0);
                    if (n <= 0) break;
                    req.append(buf, static_cast<size_t>(n));
                }
                (void)prv_SendAll(c, answer.data(), answer.size());
                close(c);
            }
        });
    for (auto& t : threads) t.join();
    return 0;
}

int Rate(const sockaddr_in& sa, const std::string& path, int iSeconds, int iThreads)
{
    std::atomic<long> lOk{0}, lFailed{0};
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: www.example.org\r\nUser-Agent: http_load\r\nConnection: close\r\n\r\n";
    const auto tEnd = Clock::now() + std::chrono::seconds(iSeconds);
    const auto tStart = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < iThreads; t++)
        threads.emplace_back([&] {
            char buf[8192];
            while (Clock::now() < tEnd) {
                const int fd = socket(AF_INET, SOCK_STREAM, 0);
                Timeouts(fd);
                bool bOk = connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0 &&
                           prv_SendAll(fd, req.data(), req.size());
                std::string answer;
                while (bOk) {
                    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
                    if (n < 0) bOk = false;
                    if (n <= 0) break;
                    answer.append(buf, static_cast<size_t>(n));
                }
                close(fd);
                (bOk && answer.rfind("HTTP/1.1 200", 0) == 0 ? lOk : lFailed)++;
            }
        });
    for (auto& t : threads) t.join();
    const double dSeconds = std::chrono::duration<double>(Clock::now() - tStart).count();
    std::printf("rate requests %ld failed %ld seconds %.2f per_second %.0f\n", lOk.load(), lFailed.load(), dSeconds,
                lOk.load() / dSeconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "serve") == 0) return Serve(Addr(argv[2], argv[3]), argv[4]);
    if (argc == 7 && std::strcmp(argv[1], "rate") == 0)
        return Rate(Addr(argv[2], argv[3]), argv[4], std::atoi(argv[5]), std::atoi(argv[6]));
    std::fprintf(stderr, "usage: http_load serve ADDRESS PORT NAME | rate ADDRESS PORT PATH SECONDS THREADS\n");
    return 2;
}
