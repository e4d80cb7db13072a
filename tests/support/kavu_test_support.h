/*
 * The user-space library's tests: each test case runs in a private IPC
 * namespace (CTest starts the binary under unshare --ipc) with a key path
 * of its own, so it never meets a real segment. Several real processes
 * take part: children are forked, report by exit status and are ended by
 * their id.
 */
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>

#include "EXC_Cluster.h"
#include "EXC_ClusterSet.h"
#include "EXC_ConfigCommands.h"
#include "EXC_Commands.h"
#include "EXC_Executor.h"
#include "EXC_Port.h"
#include "EXC_Server.h"
#include "EXC_Types.h"
#include "EXC_CommandRecord.h"
#include "EXC_UsrShared.h"
#include "command_bytes.h"
#include "kavu.h"

namespace kavu_test {

/* Runs fn in a child process and returns its exit status (fn's result), or -signal. */
inline int RunChild(const std::function<int()>& fn)
{
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
}

/* A started child that waits on a pipe; the test ends it by its id. */
struct Child {
    pid_t pid = -1;
    int fdToChild = -1;
    int fdFromChild = -1;

    /* fn runs in the child with (read end from parent, write end to parent). */
    static Child Start(const std::function<int(int, int)>& fn)
    {
        int aDown[2], aUp[2];
        if (pipe(aDown) != 0 || pipe(aUp) != 0) std::abort();
        Child c;
        c.pid = fork();
        if (c.pid == 0) {
            close(aDown[1]);
            close(aUp[0]);
            _exit(fn(aDown[0], aUp[1]));
        }
        close(aDown[0]);
        close(aUp[1]);
        c.fdToChild = aDown[1];
        c.fdFromChild = aUp[0];
        return c;
    }
    char Read() const
    {
        char c = 0;
        return read(fdFromChild, &c, 1) == 1 ? c : 0;
    }
    void Send(char c) const { (void)!write(fdToChild, &c, 1); }
    int Wait()
    {
        int st = 0;
        waitpid(pid, &st, 0);
        close(fdToChild);
        close(fdFromChild);
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    }
    int Kill()
    {
        kill(pid, SIGKILL);
        return Wait();
    }
};

inline char ReadByte(int fd)
{
    char c = 0;
    return read(fd, &c, 1) == 1 ? c : 0;
}
inline void WriteByte(int fd, char c) { (void)!write(fd, &c, 1); }

/* A key path of the test's own; the executor is ended and the path removed after the test. */
class KavuTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char szTemplate[] = "/tmp/oxazt-kavu-XXXXXX";
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        m_path = szTemplate;
        setenv("OXAZT_KEY_PATH", m_path.c_str(), 1);
    }
    void TearDown() override
    {
        EXC_UsrExecutorTerm();
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    const std::string& KeyPath() const { return m_path; }

private:
    std::string m_path;
};

/* ---- configuration through command records, built byte by byte ---- */

inline int32_t AddCluster(uint32_t ulAddr)
{
    Rec r;
    r.U32(ClusterOff::kAddress, ulAddr);
    return r.Run(EXC_COMMAND_AddCluster, ClusterOff::kSize);
}

inline int32_t AddPort(uint32_t ulCluster, uint16_t usPort, uint32_t ulStickyTime = 0, uint8_t ucType = 0)
{
    Rec r;
    r.U32(PortOff::kClusterAddress, ulCluster).Net16(PortOff::kPortNumber, usPort);
    if (ulStickyTime != 0) r.U32(PortOff::kStickyTime, ulStickyTime).U8(PortOff::kSetStickyTime, 1);
    if (ucType != 0) r.U8(PortOff::kType, ucType).U8(PortOff::kSetType, 1);
    return r.Run(EXC_COMMAND_AddPort, PortOff::kSize);
}

/* A server "srv<key>" with that active-cookie ID and, when given, a map port. */
inline int32_t AddServer(uint32_t ulCluster, uint16_t usPort, uint32_t ulAddr, uint32_t ulKey,
                         const char* pszCookieId = "", uint16_t usMapPort = 0)
{
    using namespace ServerOff;
    Rec r;
    r.U32(kClusterAddress, ulCluster).Net16(kPort, usPort).U32(kAddress, ulAddr).U32(kIdKey, ulKey);
    if (usMapPort != 0) r.Net16(kMapPort, usMapPort);
    r.Text(kServerId, kServerIdWidth, "srv" + std::to_string(ulKey));
    r.Text(kActiveCookieId, kActiveCookieIdWidth, pszCookieId);
    return r.Run(EXC_COMMAND_AddServer, kSize);
}

/* A content-based-routing port (method 2). */
inline int32_t AddCbrPort(uint32_t ulCluster, uint16_t usPort)
{
    Rec r;
    r.U32(PortOff::kClusterAddress, ulCluster).Net16(PortOff::kPortNumber, usPort);
    r.U16(PortOff::kMethod, 2).U8(PortOff::kSetMethod, 1);
    return r.Run(EXC_COMMAND_AddPort, PortOff::kSize);
}

/*
 * The rule "sticky" on the port: always satisfied, active-cookie affinity
 * for 300 s, with the servers of the given keys. 0, or the first failing
 * command's result.
 */
inline int32_t AddActiveCookieRule(uint32_t ulCluster, uint16_t usPort, std::initializer_list<uint32_t> keys)
{
    Rec rule;
    rule.U32(RuleOff::kClusterAddress, ulCluster).Net16(RuleOff::kPort, usPort);
    rule.Text(RuleOff::kName, RuleOff::kNameWidth, "sticky");
    rule.U8(RuleOff::kType, 0).U8(RuleOff::kSetRuleType, 1);              /* always */
    rule.U32(RuleOff::kWhatAffinity, 3).U8(RuleOff::kSetWhatAffinity, 1); /* active cookie */
    rule.U32(RuleOff::kStickyTime, 300).U8(RuleOff::kSetStickyTime, 1);
    if (int32_t iRc = rule.Run(EXC_COMMAND_AddRule, RuleOff::kSize); iRc != 0) return iRc;
    for (uint32_t ulKey : keys) {
        Rec use;
        use.U32(ServerOff::kClusterAddress, ulCluster).Net16(ServerOff::kPort, usPort).U32(ServerOff::kIdKey, ulKey);
        use.Text(ServerOff::kRuleName, ServerOff::kRuleNameWidth, "sticky");
        if (int32_t iRc = use.Run(EXC_COMMAND_AddServerToRule, ServerOff::kSize); iRc != 0) return iRc;
    }
    return 0;
}

/* A server of a cluster's port by its key, or nullptr; the port through ppport when asked. */
inline Server* FindServer(uint32_t ulCluster, uint16_t usPort, uint32_t ulKey, Port** ppport = nullptr)
{
    Cluster* pclus = nullptr;
    Port* pport = nullptr;
    Server* pserver = nullptr;
    if (EXC_CSFindCluster(peTheZTExecutor->pClusterSet, ulCluster, &pclus) != EXC_OK) return nullptr;
    if (EXC_CSelectPort(pclus, EXC_Htons(usPort), &pport) != EXC_OK) return nullptr;
    if (ppport != nullptr) *ppport = pport;
    return EXC_PSelectServer(pport, ulKey, &pserver) == EXC_OK ? pserver : nullptr;
}

}  // namespace kavu_test
