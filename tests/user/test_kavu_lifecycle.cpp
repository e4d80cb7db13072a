/*
 * The shared-memory executor's life cycle and locks, with several real
 * processes: create, attach, started test, detach, removal, a crashed
 * owner, lock exclusion and a holder that is killed, the pool, the log.
 */
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "EXC_ClusterSet.h"
#include "EXC_Executor.h"
#include "kavu_test_support.h"

using namespace kavu_test;

namespace {

// Two cluster addresses; the tests tell segments and restarts apart by which of the two a process
// can find.
constexpr uint32_t kClusterA = EXC_WireAddr(192, 0, 2, 10);
constexpr uint32_t kClusterB = EXC_WireAddr(192, 0, 2, 11);

// True only when this process is attached and its cluster set holds ulAddr; a detached process,
// whose executor pointer is null, answers false.
bool HasCluster(uint32_t ulAddr)
{
    Cluster* pclus = nullptr;
    return peTheZTExecutor != nullptr && EXC_CSFindCluster(peTheZTExecutor->pClusterSet, ulAddr, &pclus) == EXC_OK;
}

using LifeCycle = KavuTest;

// Both the owner's second EXC_UsrExecutorInit and one made in a child must answer -1, and the
// first segment must stay started and keep cluster A for a process that attaches later.
TEST_F(LifeCycle, SecondInitFailsAndLeavesTheFirstIntact)
{
    ASSERT_EQ(EXC_UsrExecutorInit(), 0);
    ASSERT_EQ(AddCluster(kClusterA), 0);
    /* Another process, and the owner itself, cannot create it again. */
    EXPECT_EQ(RunChild([] { return EXC_UsrExecutorInit() == -1 ? 0 : 1; }), 0);
    EXPECT_EQ(EXC_UsrExecutorInit(), -1);
    // Started still answers 1 because the refused init left the running segment in place.
    EXPECT_EQ(EXC_UsrExecutorStarted(), 1);
    EXPECT_EQ(RunChild([] { return EXC_UsrExecutorProcessInit() == 0 && HasCluster(kClusterA) ? 0 : 1; }), 0);
}

// Attaching needs a live segment, so it fails both before any init and after Term.
TEST_F(LifeCycle, AttachRefusedBeforeInitAndAfterTerm)
{
    EXPECT_EQ(EXC_UsrExecutorProcessInit(), -1);
    EXPECT_EQ(EXC_UsrExecutorStarted(), 0);
    ASSERT_EQ(EXC_UsrExecutorInit(), 0);
    ASSERT_EQ(EXC_UsrExecutorTerm(), 0);
    // The child's -1 is expected back as exit status 255, the low 8 bits of -1.
    EXPECT_EQ(RunChild([] { return EXC_UsrExecutorProcessInit(); }), 255);
    EXPECT_EQ(EXC_UsrExecutorStarted(), 0);
}

TEST_F(LifeCycle, ChangeInOneProcessIsSeenByAnotherAtTheSameAddresses)
{
    ASSERT_EQ(EXC_UsrExecutorInit(), 0);
    Executor* pexecOwner = peTheZTExecutor;
    // The child's peTheZTExecutor must equal the owner's pointer, so the test requires the segment
    // to sit at the same address in both processes and pointers stored in it to hold in each.
    int rc = RunChild([pexecOwner] {
        if (EXC_UsrExecutorProcessInit() != 0 || peTheZTExecutor != pexecOwner) return 1;
        return AddCluster(kClusterB) == 0 ? 0 : 2;
    });
    ASSERT_EQ(rc, 0);
    // The cluster the child added is seen by the parent without any further call.
    EXPECT_TRUE(HasCluster(kClusterB));
}

TEST_F(LifeCycle, StartedInAProcessThatNeverAttachedLeavesItUnattached)
{
    ASSERT_EQ(EXC_UsrExecutorInit(), 0);
    // A forked child starts attached, so it detaches first; Started must then answer 1 while
    // psdSharedData stays null, meaning that asking does not attach.
    EXPECT_EQ(RunChild([] {
                  EXC_UsrExecutorProcessTerm();
                  const int iStarted = EXC_UsrExecutorStarted();
                  return iStarted == 1 && psdSharedData == nullptr ? 0 : 1;
              }),
              0);
}

TEST_F(LifeCycle, DetachAndTermWhenNotAttachedAnswerZero)
{
    // Nothing is running yet, so Term and a repeated ProcessTerm must answer 0 rather than fail.
    EXPECT_EQ(EXC_UsrExecutorTerm(), 0);
    EXPECT_EQ(EXC_UsrExecutorProcessTerm(), 0);
    EXPECT_EQ(EXC_UsrExecutorProcessTerm(), 0);
    ASSERT_EQ(EXC_UsrExecutorInit(), 0);
    // A detached child's Term answers 0 and does not stop the executor, which the parent still
    // sees as started afterwards.
    EXPECT_EQ(RunChild([] {
                  EXC_UsrExecutorProcessTerm(); /* a forked child starts attached */
                  return EXC_UsrExecutorTerm();
              }),
              0);
    EXPECT_EQ(EXC_UsrExecutorStarted(), 1);
}

TEST_F(LifeCycle, TermDetachesTheCallerRefusesLaterCommandsAndAllowsANewStart)
{
    ASSERT_EQ(EXC_UsrExecutorInit(), 0);
    /* A worker stays attached to the old mapping and learns that the executor stopped. */
    Child worker = Child::Start([](int fdIn, int fdOut) {
        if (EXC_UsrExecutorProcessInit() != 0) return 1;
        WriteByte(fdOut, 'a');
        ReadByte(fdIn);
        return EXC_UsrExecutorStarted() == 0 && AddCluster(kClusterA) == EXC_ERR_FAILED ? 0 : 2;
    });
    // Waiting for 'a' makes sure the worker is attached before Term runs.
    ASSERT_EQ(worker.Read(), 'a');
    ASSERT_EQ(EXC_UsrExecutorTerm(), 0);
    // Term detaches the owner itself: both globals are cleared and the owner's own later commands
    // fail.
    EXPECT_EQ(psdSharedData, nullptr);
    EXPECT_EQ(peTheZTExecutor, nullptr);
    EXPECT_EQ(AddCluster(kClusterA), EXC_ERR_FAILED);
    worker.Send('g');
    EXPECT_EQ(worker.Wait(), 0);
    /* The owner can start again in the same process: it no longer sits at the fixed address. */
    ASSERT_EQ(EXC_UsrExecutorInit(), 0);
    EXPECT_EQ(AddCluster(kClusterA), 0);
}

TEST_F(LifeCycle, CrashedOwnersSegmentIsRemovedAndWorkersMoveToTheNewOne)
{
    // The owner runs in a child so that it can be killed without calling Term, leaving its segment
    // behind with cluster A in it.
    Child owner = Child::Start([](int fdIn, int fdOut) {
        if (EXC_UsrExecutorInit() != 0 || AddCluster(kClusterA) != 0) return 1;
        WriteByte(fdOut, 's');
        ReadByte(fdIn);
        return 0;
    });
    ASSERT_EQ(owner.Read(), 's');
    Child worker = Child::Start([](int fdIn, int fdOut) {
        if (EXC_UsrExecutorProcessInit() != 0 || !HasCluster(kClusterA)) return 1;
        WriteByte(fdOut, 'a');
        ReadByte(fdIn);
        /* The executor was started again meanwhile: the worker moves to the new segment. */
        if (EXC_UsrExecutorStarted() != 1) return 2;
        return HasCluster(kClusterB) && !HasCluster(kClusterA) ? 0 : 3;
    });
    ASSERT_EQ(worker.Read(), 'a');
    // The kill skips Term, so the segment and its content outlive their creator.
    owner.Kill();

    /* The old segment still answers as started until a new owner replaces it. */
    EXPECT_EQ(EXC_UsrExecutorStarted(), 1);
    // Init succeeds here although a segment exists, because its creator is dead; in the next test
    // a live creator makes the same call fail.
    ASSERT_EQ(EXC_UsrExecutorInit(), 0);
    ASSERT_EQ(AddCluster(kClusterB), 0);
    worker.Send('g');
    EXPECT_EQ(worker.Wait(), 0);
}

TEST_F(LifeCycle, SegmentOpenToOthersOrOfAnotherUserIsNotTrusted)
{
    // The segment is made by hand under the executor's key with mode 0666, readable and writable
    // by any user.
    key_t key = ftok(KeyPath().c_str(), 1);
    int iId = shmget(key, EXC_USR_SEGMENT_SIZE, IPC_CREAT | IPC_EXCL | 0666);
    ASSERT_GE(iId, 0);
    // Such a segment is refused for attaching and is not reported as started.
    EXPECT_EQ(EXC_UsrExecutorProcessInit(), -1);
    EXPECT_EQ(EXC_UsrExecutorStarted(), 0);
    EXPECT_EQ(EXC_UsrExecutorInit(), -1); /* its creator (this process) is alive: not removed */
    shmctl(iId, IPC_RMID, nullptr);

    /* A lock set of another user under the header lock's key: the start fails and undoes itself. */
    int iSem = semget(ftok(KeyPath().c_str(), EXC_USR_HEADER_LOCK_ID), 1, IPC_CREAT | 0600);
    ASSERT_GE(iSem, 0);
    semid_ds ds{};
    ASSERT_EQ(semctl(iSem, 0, IPC_STAT, &ds), 0);
    // Giving the set an owner uid other than the test's own makes it another user's set under the
    // header lock's key.
    ds.sem_perm.uid = 65534;
    ASSERT_EQ(semctl(iSem, 0, IPC_SET, &ds), 0);
    EXPECT_EQ(EXC_UsrExecutorInit(), -1);
    // No segment is left under the key afterwards, so the failed start removed the segment it had
    // made.
    EXPECT_LT(shmget(key, 4, 0600), 0);
    semctl(iSem, 0, IPC_RMID);
}

/* ---- locks ---- */

using Locks = KavuTest;

// Two full start and stop rounds must hand out the same lock handles, so ids do not drift across
// restarts within one process.
TEST_F(Locks, ExecutorLocksGetIds4To11AgainAfterARestart)
{
    for (int iRound = 0; iRound < 2; iRound++) {
        ASSERT_EQ(EXC_UsrExecutorInit(), 0);
        EXPECT_EQ(peTheZTExecutor->lockConnectionTable.iHandle, 4);
        EXPECT_EQ(peTheZTExecutor->lockConfig.iHandle, 7);
        EXPECT_EQ(peTheZTExecutor->lockHaQueue.iHandle, 11);
        EXPECT_EQ(psdSharedData->um.lock.iLockId, 3);
        EXPECT_EQ(psdSharedData->iSemIDCt, 8);
        ASSERT_EQ(EXC_UsrExecutorTerm(), 0);
    }
}

TEST_F(Locks, SecondProcessWaitsUntilTheFirstReleases)
{
    ASSERT_EQ(EXC_UsrExecutorInit(), 0);
    int aEvents[2];
    // Both children write into this one pipe, so the order of its two bytes is the order of the
    // release and the take.
    ASSERT_EQ(pipe(aEvents), 0);
    Child holder = Child::Start([&](int fdIn, int fdOut) {
        UsrLock lock{7};
        if (EXC_UsrLockLock(&lock) != 0) return 1;
        WriteByte(fdOut, 'h');
        ReadByte(fdIn);
        WriteByte(aEvents[1], 'R'); /* before the release */
        return EXC_UsrLockUnlock(&lock) == 0 ? 0 : 2;
    });
    ASSERT_EQ(holder.Read(), 'h');
    Child waiter = Child::Start([&](int, int fdOut) {
        UsrLock lock{7};
        WriteByte(fdOut, 'w');
        if (EXC_UsrLockLock(&lock) != 0) return 1;
        WriteByte(aEvents[1], 'T'); /* after the take */
        return EXC_UsrLockUnlock(&lock) == 0 ? 0 : 2;
    });
    ASSERT_EQ(waiter.Read(), 'w');
    // Gives the waiter time to block on the lock before the holder is told to release it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    holder.Send('r');
    EXPECT_EQ(holder.Wait(), 0);
    EXPECT_EQ(waiter.Wait(), 0);
    char acOrder[2] = {};
    ASSERT_EQ(read(aEvents[0], acOrder, 2), 2);
    // 'R' before 'T' shows that the waiter got the lock only after the holder's release.
    EXPECT_EQ(acOrder[0], 'R');
    EXPECT_EQ(acOrder[1], 'T');
    close(aEvents[0]);
    close(aEvents[1]);
}

/* A process that takes lockConfig, says 'h' and keeps it until it is told to end. */
Child StartHolderOfLockConfig()
{
    // Takes lockConfig and never releases it; the process ends still holding it, whether it is
    // killed or returns.
    return Child::Start([](int fdIn, int fdOut) {
        if (EXC_UsrExecutorProcessInit() != 0) return 1;
        EXC_HostLockTake(&peTheZTExecutor->lockConfig);
        WriteByte(fdOut, 'h');
        ReadByte(fdIn);
        return 0;
    });
}

TEST_F(Locks, LockOfAKilledHolderIsGivenBack)
{
    ASSERT_EQ(EXC_UsrExecutorInit(), 0);
    Child holder = StartHolderOfLockConfig();
    ASSERT_EQ(holder.Read(), 'h');
    // Killing the holder leaves lockConfig taken by a dead process.
    holder.Kill();
    /* Bounded: a lock that stayed held would end the child by its alarm. */
    EXPECT_EQ(RunChild([] {
                  alarm(10);
                  return AddCluster(kClusterA) == 0 ? 0 : 1;
              }),
              0);
}

TEST_F(Locks, WaiterAlreadyAsleepGetsTheLockOfAKilledHolder)
{
    ASSERT_EQ(EXC_UsrExecutorInit(), 0);
    Child holder = StartHolderOfLockConfig();
    ASSERT_EQ(holder.Read(), 'h');
    Child waiter = Child::Start([](int, int) {
        alarm(10);
        UsrLock lock{7};
        if (EXC_UsrLockLock(&lock) != 0) return 1;
        return EXC_UsrLockUnlock(&lock) == 0 ? 0 : 2;
    });
    /* Killed only once the waiter sleeps on the set (bounded). */
    int iSem = EXC_UsrLockGetId(reinterpret_cast<UsrLock*>(&peTheZTExecutor->lockConfig.iHandle));
    ASSERT_GE(iSem, 0);
    // Polls for about 5 s in 1 ms steps until some process sleeps on the set, seen as GETZCNT or
    // GETNCNT above 0, meaning the waiter is blocked.
    for (int i = 0; i < 5000 && semctl(iSem, 0, GETZCNT) + semctl(iSem, 0, GETNCNT) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GT(semctl(iSem, 0, GETZCNT) + semctl(iSem, 0, GETNCNT), 0);
    // The holder is killed only now, so the waiter is woken while already asleep rather than
    // finding the lock free.
    holder.Kill();
    EXPECT_EQ(waiter.Wait(), 0);
}

TEST_F(Locks, ReleasingAFreeLockFailsAtOnce)
{
    ASSERT_EQ(EXC_UsrExecutorInit(), 0);
    UsrLock lock{7};
    // Unlocking a lock that nobody holds answers -1 at once rather than blocking.
    EXPECT_EQ(EXC_UsrLockUnlock(&lock), -1);
    UsrLock lockNone{200};
    EXPECT_EQ(EXC_UsrLockGetId(&lockNone), -1);
    UsrLock lockTooBig{256};
    // Handle 256 is past the handles that init accepts.
    EXPECT_EQ(EXC_UsrLockInit(&lockTooBig), -1);
}

TEST_F(Locks, CommandWhoseLockCannotBeTakenFails)
{
    ASSERT_EQ(EXC_UsrExecutorInit(), 0);
    int iSem = EXC_UsrLockGetId(reinterpret_cast<UsrLock*>(&peTheZTExecutor->lockConfig.iHandle));
    ASSERT_GE(iSem, 0);
    // With its set removed, lockConfig can no longer be taken.
    ASSERT_EQ(semctl(iSem, 0, IPC_RMID), 0);
    Rec rec;
    rec.U32(ClusterOff::kAddress, kClusterA);
    EXPECT_EQ(rec.Run(EXC_COMMAND_AddCluster, ClusterOff::kSize), EXC_ERR_FAILED);
    // Both the function's result and the record's rc report the failure.
    EXPECT_EQ(rec.rc(), -1);
    /* A command that takes no lock still answers. */
    Rec status;
    // GetExecutorStatus still answers 0 because it takes no lock.
    EXPECT_EQ(status.Run(EXC_COMMAND_GetExecutorStatus, ExecutorStatusOff::kSize), 0);
}

/* ---- the pool ---- */

using Pool = KavuTest;

TEST_F(Pool, AllocationsAreAlignedBoundedAndExhaustExactly)
{
    ASSERT_EQ(EXC_UsrExecutorInit(), 0);
    // A size of zero or below gives null.
    EXPECT_EQ(EXC_UsrMemAlloc(0), nullptr);
    EXPECT_EQ(EXC_UsrMemAlloc(-1), nullptr);
    auto* p3 = static_cast<uint8_t*>(EXC_UsrMemAlloc(3));
    auto* p4 = static_cast<uint8_t*>(EXC_UsrMemAlloc(4));
    ASSERT_NE(p3, nullptr);
    ASSERT_NE(p4, nullptr);
    // Allocations start on 16-byte boundaries; the 3-byte request uses a whole 16-byte slot, so
    // the 4-byte one lands 16 bytes later.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p3) % 16, 0u);
    EXPECT_EQ(p4 - p3, 16);
    // Counts the bytes from the next free slot through the pool limit, the limit byte included: a
    // next free slot at limit minus 99 gives 100.
    const intptr_t lRest = EXC_UsrPoolLimit() - (p4 + 16) + 1;
    ASSERT_GT(lRest, 0);
    // One byte too many fails, the exact rest succeeds at the next free slot, and after that a
    // single byte fails because the pool is exhausted.
    EXPECT_EQ(EXC_UsrMemAlloc(static_cast<int32_t>(lRest) + 1), nullptr);
    EXPECT_EQ(EXC_UsrMemAlloc(static_cast<int32_t>(lRest)), p4 + 16);
    EXPECT_EQ(EXC_UsrMemAlloc(1), nullptr);
    /* The last bytes of the segment stay unused. */
    EXPECT_EQ(EXC_UsrPoolLimit(), reinterpret_cast<uint8_t*>(psdSharedData) + EXC_USR_SEGMENT_SIZE - 4);
}

/* No housekeeping runs here: the spare bucket arrays of affinity tables are refilled before each command. */
TEST_F(Pool, SpareBucketArraysAreRefilledForEachCommand)
{
    ASSERT_EQ(EXC_UsrExecutorInit(), 0);
    const uint32_t ulSticky = 2 * EXC_PATE_MAX + 5;
    for (uint32_t i = 0; i < ulSticky; i++) {
        const uint32_t ulCluster = EXC_WireAddr(192, 0, 2, static_cast<uint8_t>(20 + i / 8));
        if (i % 8 == 0) {
            ASSERT_EQ(AddCluster(ulCluster), 0);
        }
        ASSERT_EQ(AddPort(ulCluster, static_cast<uint16_t>(1000 + i), 60), 0) << "sticky port " << i;
    }
    // After every port the stock stands at one below its maximum, showing that it was topped up
    // before each command.
    EXPECT_EQ(peTheZTExecutor->pateTable.ulCount, EXC_PATE_MAX - 1);
}

/* ---- the library log ---- */

using Log = KavuTest;

TEST_F(Log, NoSymlinkIsFollowedAndLongLinesAreCut)
{
    // The log directory the library writes into lies under the test's key path.
    const std::string dir = KeyPath() + "/servers/logs/cbr";
    std::filesystem::create_directories(dir);
    const std::string target = KeyPath() + "/elsewhere";
    { std::ofstream(target.c_str()); }
    // The log's path is a symlink to another file, and logging at mask 7 must not write through
    // it.
    std::filesystem::create_symlink(target, dir + "/kavu.log");
    int rc = RunChild([] {
        setenv("OXAZT_KAVU_LOG_MASK", "7", 1);
        if (EXC_UsrExecutorInit() != 0) return 1;
        EXC_UsrExecutorTerm();
        return 0;
    });
    EXPECT_EQ(rc, 0);
    // The target stays empty, so the symlink was not followed.
    EXPECT_EQ(std::filesystem::file_size(target), 0u);

    // With the symlink gone, the library creates the log file itself.
    std::filesystem::remove(dir + "/kavu.log");
    rc = RunChild([] {
        setenv("OXAZT_KAVU_LOG_MASK", "1", 1);
        std::string s(5000, 'x');
        // A 5000-character line is expected back cut to 1022 characters plus its line end.
        EXC_UsrLog(1, "%s\n", s.c_str());
        EXC_HostLogOverflow(); /* reported, and the process goes on */
        return 0;
    });
    EXPECT_EQ(rc, 0);
    std::ifstream in(dir + "/kavu.log");
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line.size(), 1022u); /* 1,023 bytes with its line end */
    std::getline(in, line);
    EXPECT_NE(line.find("Exc_Log:  buffer overflow!"), std::string::npos);
}

}  // namespace
