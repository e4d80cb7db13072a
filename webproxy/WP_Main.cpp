/*
 * oxazt-webproxy's parent process: reads the options, listens, makes the
 * shared cache, forks the workers and, on SIGTERM or SIGINT, ends each of
 * them by its id and waits for it.
 *
 *   oxazt-webproxy --listen ADDRESS:PORT [--workers N] [--plugin PATH]
 *                  [--init-string TEXT] [--default ADDRESS:PORT]
 *                  [--cache-prefix PREFIX] [--log FILE]
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "WP_Proxy.h"

namespace {

// Set only by prv_OnStop and read by the wait loop in main; sig_atomic_t keeps each write and read
// whole across the signal handler.
volatile sig_atomic_t g_bStop = 0;
void prv_OnStop(int) { g_bStop = 1; }

// Prints why the command line was rejected, then the usage text, and ends the process with status
// 2, so every caller can treat a call as the end of parsing.
[[noreturn]] void prv_Usage(const char* pszWhy)
{
    std::fprintf(stderr,
                 "oxazt-webproxy: %s\nusage: oxazt-webproxy --listen ADDRESS:PORT [--workers N] [--plugin PATH]\n"
                 "         [--init-string TEXT] [--default ADDRESS:PORT] [--cache-prefix PREFIX] [--log FILE]\n",
                 pszWhy);
    std::exit(2);
}

void prv_ParseListen(const std::string& text, WpConfig* pcfg)
{
    const size_t ulColon = text.rfind(':');
    if (ulColon == std::string::npos) prv_Usage("--listen needs ADDRESS:PORT");
    pcfg->listenAddr = text.substr(0, ulColon);
    const std::string port = text.substr(ulColon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port) == 0 || std::stoul(port) > 65535)
        prv_Usage("bad listening port");
    pcfg->usListenPort = static_cast<uint16_t>(std::stoul(port));
}

// Every option takes exactly one value, so the arguments are read in pairs and an option given
// last ends in the usage text; a repeated option keeps its last value.
WpConfig prv_ParseArgs(int argc, char** argv)
{
    WpConfig cfg;
    for (int i = 1; i < argc; i++) {
        const std::string opt = argv[i];
        if (i + 1 >= argc) prv_Usage(("missing value for " + opt).c_str());
        const std::string val = argv[++i];
        if (opt == "--listen") prv_ParseListen(val, &cfg);
        else if (opt == "--workers") cfg.iWorkers = std::atoi(val.c_str());
        else if (opt == "--plugin") cfg.pluginPath = val;
        else if (opt == "--init-string") cfg.initString = val;
        else if (opt == "--default") cfg.defaultRoute = val;
        else if (opt == "--cache-prefix") cfg.cachePrefix = val;
        else if (opt == "--log") {
            // Opened in the parent so every forked worker inherits this descriptor and appends to
            // the same file; O_NOFOLLOW refuses a symbolic link as the last path element.
            cfg.iLogFd = open(val.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (cfg.iLogFd < 0) prv_Usage("cannot open the log");
        } else {
            prv_Usage(("unknown option " + opt).c_str());
        }
    }
    // The port stays 0 unless --listen was parsed, because prv_ParseListen never accepts port 0.
    if (cfg.usListenPort == 0) prv_Usage("--listen is required");
    // atoi gives 0 for text that is not a number, which this range check then rejects.
    if (cfg.iWorkers < 1 || cfg.iWorkers > 64) prv_Usage("--workers must be 1 to 64");
    return cfg;
}

int prv_Listen(const WpConfig& cfg)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(cfg.usListenPort);
    if (inet_pton(AF_INET, cfg.listenAddr.c_str(), &sa.sin_addr) != 1) prv_Usage("bad listening address");
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int iOne = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &iOne, sizeof(iOne));
    // A failure of socket, bind or listen ends the process with status 1; 512 is the backlog
    // passed to listen.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(fd, 512) != 0) {
        std::perror("oxazt-webproxy: listen");
        std::exit(1);
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv)
{
    const WpConfig cfg = prv_ParseArgs(argc, argv);
    const int fdListen = prv_Listen(cfg);
    // The shared mapping must exist before the fork so that every worker inherits the same table.
    if (!WP_CacheInit()) {
        std::perror("oxazt-webproxy: cache");
        return 1;
    }
    // sa_flags stays 0, so no SA_RESTART; each worker installs its own handlers in WP_WorkerRun.
    struct sigaction sa{};
    sa.sa_handler = prv_OnStop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    std::vector<pid_t> workers;
    for (int i = 0; i < cfg.iWorkers; i++) {
        const pid_t pid = fork();
        // The child never returns into this loop: it runs the worker and leaves through _exit with
        // the worker's status, skipping the parent's exit handlers and stdio flush.
        if (pid == 0) _exit(WP_WorkerRun(cfg, fdListen));
        // A failed fork (negative pid) is skipped, so fewer workers may run than were asked for,
        // and the log line below counts only those started.
        if (pid > 0) workers.push_back(pid);
    }
    WP_Log(cfg, "listening on " + cfg.listenAddr + ":" + std::to_string(cfg.usListenPort) + " with " +
                    std::to_string(workers.size()) + " workers");
    // "ready", flushed at once, tells whoever started the parent that the socket listens and the
    // workers exist.
    std::printf("ready\n");
    std::fflush(stdout);
    while (!g_bStop) pause();
    for (pid_t pid : workers) kill(pid, SIGTERM);
    // The parent exits 0 only when every worker exited normally with status 0; a worker ended by a
    // signal, or one that returned 3 after failing to load the plug-in, makes it 1.
    int iWorst = 0;
    for (pid_t pid : workers) {
        int st = 0;
        waitpid(pid, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) iWorst = 1;
    }
    WP_Log(cfg, "stopped");
    return iWorst;
}
