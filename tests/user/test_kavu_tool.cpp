/*
 * libkavu.so as its users load it (by path, functions by name), and the
 * command tool sending records through it: oxazt_cmd --library PATH.
 */
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>

#include "kavu_test_support.h"

using namespace kavu_test;

namespace {

/* The library and the tool this build made (their paths come from the build). */
std::string LibraryPath() { return KAVU_LIBRARY_PATH; }

/* Runs the tool with the library; its output and exit status. */
std::string Tool(const std::string& args, int* piStatus = nullptr)
{
    const std::string cmd = std::string(OXAZT_CMD_PATH) + " --library " + LibraryPath() + " " + args + " 2>&1";
    std::string out;
    FILE* pf = popen(cmd.c_str(), "r");
    if (pf == nullptr) return out;
    char buf[512];
    while (std::fgets(buf, sizeof(buf), pf) != nullptr) out += buf;
    const int st = pclose(pf);
    if (piStatus != nullptr) *piStatus = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

using Library = KavuTest;

TEST_F(Library, ExportsTheSixFunctionsAndNothingOfTheCore)
{
    void* pv = dlopen(LibraryPath().c_str(), RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(pv, nullptr) << dlerror();
    for (const char* psz : {"EXC_UsrExecutorInit", "EXC_UsrExecutorProcessInit", "EXC_UsrExecutorStarted",
                            "EXC_UsrExecutorProcessTerm", "EXC_UsrExecutorTerm", "EXC_UserInput"})
        EXPECT_NE(dlsym(pv, psz), nullptr) << psz;
    EXPECT_EQ(dlsym(pv, "peTheZTExecutor"), nullptr);
    EXPECT_EQ(dlsym(pv, "_Z8EXC_EInitP8Executor"), nullptr);
    /* Loaded by its users next to a test binary with the same core inside: its state is its own. */
    auto pfnStarted = reinterpret_cast<int (*)()>(dlsym(pv, "EXC_UsrExecutorStarted"));
    EXPECT_EQ(pfnStarted(), 0);
    ASSERT_EQ(EXC_UsrExecutorInit(), 0);
    EXPECT_EQ(pfnStarted(), 1);
    dlclose(pv);
}

TEST_F(Library, ToolSendsCommandsThroughARunningSegment)
{
    int iStatus = 0;
    Tool("status", &iStatus);
    EXPECT_EQ(iStatus, 2); /* nothing started */
    EXPECT_NE(Tool("kavu-start", &iStatus).find("started"), std::string::npos);
    ASSERT_EQ(iStatus, 0);
    Tool("cluster-add 192.0.2.10", &iStatus);
    ASSERT_EQ(iStatus, 0);
    Tool("port-add 192.0.2.10 80", &iStatus);
    ASSERT_EQ(iStatus, 0);
    Tool("server-add 192.0.2.10 80 198.51.100.1 --key 1", &iStatus);
    ASSERT_EQ(iStatus, 0);
    /* What the tool configured is seen by this process, attached to the same segment. */
    ASSERT_EQ(EXC_UsrExecutorProcessInit(), 0);
    EXPECT_EQ(AddServer(EXC_WireAddr(192, 0, 2, 10), 80, EXC_WireAddr(198, 51, 100, 2), 2), 0);
    const std::string sel = Tool("cbr-select 192.0.2.10 80 --client 203.0.113.5", &iStatus);
    EXPECT_EQ(iStatus, 0);
    EXPECT_NE(sel.find("server 198.51.100."), std::string::npos) << sel;
    EXPECT_NE(Tool("servers 192.0.2.10 80").find("active 1"), std::string::npos);
    const std::string rel = Tool("cbr-release 192.0.2.10 80 --key 9", &iStatus);
    EXPECT_EQ(iStatus, 1);
    EXPECT_NE(rel.find("-11"), std::string::npos) << rel;
    EXPECT_EQ(EXC_UsrExecutorProcessTerm(), 0);
    EXPECT_NE(Tool("kavu-stop", &iStatus).find("stopped"), std::string::npos);
    EXPECT_EQ(EXC_UsrExecutorStarted(), 0);
}

/*
 * Without a partner machine the high-availability list and timer commands
 * are done: the library answers 0 for them, and the tool says so.
 */
TEST_F(Library, HighAvailabilityListAndTimerCommandsAreDone)
{
    int iStatus = 0;
    EXPECT_NE(Tool("kavu-start", &iStatus).find("started"), std::string::npos);
    ASSERT_EQ(iStatus, 0);
    const char* apszCommands[] = {
        "ha-hb-add 192.0.2.2 192.0.2.3", "ha-hb-remove 192.0.2.3",  "ha-reach-add 192.0.2.1 255.255.255.0",
        "ha-reach-remove 192.0.2.1",     "ha-timer 4 3",
    };
    for (const char* psz : apszCommands) {
        SCOPED_TRACE(psz);
        const std::string out = Tool(psz, &iStatus);
        EXPECT_EQ(iStatus, 0) << out;
        EXPECT_NE(out.find(": done"), std::string::npos) << out;
    }
    EXPECT_NE(Tool("kavu-stop", &iStatus).find("stopped"), std::string::npos);
}

}  // namespace
