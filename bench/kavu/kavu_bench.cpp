/*
 * Command 82 (select, then release) from 1, 2, 4 and 8 processes attached to
 * one user-space executor: operations per second (one select plus one
 * release is one operation) and the share of the processes' time spent in
 * the semaphore locks (waiting included), the lock and unlock calls per
 * operation and how often per operation a process slept (voluntary context
 * switches: a wait for a lock held by another process). Run twice: with the set's id
 * looked up for every lock operation (ftok, semget, semop: as built), and
 * with the ids kept per process (semop only), to show what a cheaper lock
 * path gives.
 *
 *   kavu_bench [SECONDS per point, default 2]
 *
 * The segment is keyed on a temporary path and removed at the end; run it
 * under unshare --ipc (scripts/bench_kavu.sh does).
 */
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "EXC_Commands.h"
#include "EXC_ConfigCommands.h"
#include "EXC_Types.h"
#include "EXC_UsrCbr.h"
#include "EXC_UsrShared.h"
#include "kavu.h"

namespace {

constexpr uint32_t kCluster = EXC_WireAddr(192, 0, 2, 10);
constexpr uint16_t kPortWire = EXC_Htons(80);
const char kRequest[] = "GET /index.html HTTP/1.1\r\nHost: www.example.org\r\nAccept: */*\r\n\r\n";

int32_t Send(void* pRec, size_t ulLen)
{
    static UCB s_ucb;
    std::memset(&s_ucb, 0, sizeof(s_ucb));
    std::memcpy(&s_ucb, pRec, ulLen);
    const int32_t iRc = EXC_UserInput(&s_ucb);
    std::memcpy(pRec, &s_ucb, ulLen);
    return iRc;
}

template <typename T>
T Rec(int32_t iCmd)
{
    T r;
    std::memset(&r, 0, sizeof(r));
    r.h.iCmd = iCmd;
    r.h.iLength = sizeof(T);
    return r;
}

bool Configure()
{
    auto c = Rec<ClusterPayload>(EXC_COMMAND_AddCluster);
    c.Address = kCluster;
    auto p = Rec<PortPayload>(EXC_COMMAND_AddPort);
    p.ClusterAddress = kCluster;
    p.PortNumber = kPortWire;
    if (Send(&c, sizeof(c)) != 0 || Send(&p, sizeof(p)) != 0) return false;
    for (uint32_t k = 1; k <= 4; k++) {
        auto s = Rec<ServerPayload>(EXC_COMMAND_AddServer);
        s.ClusterAddress = kCluster;
        s.Port = kPortWire;
        s.Address = EXC_WireAddr(198, 51, 100, static_cast<uint8_t>(k));
        s.iServerIdKey = k;
        std::snprintf(s.sServerID, sizeof(s.sServerID), "srv%u", k);
        if (Send(&s, sizeof(s)) != 0) return false;
    }
    return true;
}

struct Result {
    uint64_t ullOps;
    uint64_t ullLockNanos;
    uint64_t ullElapsedNanos;
    uint64_t ullLockCalls;
    uint64_t ullSleeps;
};

/* Times this process gave up its CPU while waiting (on a lock: nothing else here blocks). */
uint64_t Sleeps()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<uint64_t>(ru.ru_nvcsw);
}

/* One worker: attaches, waits for the start, runs select+release until the time is up. */
Result Work(double dSeconds, bool bCache, int fdStart)
{
    Result r{};
    if (EXC_UsrExecutorProcessInit() != 0) return r;
    EXC_UsrLockCacheIds(bCache);
    char c;
    if (read(fdStart, &c, 1) != 1) return r;
    CbrRequestRecord rec;
    const uint64_t ullLock0 = EXC_UsrLockNanos();
    const uint64_t ullCalls0 = EXC_UsrLockCalls();
    const uint64_t ullSleeps0 = Sleeps();
    const auto t0 = std::chrono::steady_clock::now();
    const auto tEnd = t0 + std::chrono::duration<double>(dSeconds);
    while (std::chrono::steady_clock::now() < tEnd) {
        for (int i = 0; i < 64; i++) {
            std::memset(&rec, 0, sizeof(rec));
            rec.h.iCmd = EXC_COMMAND_CbrSelectServer;
            rec.h.iLength = EXC_CBR_RECORD_SIZE;
            rec.ssi.pucCookie = rec.ssi.aucCookie;
            rec.ssi.pucHTTPRequest = reinterpret_cast<uint8_t*>(const_cast<char*>(kRequest));
            rec.ssi.ulClientAddr = EXC_WireAddr(203, 0, 113, static_cast<uint8_t>(i));
            rec.ssi.ulClusterAddr = kCluster;
            rec.ssi.usServerPort = kPortWire;
            rec.ssi.iCommand = EXC_CBR_SELECT;
            if (Send(&rec, sizeof(rec)) != 0) return r;
            rec.ssi.iCommand = EXC_CBR_RELEASE;
            if (Send(&rec, sizeof(rec)) != 0) return r;
            r.ullOps++;
        }
    }
    r.ullElapsedNanos = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
    r.ullLockNanos = EXC_UsrLockNanos() - ullLock0;
    r.ullLockCalls = EXC_UsrLockCalls() - ullCalls0;
    r.ullSleeps = Sleeps() - ullSleeps0;
    EXC_UsrExecutorProcessTerm();
    return r;
}

void RunPoint(int iProcs, double dSeconds, bool bCache)
{
    int aStart[2], aResult[2];
    if (pipe(aStart) != 0 || pipe(aResult) != 0) std::exit(1);
    std::vector<pid_t> vpids;
    for (int p = 0; p < iProcs; p++) {
        pid_t pid = fork();
        if (pid == 0) {
            close(aStart[1]);
            Result r = Work(dSeconds, bCache, aStart[0]);
            (void)!write(aResult[1], &r, sizeof(r));
            _exit(0);
        }
        vpids.push_back(pid);
    }
    close(aStart[0]);
    usleep(200000); /* every worker attached */
    for (int p = 0; p < iProcs; p++) (void)!write(aStart[1], "g", 1);
    Result sum{};
    for (int p = 0; p < iProcs; p++) {
        Result r{};
        if (read(aResult[0], &r, sizeof(r)) != sizeof(r)) continue;
        sum.ullOps += r.ullOps;
        sum.ullLockNanos += r.ullLockNanos;
        sum.ullElapsedNanos += r.ullElapsedNanos;
        sum.ullLockCalls += r.ullLockCalls;
        sum.ullSleeps += r.ullSleeps;
    }
    for (pid_t pid : vpids) waitpid(pid, nullptr, 0);
    close(aStart[1]);
    close(aResult[0]);
    close(aResult[1]);
    const double dOpsPerSec = sum.ullElapsedNanos == 0 ? 0 : sum.ullOps * 1e9 * iProcs / sum.ullElapsedNanos;
    const double dShare = sum.ullElapsedNanos == 0 ? 0 : 100.0 * sum.ullLockNanos / sum.ullElapsedNanos;
    const double dOps = sum.ullOps == 0 ? 1 : static_cast<double>(sum.ullOps);
    std::printf("%-22s %9d %14.0f %16.1f%% %13.2f %14.3f\n", bCache ? "ids kept per process" : "id looked up per op",
                iProcs, dOpsPerSec, dShare, sum.ullLockCalls / dOps, sum.ullSleeps / dOps);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    const double dSeconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    char szDir[] = "/tmp/oxazt-kavu-bench-XXXXXX";
    if (mkdtemp(szDir) == nullptr) return 1;
    setenv("OXAZT_KEY_PATH", szDir, 1);
    if (EXC_UsrExecutorInit() != 0 || !Configure()) {
        std::fprintf(stderr, "kavu_bench: the executor could not be started\n");
        return 1;
    }
    std::printf("command 82 select+release, %.1f s per point, %ld CPUs\n", dSeconds, sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("%-22s %9s %14s %17s %13s %14s\n", "locks", "processes", "operations/s", "time in locks",
                "lock calls/op", "sleeps/op");
    for (bool bCache : {false, true})
        for (int iProcs : {1, 2, 4, 8}) RunPoint(iProcs, dSeconds, bCache);
    EXC_UsrExecutorTerm();
    std::filesystem::remove_all(szDir);
    return 0;
}
