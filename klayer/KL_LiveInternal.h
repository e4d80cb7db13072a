/*
 * What the files of the live backend share: its state, its counters, the
 * queue of routed sends of a receive batch, and the few calls one part makes
 * into another. Not for anything outside the backend.
 *
 * State (g_plive) is made by kl_live_start and removed by kl_live_stop; the
 * threads only read it, except the counters (atomics). The parts:
 * KL_LiveSetup.cpp (start, stop, devices taken over, the clock thread),
 * KL_LiveLinks.cpp (the device list from rtnetlink), KL_LiveReceive.cpp (the
 * receive threads) and KL_LiveTransmit.cpp (the sends, the backend's calls,
 * checksums and fragments).
 */
#pragma once

#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "KL_Internal.h"
#include "KL_Live.h"

namespace kl_live {

struct Offloads {
    uint32_t aulSaved[4];
    bool abSaved[4];
};

/* A packet socket's memory-mapped receive ring (KL_LiveRing.cpp); no map when the socket has none. */
struct RxRing {
    uint8_t* pucMap = nullptr;
    size_t ulMapLen = 0;
    uint32_t ulSlotBytes = 0;
    uint32_t ulSlots = 0;
    uint32_t ulNext = 0; /* the next slot to read; only its receive thread moves it */
};

struct Managed {
    std::string name;
    int32_t ifindex = 0;
    std::vector<int> aiPacketFd; /* one per receive thread, in thread order */
    std::vector<RxRing> arings;  /* the ring of each of those sockets */
    int iRawFd = -1; /* raw IPv4 socket bound to the device */
    bool bFilter = false;
    Offloads offloads{};
};

struct LiveState {
    std::vector<Managed> managed;
    std::string tunName;
    int iTunFd = -1;
    int32_t iTunIndex = 0;
    int iRawFd = -1;       /* raw IPv4 socket for devices not managed */
    int iFrameFd = -1;     /* packet socket for whole frames (timer and command path) */
    std::vector<int> aiThreadFrameFd; /* each receive thread's own, in thread order */
    int iNlEventFd = -1;   /* rtnetlink events */
    int iWakeFd = -1;
    std::atomic<bool> bStop{false};
    uint32_t ulRxThreads = 1;
    bool bRxRing = true;
    std::vector<std::thread> receivers;
    std::thread ticker;
};

extern LiveState* g_plive;

extern std::atomic<uint64_t> g_ullReceived, g_ullToStack, g_ullRouted, g_ullFrames, g_ullSendErrors,
    g_ullLateSendErrors, g_ullChecksums, g_ullRoomWaits, g_ullSocketFrames, g_ullSocketDrops;

/* Frames read by one recvmmsg, and sends one sendmmsg may carry. */
constexpr uint32_t kulBatch = 64;

/*
 * Frames queued during one receive batch, all on the frame socket, in the
 * order the handlers made them. Only the receive thread queues, and only
 * while it works through a batch (t_psendq set); every other send of that
 * thread (TUN, raw, fragments, a shared buffer) empties the queue first, so
 * what leaves the host keeps the order it was made in. Each queued buffer
 * holds a reference of its own until the flush; the link header is kept
 * beside it and sent in front of its data.
 */
struct SendQueue {
    uint32_t ulCount = 0;
    kl_sk_buff* apskb[kulBatch] = {};
    sockaddr_ll ato[kulBatch] = {};
    uint8_t aucEth[kulBatch][KL_ETH_HLEN] = {};
    iovec aiov[kulBatch][2] = {};
    mmsghdr amsg[kulBatch] = {};
};

/* The backend's calls (KL_LiveTransmit.cpp). */
extern const KL_Backend g_liveBackend;

/*
 * Sends on a route made on this thread between the two calls are queued in
 * *pq; the end sends what is queued and sends at once again.
 */
void BeginBatchSends(SendQueue* pq);
/*
 * The calling receive thread sends its whole frames on a packet socket of
 * its own, so that threads do not share one socket's send accounting.
 */
void UseFrameSocket(int iFd);
void EndBatchSends(SendQueue* pq);

/* Sends one rtnetlink dump request and collects the messages of the answer (KL_LiveLinks.cpp). */
bool NlDump(uint16_t usType, uint8_t ucFamily, std::vector<std::vector<uint8_t>>* pmsgs);

/* Reads the device list and hands it to the layer; false when it cannot be read (KL_LiveLinks.cpp). */
bool SyncDevices();
/* A socket for link and IPv4 address events, non-blocking; -1 on failure. */
int OpenNlEvents();
/* Empties the event socket and reads the device list again (in process context). */
void DrainNlEvents();

/*
 * The neighbour table (KL_LiveNeigh.cpp). Start reads the kernel's table;
 * events come through the event socket of the device list (thread 0).
 * Lookup gives a next hop's link address without waiting; Hold keeps a
 * packet whose next hop is not known yet (by reference where no one else
 * holds it) and asks the kernel about it: the packet leaves when the answer
 * comes, or is dropped after a second. Tick drops what waited too long and
 * reads the kernel's answers. Reset empties the table and drops what waits.
 */
bool NeighStart();
/* Reads the kernel's table again (after events were lost); entries it no longer has are removed. */
bool NeighResync();
void NeighStop();
void NeighReset();
void NeighEvent(const nlmsghdr* nh);
bool NeighLookup(int32_t ifindex, uint32_t ulAddr, uint8_t* pmac);
void NeighHold(kl_sk_buff* skb, int32_t ifindex, uint32_t ulNextHop);
void NeighTick();
extern std::atomic<uint64_t> g_ullNeighDrops;

/* Sends a packet as one whole frame (or its fragments) to a next hop whose link address is known; 0 or -errno. */
int SendFrameTo(kl_sk_buff* skb, kl_net_device* dev, uint32_t ulNextHop);

/*
 * Gives an unbound packet socket a receive ring with slots for the MTU, its
 * size a share of what the ulRings rings of one device may take;
 * false when the kernel has none (the socket is read by recvmmsg then).
 * RingSlotReady is the next slot when the kernel has filled it (else null);
 * RingSlotDone gives it back and moves on.
 */
bool RingOpen(int iFd, uint32_t ulMtu, uint32_t ulRings, RxRing* pring);
void RingClose(RxRing* pring);
tpacket2_hdr* RingSlotReady(RxRing* pring);
void RingSlotDone(RxRing* pring, tpacket2_hdr* ph);

/* Receive thread number ulThread, until the stop (KL_LiveReceive.cpp). */
void ReceiveLoop(uint32_t ulThread);

/*
 * Adds what every receiving packet socket took and lost since the last call
 * to g_ullSocketFrames and g_ullSocketDrops (the kernel clears its figures
 * on each read). One thread at a time: the clock thread, then the stop.
 */
void PollReceiveDrops();

}  // namespace kl_live
