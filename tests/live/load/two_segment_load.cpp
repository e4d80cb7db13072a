/*
 * A load of one client address whose requests each come in two segments:
 *
 *   two_segment_load SECONDS THREADS GAP_MS TARGET...
 *
 * TARGET is ADDR:PORT:PREFIX; thread i uses target i mod the number of
 * targets. Each of THREADS threads loops until SECONDS have passed: a new
 * connection, the request line "GET PREFIXtI-N HTTP/1.1", GAP_MS later the
 * rest of the head with "Connection: close", then the whole answer read to
 * the server's close. A request is completed when its answer is a 200 whose
 * body is as long as its Content-Length says; else it failed, counted by
 * the step that failed:
 *   connect  the connection was refused, reset or not made in time
 *   write    a write failed (the second one meets a reset that came between)
 *   read     the connection was reset or failed while the answer came
 *   timeout  no byte of the answer for TIMEOUT_SECONDS
 *   short    the server closed before the answer was whole, or it was no 200
 * A request under way when the time is up is finished, not cut. Prints
 *   "twoseg attempted A completed C failed F connect N write W read R
 *    timeout T short S seconds D per_second P"
 * where the rate is of the attempts over SECONDS.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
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

/* A lost SYN is sent again after 1, 3 and 7 s: a request over a lossy link still ends in time. */
constexpr int TIMEOUT_SECONDS = 10;

enum Outcome { COMPLETED, CONNECT, WRITE, READ, TIMEOUT, SHORT, OUTCOMES };
constexpr const char* OUTCOME_NAMES[OUTCOMES] = {"completed", "connect", "write", "read", "timeout", "short"};

struct Target {
    sockaddr_in sa;
    std::string prefix;
};

struct Counts {
    uint64_t aullOutcome[OUTCOMES] = {};
};

/* ADDR:PORT:PREFIX into a target; false when it is not one. */
bool prv_ParseTarget(const char* pszText, Target* pt)
{
    const std::string text = pszText;
    const size_t first = text.find(':');
    const size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    if (second == std::string::npos) return false;
    pt->prefix = text.substr(second + 1);
    return prv_Ipv4Address(text.substr(0, first).c_str(), std::atoi(text.c_str() + first + 1), &pt->sa);
}

/* Both timeouts long enough for a few resends; every segment leaves at once. */
void prv_Prepare(int fd)
{
    timeval tv{TIMEOUT_SECONDS, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    prv_NoDelay(fd);
}

/* Sleeps ulMs milliseconds however often a signal comes. */
void prv_Pause(uint32_t ulMs)
{
    timespec ts{static_cast<time_t>(ulMs / 1000), static_cast<long>(ulMs % 1000) * 1000000L};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

/* Whether an answer read to its end is a 200 with all the body its Content-Length names. */
bool prv_WholeAnswer(const std::string& answer)
{
    if (answer.rfind("HTTP/1.1 200", 0) != 0 && answer.rfind("HTTP/1.0 200", 0) != 0) return false;
    const size_t hend = answer.find("\r\n\r\n");
    if (hend == std::string::npos) return false;
    std::string head = answer.substr(0, hend);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t cl = head.find("\r\ncontent-length:");
    if (cl == std::string::npos) return false;
    return answer.size() - hend - 4 == std::strtoul(head.c_str() + cl + 17, nullptr, 10);
}

/* Reads the answer to the server's close; its outcome. */
Outcome prv_ReadAnswer(int fd)
{
    std::string answer;
    char buf[4096];
    for (;;) {
        const ssize_t l = recv(fd, buf, sizeof(buf), 0);
        if (l == 0) return prv_WholeAnswer(answer) ? COMPLETED : SHORT;
        if (l < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? TIMEOUT : READ;
        answer.append(buf, static_cast<size_t>(l));
    }
}

/* One request on a new connection, its head in two writes ulGapMs apart; its outcome. */
Outcome prv_Request(const Target& t, const std::string& line, const std::string& rest, uint32_t ulGapMs)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return CONNECT;
    prv_Prepare(fd);
    Outcome o = COMPLETED;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&t.sa), sizeof(t.sa)) != 0) {
        o = CONNECT;
    } else if (!prv_SendAll(fd, line.data(), line.size())) {
        o = WRITE;
    } else {
        prv_Pause(ulGapMs);
        o = prv_SendAll(fd, rest.data(), rest.size()) ? prv_ReadAnswer(fd) : WRITE;
    }
    close(fd);
    return o;
}

void prv_Thread(const Target& t, int iThread, uint32_t ulGapMs, Clock::time_point end, Counts* pc)
{
    const std::string rest = "Host: load\r\nUser-Agent: two_segment_load\r\nConnection: close\r\n\r\n";
    for (uint64_t n = 0; Clock::now() < end; n++) {
        const std::string line = "GET " + t.prefix + "t" + std::to_string(iThread) + "-" + std::to_string(n) +
                                 " HTTP/1.1\r\n";
        pc->aullOutcome[prv_Request(t, line, rest, ulGapMs)]++;
    }
}

int prv_Run(int iSeconds, int iThreads, uint32_t ulGapMs, const std::vector<Target>& targets)
{
    std::vector<Counts> counts(static_cast<size_t>(iThreads));
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::seconds(iSeconds);
    std::vector<std::thread> pool;
    for (int i = 0; i < iThreads; i++)
        pool.emplace_back(prv_Thread, std::cref(targets[static_cast<size_t>(i) % targets.size()]), i, ulGapMs, end,
                          &counts[static_cast<size_t>(i)]);
    for (std::thread& th : pool) th.join();
    const double dSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    Counts sum;
    uint64_t ullAttempted = 0;
    for (const Counts& c : counts)
        for (int o = 0; o < OUTCOMES; o++) {
            sum.aullOutcome[o] += c.aullOutcome[o];
            ullAttempted += c.aullOutcome[o];
        }
    std::printf("twoseg attempted %llu completed %llu failed %llu", static_cast<unsigned long long>(ullAttempted),
                static_cast<unsigned long long>(sum.aullOutcome[COMPLETED]),
                static_cast<unsigned long long>(ullAttempted - sum.aullOutcome[COMPLETED]));
    for (int o = COMPLETED + 1; o < OUTCOMES; o++)
        std::printf(" %s %llu", OUTCOME_NAMES[o], static_cast<unsigned long long>(sum.aullOutcome[o]));
    std::printf(" seconds %.2f per_second %.0f\n", dSeconds, static_cast<double>(ullAttempted) / iSeconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<Target> targets;
    for (int i = 4; i < argc; i++) {
        Target t;
        if (!prv_ParseTarget(argv[i], &t)) {
            std::fprintf(stderr, "bad target %s\n", argv[i]);
            return 2;
        }
        targets.push_back(t);
    }
    const int iSeconds = argc > 4 ? std::atoi(argv[1]) : 0;
    const int iThreads = argc > 4 ? std::atoi(argv[2]) : 0;
    const int iGapMs = argc > 4 ? std::atoi(argv[3]) : -1;
    if (targets.empty() || iSeconds <= 0 || iThreads <= 0 || iGapMs < 0) {
        std::fprintf(stderr, "usage: two_segment_load SECONDS THREADS GAP_MS ADDR:PORT:PREFIX...\n");
        return 2;
    }
    return prv_Run(iSeconds, iThreads, static_cast<uint32_t>(iGapMs), targets);
}
