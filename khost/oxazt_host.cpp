/*
 * oxazt-host: runs the executor module on the kernel layer's live backend.
 *
 * Starts the layer on the managed devices (receive and timer threads), loads
 * the module (dlopen, then init_module; this program exports the layer's
 * symbols, which the module resolves as a module resolves the kernel's),
 * serves the command device, and on SIGTERM or SIGINT stops the device,
 * unloads the module (cleanup_module, dlclose) and removes everything the
 * layer made. Usage: see khost/README.md or --help.
 */
#include <dlfcn.h>
#include <getopt.h>
#include <sched.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KL_Chrdev.h"
#include "KL_CmdServer.h"
#include "KL_Kernel.h"
#include "KL_Live.h"
#include "oxazt_host.h"

namespace {

struct Options {
    std::vector<std::string> devices;
    std::string modulePath = OXAZT_DEFAULT_MODULE;
    std::string devicePath;
    std::string tunName = "oxazt0";
    bool bOffloadsOnly = false;
    uint32_t ulRxThreads = 0; /* 0: the default, prv_DefaultRxThreads() */
    bool bRxCopy = false;
};

/* The receive threads when none are asked for: one per processor this program may run on, at most 4. */
uint32_t prv_DefaultRxThreads()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    uint32_t ulCpus = sched_getaffinity(0, sizeof(set), &set) == 0 ? static_cast<uint32_t>(CPU_COUNT(&set))
                                                                   : std::thread::hardware_concurrency();
    return ulCpus < 1 ? 1 : ulCpus > 4 ? 4 : ulCpus;
}

/* A whole number of receive threads within the layer's bounds, or 0. */
uint32_t prv_ParseRxThreads(const char* psz)
{
    char* pend = nullptr;
    errno = 0;
    unsigned long ul = std::strtoul(psz, &pend, 10);
    if (errno != 0 || pend == psz || *pend != '\0' || psz[0] == '-' || ul < 1 || ul > kulLiveMaxRxThreads) return 0;
    return static_cast<uint32_t>(ul);
}

void prv_Usage(FILE* pf)
{
    std::fprintf(pf,
                 "usage: oxazt-host -i DEV [-i DEV ...] [-m MODULE] [-d PATH] [-t TUN] [-r N]\n"
                 "       oxazt-host --offloads-off DEV [DEV ...]\n"
                 "  -i, --interface DEV    manage this device (repeat for more)\n"
                 "  -m, --module PATH      the module to load (default %s)\n"
                 "  -d, --device-path PATH the command device (default $OXAZT_DEVICE, else /dev/oxazt)\n"
                 "  -t, --tun NAME         the TUN device toward the machine's own IPv4 input (default oxazt0)\n"
                 "  -r, --rx-threads N     receive threads, 1 to %u (default: processors, at most 4)\n"
                 "      --rx-copy          read frames by copy (recvmmsg), not from a memory-mapped ring\n"
                 "      --offloads-off     only turn off checksum, TSO, GSO and GRO offloads of the devices named\n",
                 OXAZT_DEFAULT_MODULE, kulLiveMaxRxThreads);
}

bool prv_Parse(int argc, char** argv, Options* popt)
{
    static const option longOpts[] = {{"interface", required_argument, nullptr, 'i'},
                                      {"module", required_argument, nullptr, 'm'},
                                      {"device-path", required_argument, nullptr, 'd'},
                                      {"tun", required_argument, nullptr, 't'},
                                      {"rx-threads", required_argument, nullptr, 'r'},
                                      {"offloads-off", no_argument, nullptr, 'o'},
                                      {"rx-copy", no_argument, nullptr, 'c'},
                                      {"help", no_argument, nullptr, 'h'},
                                      {nullptr, 0, nullptr, 0}};
    const char* pszEnv = std::getenv("OXAZT_DEVICE");
    popt->devicePath = pszEnv != nullptr && *pszEnv != '\0' ? pszEnv : "/dev/oxazt";
    int c;
    while ((c = getopt_long(argc, argv, "i:m:d:t:r:h", longOpts, nullptr)) != -1) {
        switch (c) {
        case 'i': popt->devices.emplace_back(optarg); break;
        case 'm': popt->modulePath = optarg; break;
        case 'd': popt->devicePath = optarg; break;
        case 't': popt->tunName = optarg; break;
        case 'r':
            popt->ulRxThreads = prv_ParseRxThreads(optarg);
            if (popt->ulRxThreads == 0) {
                std::fprintf(stderr, "oxazt-host: --rx-threads takes a number from 1 to %u\n", kulLiveMaxRxThreads);
                return false;
            }
            break;
        case 'o': popt->bOffloadsOnly = true; break;
        case 'c': popt->bRxCopy = true; break;
        case 'h': prv_Usage(stdout); std::exit(0);
        default: return false;
        }
    }
    if (popt->bOffloadsOnly)
        for (int i = optind; i < argc; i++) popt->devices.emplace_back(argv[i]);
    else if (optind != argc)
        return false;
    return !popt->devices.empty();
}

int prv_OffloadsOnly(const Options& opt)
{
    int iRc = 0;
    for (const std::string& d : opt.devices) {
        std::string err;
        if (!kl_live_offloads_off(d, &err)) {
            std::fprintf(stderr, "oxazt-host: %s\n", err.c_str());
            iRc = 1;
        }
    }
    return iRc;
}

/* Unloads the module and says whether it left anything armed or installed. */
bool prv_Unload(void* pmod, void (*pfnCleanup)())
{
    kl_module_cleanup(pfnCleanup);
    bool bClean = true;
    if (kl_timers_armed() != 0) {
        std::fprintf(stderr, "oxazt-host: a timer is still armed after unload\n");
        bClean = false;
    }
    if (kl_ptype_head(kl_ip_packet_type.type) != &kl_ip_packet_type || kl_ip_packet_type.next != nullptr) {
        std::fprintf(stderr, "oxazt-host: a receive handler is still installed after unload\n");
        bClean = false;
    }
    if (kl_chrdev_registered("oxazt")) {
        std::fprintf(stderr, "oxazt-host: the device is still registered after unload\n");
        bClean = false;
    }
    dlclose(pmod);
    return bClean;
}

/*
 * The host's own request on the command device: its counters, from the live
 * backend (the sockets' figures as of the clock's last look, at most a tenth
 * of a second old). A record shorter than the answer is refused as a copy
 * past the caller's bytes would be (-14).
 */
bool prv_AnswerHostRequest(uint32_t ulRequest, uint8_t* pucRec, uint32_t ulLen, int32_t* piResult, uint32_t* pulBack)
{
    if (ulRequest != OXAZT_HOST_REQUEST_COUNTERS) return false;
    if (ulLen < sizeof(OxaztHostCounters)) {
        *piResult = -14;
        return true;
    }
    const KL_LiveStats st = kl_live_stats();
    OxaztHostCounters counters{};
    counters.ullReceived = st.ullReceived;
    counters.ullSocketFrames = st.ullSocketFrames;
    counters.ullSocketDrops = st.ullSocketDrops;
    std::memcpy(pucRec, &counters, sizeof(counters));
    *piResult = 0;
    *pulBack = sizeof(counters);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    Options opt;
    if (!prv_Parse(argc, argv, &opt)) {
        prv_Usage(stderr);
        return 2;
    }
    if (opt.bOffloadsOnly) return prv_OffloadsOnly(opt);

    /* Signals are taken by sigwait below only: every thread made from here on has them blocked. */
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGINT);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    signal(SIGPIPE, SIG_IGN);

    KL_LiveOptions live;
    live.devices = opt.devices;
    live.tunName = opt.tunName;
    live.rxThreads = opt.ulRxThreads != 0 ? opt.ulRxThreads : prv_DefaultRxThreads();
    live.rxRing = !opt.bRxCopy;
    std::string err;
    if (kl_live_start(live, &err) != 0) {
        std::fprintf(stderr, "oxazt-host: %s\n", err.c_str());
        return 1;
    }

    void* pmod = dlopen(opt.modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto* pfnInit = pmod != nullptr ? reinterpret_cast<int (*)()>(dlsym(pmod, "init_module")) : nullptr;
    auto* pfnCleanup = pmod != nullptr ? reinterpret_cast<void (*)()>(dlsym(pmod, "cleanup_module")) : nullptr;
    if (pfnInit == nullptr || pfnCleanup == nullptr) {
        std::fprintf(stderr, "oxazt-host: cannot load %s: %s\n", opt.modulePath.c_str(), dlerror());
        if (pmod != nullptr) dlclose(pmod);
        kl_live_stop();
        return 1;
    }
    int iRc = kl_module_init(pfnInit);
    if (iRc != 0) {
        std::fprintf(stderr, "oxazt-host: init_module failed with %d\n", iRc);
        dlclose(pmod);
        kl_live_stop();
        return 1;
    }
    if (kl_cmdserver_start(opt.devicePath.c_str(), "oxazt", &err, prv_AnswerHostRequest) != 0) {
        std::fprintf(stderr, "oxazt-host: %s\n", err.c_str());
        prv_Unload(pmod, pfnCleanup);
        kl_live_stop();
        return 1;
    }
    std::printf("oxazt-host: running on");
    for (const std::string& d : opt.devices) std::printf(" %s", d.c_str());
    std::printf(", device %s, %u receive thread(s)\n", opt.devicePath.c_str(), live.rxThreads);
    std::fflush(stdout);

    int iSig = 0;
    while (sigwait(&sigs, &iSig) != 0) {
    }
    std::printf("oxazt-host: signal %d, unloading\n", iSig);

    kl_cmdserver_stop();
    bool bClean = prv_Unload(pmod, pfnCleanup);
    kl_live_stop();
    KL_LiveStats st = kl_live_stats();
    std::printf("oxazt-host: stopped; received %llu, lost in receive rings %llu of %llu, to stack %llu, routed %llu, "
                "frames %llu, send errors %llu (%llu of them after queueing), waits for room %llu, checksums completed "
                "%llu, rule violations %u\n",
                static_cast<unsigned long long>(st.ullReceived), static_cast<unsigned long long>(st.ullSocketDrops),
                static_cast<unsigned long long>(st.ullSocketFrames), static_cast<unsigned long long>(st.ullToStack),
                static_cast<unsigned long long>(st.ullRouted), static_cast<unsigned long long>(st.ullFrames),
                static_cast<unsigned long long>(st.ullSendErrors), static_cast<unsigned long long>(st.ullLateSendErrors),
                static_cast<unsigned long long>(st.ullRoomWaits), static_cast<unsigned long long>(st.ullChecksumsDone), kl_debug_violation_count());
    return bClean ? 0 : 3;
}
