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

struct Managed {
    std::string name;
    int32_t ifindex = 0;
    std::vector<int> aiPacketFd; /* one per receive thread, in thread order */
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
    int iFrameFd = -1;     /* packet socket for whole frames */
    int iNlEventFd = -1;   /* rtnetlink events */
    int iWakeFd = -1;
    std::atomic<bool> bStop{false};
    uint32_t ulRxThreads = 1;
    std::vector<std::thread> receivers;
    std::thread ticker;
};

extern LiveState* g_plive;

extern std::atomic<uint64_t> g_ullReceived, g_ullToStack, g_ullRouted, g_ullFrames, g_ullSendErrors,
    g_ullLateSendErrors, g_ullChecksums;

/* Frames read by one recvmmsg, and sends one sendmmsg may carry. */
constexpr uint32_t kulBatch = 64;

/*
 * Sends on a route queued during one receive batch, all on one raw socket,
 * in the order the handlers made them. Only the receive thread queues, and
 * only while it works through a batch (t_psendq set); every other send of
 * that thread (TUN, whole frames, fragments, a shared buffer) empties the
 * queue first, so what leaves the host keeps the order it was made in. Each
 * queued buffer holds a reference of its own until the flush.
 */
struct SendQueue {
    int fd = -1;
    uint32_t ulCount = 0;
    kl_sk_buff* apskb[kulBatch] = {};
    sockaddr_in ato[kulBatch] = {};
    iovec aiov[kulBatch] = {};
    mmsghdr amsg[kulBatch] = {};
};

/* The backend's calls (KL_LiveTransmit.cpp). */
extern const KL_Backend g_liveBackend;

/*
 * Sends on a route made on this thread between the two calls are queued in
 * *pq; the end sends what is queued and sends at once again.
 */
void BeginBatchSends(SendQueue* pq);
void EndBatchSends(SendQueue* pq);

/* Reads the device list and hands it to the layer; false when it cannot be read (KL_LiveLinks.cpp). */
bool SyncDevices();
/* A socket for link and IPv4 address events, non-blocking; -1 on failure. */
int OpenNlEvents();
/* Empties the event socket and reads the device list again (in process context). */
void DrainNlEvents();

/* Receive thread number ulThread, until the stop (KL_LiveReceive.cpp). */
void ReceiveLoop(uint32_t ulThread);

}  // namespace kl_live
