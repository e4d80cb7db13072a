/*
 * The live backend: see KL_Live.h. This part starts and stops it, takes the
 * managed devices over (offloads, packet sockets, the ingress filter) and
 * runs the clock; the others are KL_LiveLinks.cpp, KL_LiveReceive.cpp and
 * KL_LiveTransmit.cpp (KL_LiveInternal.h says what they share).
 *
 * Every program run (tc) gets its arguments as a vector, no shell. The
 * counters are atomics.
 */
#include "KL_LiveInternal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/filter.h>
#include <linux/if_tun.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kl_live {

LiveState* g_plive = nullptr;

std::atomic<uint64_t> g_ullReceived{0}, g_ullToStack{0}, g_ullRouted{0}, g_ullFrames{0}, g_ullSendErrors{0},
    g_ullLateSendErrors{0}, g_ullChecksums{0}, g_ullRoomWaits{0}, g_ullSocketFrames{0}, g_ullSocketDrops{0};

namespace {

/* ethtool get/set command pairs: transmit checksum, TSO, GSO, GRO. */
constexpr uint32_t kaulEthtoolGet[4] = {ETHTOOL_GTXCSUM, ETHTOOL_GTSO, ETHTOOL_GGSO, ETHTOOL_GGRO};
constexpr uint32_t kaulEthtoolSet[4] = {ETHTOOL_STXCSUM, ETHTOOL_STSO, ETHTOOL_SGSO, ETHTOOL_SGRO};

std::string prv_Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

/* Runs a program with its arguments; its exit status (or -1). Output goes to /dev/null when bQuiet. */
int prv_Run(const std::vector<std::string>& args, bool bQuiet)
{
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int fd = open("/dev/null", O_WRONLY);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            if (bQuiet) dup2(fd, STDERR_FILENO);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int iStatus = 0;
    while (waitpid(pid, &iStatus, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
}

bool prv_WriteProc(const std::string& path, const char* pszValue)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool bOk = write(fd, pszValue, std::strlen(pszValue)) == static_cast<ssize_t>(std::strlen(pszValue));
    close(fd);
    return bOk;
}

int prv_ReadProcInt(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[32] = {};
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    return n > 0 ? std::atoi(buf) : -1;
}

/* ------------------------------------------------------------- ethtool */

bool prv_Ethtool(int fd, const std::string& dev, uint32_t ulCmd, uint32_t* pulData)
{
    ethtool_value ev{};
    ev.cmd = ulCmd;
    ev.data = *pulData;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, dev.c_str(), IFNAMSIZ - 1);
    ifr.ifr_data = reinterpret_cast<char*>(&ev);
    if (ioctl(fd, SIOCETHTOOL, &ifr) != 0) return false;
    *pulData = ev.data;
    return true;
}

/* Turns the four offloads off, keeping what they were in *poff (when given). */
bool prv_OffloadsOff(const std::string& dev, Offloads* poff, std::string* perr)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *perr = prv_Errno("socket for ethtool");
        return false;
    }
    bool bOk = true;
    for (int i = 0; i < 4; i++) {
        uint32_t ulNow = 0;
        bool bHave = prv_Ethtool(fd, dev, kaulEthtoolGet[i], &ulNow);
        if (poff != nullptr) {
            poff->abSaved[i] = bHave;
            poff->aulSaved[i] = ulNow;
        }
        if (!bHave || ulNow == 0) continue;
        uint32_t ulOff = 0;
        if (!prv_Ethtool(fd, dev, kaulEthtoolSet[i], &ulOff)) {
            *perr = prv_Errno("turning off offloads of " + dev);
            bOk = false;
        }
    }
    close(fd);
    return bOk;
}

void prv_OffloadsRestore(const std::string& dev, const Offloads& off)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    for (int i = 0; i < 4; i++) {
        if (!off.abSaved[i] || off.aulSaved[i] == 0) continue;
        uint32_t ulValue = off.aulSaved[i];
        prv_Ethtool(fd, dev, kaulEthtoolSet[i], &ulValue);
    }
    close(fd);
}

/*
 * 100 ticks a second on the monotonic clock; after a long stall the schedule
 * restarts from now. Every tenth of a second the neighbour table's waits and
 * the receiving sockets' statistics too (here, off the receive path).
 */
void prv_TickLoop()
{
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    uint32_t ulTicks = 0;
    while (!g_plive->bStop) {
        next.tv_nsec += 1000000000L / KL_HZ;
        if (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            next.tv_sec++;
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > next.tv_sec + 1) next = now;
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
        kl_timers_tick();
        if (++ulTicks % (KL_HZ / 10) == 0) {
            NeighTick();
            PollReceiveDrops();
        }
    }
}

/* ---------------------------------------------------------------- setup */

bool prv_OpenTun(LiveState* pls, std::string* perr)
{
    pls->iTunFd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (pls->iTunFd < 0) {
        *perr = prv_Errno("/dev/net/tun");
        return false;
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, pls->tunName.c_str(), IFNAMSIZ - 1);
    if (ioctl(pls->iTunFd, TUNSETIFF, &ifr) != 0) {
        *perr = prv_Errno("making TUN device " + pls->tunName);
        return false;
    }
    pls->tunName = ifr.ifr_name;
    pls->iTunIndex = static_cast<int32_t>(if_nametoindex(ifr.ifr_name));
    const std::string conf = "/proc/sys/net/ipv4/conf/" + pls->tunName + "/";
    if (!prv_WriteProc(conf + "rp_filter", "0")) {
        *perr = prv_Errno("rp_filter of " + pls->tunName);
        return false;
    }
    prv_WriteProc("/proc/sys/net/ipv6/conf/" + pls->tunName + "/disable_ipv6", "1");
    int iAll = prv_ReadProcInt("/proc/sys/net/ipv4/conf/all/rp_filter");
    if (iAll > 0)
        kl_printk("warning: net.ipv4.conf.all.rp_filter is %d; packets handed to the stack may be dropped\n", iAll);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool bUp = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (bUp) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        bUp = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    if (!bUp) *perr = prv_Errno("bringing up " + pls->tunName);
    if (fd >= 0) close(fd);
    return bUp;
}

/*
 * Keeps the frames the receive path skips from waking it: the kernel leaves
 * out our own sends and a filter everything but IPv4 for this machine (ARP
 * and the rest still reach the namespace's stack, which gets its own copy).
 * The receive path checks the same itself, so a kernel without either
 * option only costs time.
 */
void prv_QuietPacketSocket(const Managed& m, int iFd)
{
    int iOne = 1;
    if (setsockopt(iFd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &iOne, sizeof(iOne)) != 0)
        kl_printk("note: %s: own sends are skipped one by one (%s)\n", m.name.c_str(), std::strerror(errno));
    static sock_filter s_aCode[] = {
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 12), /* link-level type */
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x0800, 0, 4),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PKTTYPE)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OTHERHOST, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, 0x40000), /* the whole frame */
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof(s_aCode) / sizeof(s_aCode[0])), s_aCode};
    if (setsockopt(iFd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)) != 0)
        kl_printk("note: %s: every frame reaches the receive thread (%s)\n", m.name.c_str(), std::strerror(errno));
}

/* Leaves our own sends out of a whole fanout group; the option of a single socket does not reach a group. */
#ifndef PACKET_FANOUT_FLAG_IGNORE_OUTGOING
#define PACKET_FANOUT_FLAG_IGNORE_OUTGOING 0x4000
#endif

/* A device's fanout group: its number (0 until the first socket made it) and its mode with flags. */
struct FanoutGroup {
    bool bMade = false;
    uint32_t ulId = 0;
    uint32_t ulMode = PACKET_FANOUT_HASH | PACKET_FANOUT_FLAG_IGNORE_OUTGOING;
};

/*
 * Puts a device's packet socket into the device's fanout group, spreading
 * frames by flow hash. The first socket has the kernel pick a group number
 * unused in this namespace and leaves it in *pgroup; the others join that
 * group. A kernel that cannot leave out our own sends for a group gets a
 * group without that (the filter of each socket drops them). False and
 * *perr on failure.
 */
bool prv_JoinFanout(const Managed& m, int iFd, FanoutGroup* pgroup, std::string* perr)
{
    bool bFirst = !pgroup->bMade;
    int iArg = static_cast<int>(pgroup->ulId | (pgroup->ulMode | (bFirst ? PACKET_FANOUT_FLAG_UNIQUEID : 0)) << 16);
    int iRc = setsockopt(iFd, SOL_PACKET, PACKET_FANOUT, &iArg, sizeof(iArg));
    if (iRc != 0 && bFirst && errno == EINVAL) {
        kl_printk("note: %s: own sends reach the receive threads and are skipped there\n", m.name.c_str());
        pgroup->ulMode = PACKET_FANOUT_HASH;
        iArg = static_cast<int>((pgroup->ulMode | PACKET_FANOUT_FLAG_UNIQUEID) << 16);
        iRc = setsockopt(iFd, SOL_PACKET, PACKET_FANOUT, &iArg, sizeof(iArg));
    }
    if (iRc != 0) {
        *perr = prv_Errno("fanout group of the packet sockets of " + m.name);
        return false;
    }
    if (!bFirst) return true;
    socklen_t len = sizeof(iArg);
    if (getsockopt(iFd, SOL_PACKET, PACKET_FANOUT, &iArg, &len) != 0) {
        *perr = prv_Errno("reading the fanout group of " + m.name);
        return false;
    }
    pgroup->ulId = static_cast<uint32_t>(iArg) & 0xFFFF;
    pgroup->bMade = true;
    return true;
}

/* The device's MTU (1500 when it cannot be read). */
uint32_t prv_Mtu(int iFd, const std::string& name)
{
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    return ioctl(iFd, SIOCGIFMTU, &ifr) == 0 && ifr.ifr_mtu > 0 ? static_cast<uint32_t>(ifr.ifr_mtu) : 1500;
}

/*
 * Opens one packet socket bound to the device, with its receive ring (when
 * the kernel gives one: *pring), auxiliary data and the quiet filter; -1 and
 * *perr on failure. The ring comes before the bind, so that no frame waits
 * in the socket's queue ahead of it.
 */
int prv_OpenPacketSocket(const Managed& m, RxRing* pring, std::string* perr)
{
    int iFd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (iFd < 0) {
        *perr = prv_Errno("packet socket for " + m.name);
        return -1;
    }
    if (g_plive->bRxRing && !RingOpen(iFd, prv_Mtu(iFd, m.name), g_plive->ulRxThreads, pring))
        kl_printk("note: %s: no receive ring (%s); frames are read by copy\n", m.name.c_str(), std::strerror(errno));
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = m.ifindex;
    int iOne = 1;
    int iBuf = 4 * 1024 * 1024;
    setsockopt(iFd, SOL_SOCKET, SO_RCVBUF, &iBuf, sizeof(iBuf));
    if (bind(iFd, reinterpret_cast<sockaddr*>(&sll), sizeof(sll)) != 0 ||
        setsockopt(iFd, SOL_PACKET, PACKET_AUXDATA, &iOne, sizeof(iOne)) != 0) {
        *perr = prv_Errno("binding the packet socket to " + m.name);
        close(iFd);
        return -1;
    }
    prv_QuietPacketSocket(m, iFd);
    return iFd;
}

bool prv_SetupManaged(Managed* pm, std::string* perr)
{
    pm->ifindex = static_cast<int32_t>(if_nametoindex(pm->name.c_str()));
    if (pm->ifindex == 0) {
        *perr = "no device " + pm->name + " in this namespace";
        return false;
    }
    /* A device that cannot change an offload keeps it: partial checksums are completed anyway. */
    std::string offloadErr;
    if (!prv_OffloadsOff(pm->name, &pm->offloads, &offloadErr)) kl_printk("warning: %s\n", offloadErr.c_str());

    /* One socket per receive thread; with more than one, a fanout group shares the frames out. */
    FanoutGroup group;
    for (uint32_t t = 0; t < g_plive->ulRxThreads; t++) {
        RxRing ring;
        int iFd = prv_OpenPacketSocket(*pm, &ring, perr);
        if (iFd < 0) {
            RingClose(&ring);
            return false;
        }
        pm->aiPacketFd.push_back(iFd);
        pm->arings.push_back(ring);
        if (g_plive->ulRxThreads > 1 && !prv_JoinFanout(*pm, iFd, &group, perr)) return false;
    }

    pm->iRawFd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (pm->iRawFd < 0 ||
        setsockopt(pm->iRawFd, SOL_SOCKET, SO_BINDTODEVICE, pm->name.c_str(),
                   static_cast<socklen_t>(pm->name.size())) != 0) {
        *perr = prv_Errno("raw socket on " + pm->name);
        return false;
    }

    /* A filter left by an earlier run that did not end cleanly goes first. */
    prv_Run({"tc", "qdisc", "del", "dev", pm->name, "clsact"}, true);
    if (prv_Run({"tc", "qdisc", "add", "dev", pm->name, "clsact"}, false) != 0) {
        *perr = "tc qdisc add dev " + pm->name + " clsact failed";
        return false;
    }
    pm->bFilter = true;
    if (prv_Run({"tc", "filter", "add", "dev", pm->name, "ingress", "protocol", "ip", "pref", "1", "bpf", "bytecode",
                 "1,6 0 0 2,", "da"},
                false) != 0) {
        *perr = "tc filter add dev " + pm->name + " failed";
        return false;
    }
    return true;
}

/*
 * ARP requests for the quiet addresses are dropped on arrival on every
 * managed device by one classic-BPF ingress filter for protocol arp
 * (direct action): operation 1 at offset 6 of the ARP header and a target
 * protocol address at 24 that is one of the set drop; everything else goes
 * on. A new set replaces the filter whole; an empty one removes it.
 */
std::string prv_ArpQuietProgram(const std::vector<uint32_t>& addrs)
{
    constexpr uint32_t kNet = 0xFFF00000u; /* loads relative to the network header */
    const uint32_t n = static_cast<uint32_t>(addrs.size());
    std::string prog = std::to_string(n + 5) + ",";
    auto ins = [&prog](uint32_t code, uint32_t jt, uint32_t jf, uint32_t k) {
        prog += std::to_string(code) + " " + std::to_string(jt) + " " + std::to_string(jf) + " " + std::to_string(k) + ",";
    };
    ins(0x28, 0, 0, kNet + 6);      /* ldh operation */
    ins(0x15, 0, n + 1, 1);         /* a request? else go on */
    ins(0x20, 0, 0, kNet + 24);     /* ld target address */
    for (uint32_t i = 0; i < n; i++) ins(0x15, n - i, 0, ntohl(addrs[i]));
    ins(0x06, 0, 0, 0xFFFFFFFFu);   /* go on */
    ins(0x06, 0, 0, 2);             /* drop */
    prog.pop_back();
    return prog;
}

/*
 * A receive thread's frame socket: room in its send buffer for several
 * batches of full frames, each charged with its buffer's overhead until the
 * receiver's IP input lets go of it. The kernel doubles what it is given.
 */
int prv_OpenFrameSocket()
{
    constexpr int kiSendBuffer = static_cast<int>(4 * kulBatch * 2048);
    const int iFd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (iFd >= 0 && setsockopt(iFd, SOL_SOCKET, SO_SNDBUFFORCE, &kiSendBuffer, sizeof(kiSendBuffer)) != 0)
        setsockopt(iFd, SOL_SOCKET, SO_SNDBUF, &kiSendBuffer, sizeof(kiSendBuffer));
    return iFd;
}

void prv_ApplyArpQuiet(const std::vector<uint32_t>& addrs)
{
    LiveState* pls = g_plive;
    if (pls == nullptr) return;
    std::string prog = prv_ArpQuietProgram(addrs);
    for (const Managed& m : pls->managed) {
        prv_Run({"tc", "filter", "del", "dev", m.name, "ingress", "pref", "2", "protocol", "arp"}, true);
        if (addrs.empty()) continue;
        if (prv_Run({"tc", "filter", "add", "dev", m.name, "ingress", "protocol", "arp", "pref", "2", "bpf", "bytecode",
                     prog, "da"},
                    false) != 0)
            kl_printk("live backend: ARP filter on %s failed\n", m.name.c_str());
    }
}

void prv_Teardown(LiveState* pls)
{
    for (Managed& m : pls->managed) {
        if (m.bFilter) prv_Run({"tc", "qdisc", "del", "dev", m.name, "clsact"}, true);
        for (RxRing& ring : m.arings) RingClose(&ring);
        for (int fd : m.aiPacketFd) close(fd);
        if (m.iRawFd >= 0) close(m.iRawFd);
        if (m.ifindex != 0) prv_OffloadsRestore(m.name, m.offloads);
    }
    NeighStop();
    for (int fd : {pls->iTunFd, pls->iRawFd, pls->iFrameFd, pls->iNlEventFd, pls->iWakeFd})
        if (fd >= 0) close(fd);
    for (int fd : pls->aiThreadFrameFd)
        if (fd >= 0) close(fd);
}

}  // namespace

}  // namespace kl_live

using namespace kl_live;

bool kl_live_offloads_off(const std::string& dev, std::string* perr) { return prv_OffloadsOff(dev, nullptr, perr); }

int kl_live_start(const KL_LiveOptions& opts, std::string* perr)
{
    if (g_plive != nullptr) {
        *perr = "the live backend runs already";
        return -1;
    }
    if (opts.rxThreads < 1 || opts.rxThreads > kulLiveMaxRxThreads) {
        *perr = "the receive threads must number 1 to " + std::to_string(kulLiveMaxRxThreads);
        return -1;
    }
    kl_core_reset();
    auto* pls = new LiveState;
    pls->tunName = opts.tunName;
    pls->ulRxThreads = opts.rxThreads;
    pls->bRxRing = opts.rxRing;
    for (const std::string& d : opts.devices) pls->managed.push_back(Managed{d});
    g_plive = pls;
    bool bOk = prv_OpenTun(pls, perr);
    for (size_t i = 0; bOk && i < pls->managed.size(); i++) bOk = prv_SetupManaged(&pls->managed[i], perr);
    if (bOk) {
        pls->iRawFd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
        pls->iFrameFd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
        for (uint32_t t = 0; t < pls->ulRxThreads; t++)
            pls->aiThreadFrameFd.push_back(prv_OpenFrameSocket());
        pls->iNlEventFd = OpenNlEvents();
        pls->iWakeFd = eventfd(0, EFD_CLOEXEC);
        bOk = pls->iRawFd >= 0 && pls->iFrameFd >= 0 && pls->iNlEventFd >= 0 && pls->iWakeFd >= 0 &&
              std::find(pls->aiThreadFrameFd.begin(), pls->aiThreadFrameFd.end(), -1) == pls->aiThreadFrameFd.end();
        if (!bOk) *perr = prv_Errno("sockets of the live backend");
    }
    if (bOk && !SyncDevices()) {
        *perr = prv_Errno("reading the device list");
        bOk = false;
    }
    if (bOk && !NeighStart()) {
        *perr = prv_Errno("reading the neighbour table");
        bOk = false;
    }
    if (!bOk) {
        prv_Teardown(pls);
        g_plive = nullptr;
        delete pls;
        kl_core_reset();
        return -1;
    }
    kl_time_use_real();
    kl_set_backend(&g_liveBackend);
    for (uint32_t t = 0; t < pls->ulRxThreads; t++) pls->receivers.emplace_back(ReceiveLoop, t);
    pls->ticker = std::thread(prv_TickLoop);
    kl_arp_quiet_start(prv_ApplyArpQuiet);
    return 0;
}

void kl_live_stop()
{
    LiveState* pls = g_plive;
    if (pls == nullptr) return;
    kl_arp_quiet_stop();
    pls->bStop = true;
    uint64_t ullOne = 1;
    if (write(pls->iWakeFd, &ullOne, sizeof(ullOne)) < 0) kl_printk("live backend: wake-up failed\n");
    for (std::thread& r : pls->receivers) r.join();
    pls->ticker.join();
    /* What the sockets lost since the clock's last look, before they close. */
    PollReceiveDrops();
    kl_set_backend(nullptr);
    prv_Teardown(pls);
    g_plive = nullptr;
    delete pls;
    kl_core_reset();
}

KL_LiveStats kl_live_stats()
{
    /* The lost frames before the frames taken: a poll adds the taken first, so none is read lost but not taken. */
    const uint64_t ullSocketDrops = g_ullSocketDrops.load();
    return KL_LiveStats{g_ullReceived.load(), g_ullToStack.load(),   g_ullRouted.load(),
                        g_ullFrames.load(),   g_ullSendErrors.load(), g_ullChecksums.load(),
                        g_ullLateSendErrors.load(), g_ullRoomWaits.load(), g_ullSocketFrames.load(),
                        ullSocketDrops};
}
