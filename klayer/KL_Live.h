/*
 * The live backend of the kernel layer: the real interfaces of the network
 * namespace the host runs in.
 *
 * For each managed device: a packet socket bound to it that sees every frame
 * first, and a tc ingress filter that hides IPv4 from the namespace's own
 * stack (ARP and the rest still reach it). IPv4 packets go through the
 * layer's packet-type handlers; what the machine's own IPv4 input gets is
 * written into a TUN device made at start. Packets sent on a route leave
 * through a raw IPv4 socket toward their next hop (the namespace resolves
 * its link address); whole frames through a packet socket. A receive
 * thread reads frames in batches and sends what the handlers routed during
 * a batch together at its end, in the order they were made. The device list
 * and addresses come from rtnetlink and follow its events.
 *
 * Threads: one or more receive threads (receive context, as every processor
 * of a kernel receives at once; the first also applies device and address
 * events, in process context) and a timer thread ticking 100 times a second
 * (timer context). With several receive threads each has a packet socket of
 * its own per device, all of a device's sockets in one fanout group that
 * spreads frames by flow hash: one flow always reaches the same thread, so
 * the frames of a flow keep their order.
 */
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

struct KL_LiveOptions {
    std::vector<std::string> devices; /* managed devices, e.g. eth0 */
    std::string tunName = "oxazt0";   /* the TUN device toward the machine's own IPv4 input */
    uint32_t rxThreads = 1;           /* receive threads, 1..kulLiveMaxRxThreads */
    bool rxRing = true;               /* read frames from a memory-mapped ring where the kernel gives one */
};

/* The most receive threads the live backend runs. */
constexpr uint32_t kulLiveMaxRxThreads = 64;

/* Starts the layer on the live backend and its threads. 0, or -1 and *perr (everything made is removed). */
int kl_live_start(const KL_LiveOptions& opts, std::string* perr);
/* Stops the threads and removes the filters, the TUN device and every socket. */
void kl_live_stop();

/* Turns off transmit checksum offload, TSO, GSO and GRO on a device of this namespace; false and *perr on failure. */
bool kl_live_offloads_off(const std::string& dev, std::string* perr);

/*
 * Completes the TCP or UDP checksum of an IPv4 packet whose sender left it to
 * the hardware (the field holds only the pseudo-header's sum). False when the
 * packet is no whole TCP or UDP packet (nothing is changed then).
 */
bool kl_live_complete_checksum(uint8_t* pip, uint32_t ulLen);

/*
 * Splits an IPv4 packet into fragments of at most ulMtu bytes, as the IP
 * output of old did: each carries the whole header with its own length,
 * offset, more-fragments flag and header checksum, and all one nonzero
 * identification. False (and no fragments) when don't-fragment is set or the
 * header does not leave room for 8 bytes of data.
 */
bool kl_live_fragment(const uint8_t* pip, uint32_t ulLen, uint32_t ulMtu, std::vector<std::vector<uint8_t>>* pfrags);

/*
 * Sends ulCount messages on a socket, in order, without blocking. A message
 * refused for want of room (EAGAIN: the socket's send buffer holds what is
 * still on its way; ENOBUFS: the queue behind the device is full) is sent
 * again once there is room, waiting ulWaitUs at most in all, as a router's
 * transmit queue holds a frame rather than drop it. Any other refusal, and a
 * refusal once the wait is spent, loses that one message.
 */
struct KL_SendResult {
    uint32_t ulSent;    /* messages sent */
    uint32_t ulRefused; /* messages lost */
    uint32_t ulWaits;   /* times the sender waited for room */
};
KL_SendResult kl_live_send_batch(int iFd, mmsghdr* pmsgs, uint32_t ulCount, uint32_t ulWaitUs);

/* Counters of the live backend, for the host's stop line and its own request on the command device. */
struct KL_LiveStats {
    uint64_t ullReceived;      /* IPv4 frames handed to the handlers */
    uint64_t ullToStack;       /* packets written into the TUN device */
    uint64_t ullRouted;        /* packets (or fragments) sent on a route */
    uint64_t ullFrames;        /* frames sent on a device */
    uint64_t ullSendErrors;    /* sends that failed */
    uint64_t ullChecksumsDone; /* partial checksums completed */
    /* Of ullSendErrors: sends on a route refused after the handler was told they were on their way. */
    uint64_t ullLateSendErrors;
    uint64_t ullRoomWaits; /* times a batch of sends on a route waited for room instead of dropping */
    /*
     * From the receiving packet sockets' own statistics, read every tenth of
     * a second and at the stop: the frames they took past their filter (IPv4
     * for this machine), read or lost, and of those the frames lost because
     * a ring (or queue) was full, the sign of receive threads that do not
     * keep up. Never more lost than taken in one reading.
     */
    uint64_t ullSocketFrames;
    uint64_t ullSocketDrops;
};
KL_LiveStats kl_live_stats();
