/*
 * The kernel layer: the kernel services that the executor module calls.
 *
 * The module was written for a kernel that is not on these machines. This
 * layer gives it, under names of our own, the few services it uses: socket
 * buffers, the device list with each device's IPv4 addresses, packet-type
 * handlers with the IPv4 chain (the machine's own IPv4 input stands behind
 * the module's hook), route lookup and route output, device transmit, ARP,
 * timers ticking 100 times a second, the time of day, allocation that may or
 * may not wait, spin and reader-writer locks taken with interrupts
 * "disabled", a character device with an ioctl operation and the copies to
 * and from the caller.
 *
 * Behind the layer sits one backend: live (real interfaces of the network
 * namespace, KL_Live.h) or memory (tests, KL_Mem.h). The module does not know
 * which.
 *
 * Contexts: every thread runs in process, receive or timer context. Debug
 * builds report (kl_debug_violation) anything that may wait while a lock is
 * held or outside process context.
 *
 * Byte order: addresses in socket buffers, devices and routes are in wire
 * order, as the module keeps them; packet-type numbers too.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

/* ---------------------------------------------------------------- contexts */

enum kl_context : uint32_t { KL_CTX_PROCESS = 0, KL_CTX_RECEIVE = 1, KL_CTX_TIMER = 2 };

/* Runs the rest of a scope in the given context (the layer's threads use it). */
class kl_context_scope {
public:
    explicit kl_context_scope(kl_context ctx);
    ~kl_context_scope();
    kl_context_scope(const kl_context_scope&) = delete;
    kl_context_scope& operator=(const kl_context_scope&) = delete;

private:
    kl_context m_prev;
};

/* Debug builds: report a call that may wait (what) when a lock is held or the context is not process. */
void kl_might_sleep(const char* pszWhat);
/* Records a broken rule of the layer; tests read the count, the host prints each one. */
void kl_debug_violation(const char* pszText);
uint32_t kl_debug_violation_count();
/* A fault that the kernel would answer with a panic: print and abort. */
[[noreturn]] void kl_panic(const char* pszText);

/* Kernel messages: to standard error, with a prefix. */
void kl_printk(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));

/* ----------------------------------------------------- interrupts and locks */

using kl_irqflags_t = uint64_t;

/* Saves this thread's interrupt flag in *pflags and "disables" interrupts. */
void kl_local_irq_save(kl_irqflags_t* pflags);
void kl_local_irq_restore(kl_irqflags_t flags);
bool kl_irqs_disabled();
/* Locks this thread holds now (spin and reader-writer, any kind). */
uint32_t kl_locks_held();

struct kl_spinlock_t {
    std::atomic<uint32_t> uiLocked;
};
void kl_spin_lock_init(kl_spinlock_t* plock);
void kl_spin_lock(kl_spinlock_t* plock);
void kl_spin_unlock(kl_spinlock_t* plock);
void kl_spin_lock_irqsave(kl_spinlock_t* plock, kl_irqflags_t* pflags);
void kl_spin_unlock_irqrestore(kl_spinlock_t* plock, kl_irqflags_t flags);

/* Reader-writer lock: iState > 0 readers, -1 one writer, 0 free. */
struct kl_rwlock_t {
    std::atomic<int32_t> iState;
};
void kl_rwlock_init(kl_rwlock_t* plock);
void kl_read_lock(kl_rwlock_t* plock);
void kl_read_unlock(kl_rwlock_t* plock);
void kl_write_lock(kl_rwlock_t* plock);
void kl_write_unlock(kl_rwlock_t* plock);
void kl_write_lock_irqsave(kl_rwlock_t* plock, kl_irqflags_t* pflags);
void kl_write_unlock_irqrestore(kl_rwlock_t* plock, kl_irqflags_t flags);

/* ------------------------------------------------------------- allocation */

/* Allocation flags: with KL_GFP_WAIT the allocation may wait for memory. */
constexpr uint32_t KL_GFP_WAIT = 0x10;
constexpr uint32_t KL_GFP_ATOMIC = 0x20;
constexpr uint32_t KL_GFP_KERNEL = 0xF0;

/* Null on failure. kl_kfree accepts null. */
void* kl_kmalloc(size_t ulSize, uint32_t uiGfp);
void kl_kfree(const void* p);

/* ------------------------------------------------------------ time, timers */

constexpr uint32_t KL_HZ = 100;

/* The tick count; advanced by the timer context only. */
extern std::atomic<uint32_t> kl_jiffies;

struct kl_timeval {
    int64_t tv_sec;
    int64_t tv_usec;
};
void kl_do_gettimeofday(kl_timeval* ptv);

/* Fills ulLen bytes from the system's random source; never waits once the pool is ready. */
void kl_get_random_bytes(void* p, uint32_t ulLen);

struct kl_timer_list {
    kl_timer_list* next; /* the layer's list of armed timers */
    kl_timer_list* prev;
    uint32_t expires;
    unsigned long data;
    void (*function)(unsigned long);
};
void kl_init_timer(kl_timer_list* ptimer);
/* Arms a timer that is not armed. */
void kl_add_timer(kl_timer_list* ptimer);
/* Arms or re-arms; 1 when the timer was armed before. */
int kl_mod_timer(kl_timer_list* ptimer, uint32_t ulExpires);
/* Disarms; 1 when it was armed. Also waits for a running handler on another thread. */
int kl_del_timer_sync(kl_timer_list* ptimer);
/* Number of armed timers (the host checks it after unload). */
uint32_t kl_timers_armed();

/* ---------------------------------------------------------------- devices */

constexpr uint32_t KL_IFNAMSIZ = 16;
constexpr uint32_t KL_MAX_ADDR_LEN = 8;
constexpr uint32_t KL_ETH_HLEN = 14;
constexpr uint32_t KL_ETH_ALEN = 6;

constexpr uint16_t KL_ETH_P_IP = 0x0800;
constexpr uint16_t KL_ETH_P_ARP = 0x0806;

/* Device flags (as the device list reports them). */
constexpr uint32_t KL_IFF_UP = 0x1;
constexpr uint32_t KL_IFF_BROADCAST = 0x2;
constexpr uint32_t KL_IFF_LOOPBACK = 0x8;
constexpr uint32_t KL_IFF_RUNNING = 0x40;
constexpr uint32_t KL_IFF_NOARP = 0x80;
constexpr uint32_t KL_IFF_MULTICAST = 0x1000;

/* The address is in a subnet for which the device has an earlier (primary) address. */
constexpr uint8_t KL_IFA_F_SECONDARY = 0x01;

struct kl_in_device;
struct kl_net_device;
struct kl_sk_buff;

/* One IPv4 address of a device; addresses in wire order. */
struct kl_in_ifaddr {
    kl_in_ifaddr* ifa_next;
    kl_in_device* ifa_dev;
    uint32_t ifa_local;
    uint32_t ifa_address;
    uint32_t ifa_mask;
    uint32_t ifa_broadcast;
    uint8_t ifa_prefixlen;
    uint8_t ifa_flags;
    char ifa_label[KL_IFNAMSIZ];
};

/* A device's IPv4 data: its addresses in the device's order. */
struct kl_in_device {
    kl_net_device* dev;
    kl_in_ifaddr* ifa_list;
};

struct kl_net_device {
    char name[KL_IFNAMSIZ];
    kl_net_device* next;
    int32_t ifindex;
    uint32_t flags;
    uint32_t mtu;
    uint16_t type;
    uint16_t hard_header_len;
    uint8_t addr_len;
    uint8_t dev_addr[KL_MAX_ADDR_LEN];
    uint8_t broadcast[KL_MAX_ADDR_LEN];
    kl_in_device* ip_ptr; /* null: no IPv4 on this device */
    /* Builds the link header in front of skb->data; see kl_eth_header. */
    int (*hard_header)(kl_sk_buff* skb, kl_net_device* dev, uint16_t usType, const uint8_t* daddr,
                       const uint8_t* saddr, uint32_t ulLen);
};

/*
 * The device list and every device's address list. Walk them under
 * kl_dev_base_lock taken for reading; the layer changes them under it taken
 * for writing. A device that leaves the list stays in memory (with flags 0
 * and no IPv4 data) for the rest of the run, so a pointer kept in a socket
 * buffer never dangles.
 */
extern kl_rwlock_t kl_dev_base_lock;
kl_net_device* kl_dev_base();
/* The device of that name in the list, or null; the caller holds kl_dev_base_lock for reading. */
kl_net_device* kl_dev_get_by_name(const char* pszName);

/*
 * Ethernet link header: pushes 14 bytes in front of skb->data and writes the
 * destination (daddr; left zero when null), the source (saddr, or the
 * device's own address when null) and the type (host order). Returns 14, or
 * -14 when no destination was given (the transmission resolves it).
 */
int kl_eth_header(kl_sk_buff* skb, kl_net_device* dev, uint16_t usType, const uint8_t* daddr, const uint8_t* saddr,
                  uint32_t ulLen);

/* --------------------------------------------------------- socket buffers */

constexpr uint8_t KL_CHECKSUM_NONE = 0;
constexpr uint8_t KL_CHECKSUM_HW = 1;
constexpr uint8_t KL_CHECKSUM_UNNECESSARY = 2;

constexpr uint8_t KL_PACKET_HOST = 0;
constexpr uint8_t KL_PACKET_BROADCAST = 1;
constexpr uint8_t KL_PACKET_MULTICAST = 2;
constexpr uint8_t KL_PACKET_OTHERHOST = 3;

struct kl_dst_entry;

/*
 * A packet buffer: head .. end is the memory, data .. tail the packet.
 * next links a chain that the owner keeps (not a queue of the layer's).
 * users counts the holders; kl_kfree_skb drops one and frees at zero.
 */
struct kl_sk_buff {
    kl_sk_buff* next;
    kl_sk_buff* prev;
    kl_net_device* dev;
    uint8_t* h_raw;   /* transport header */
    uint8_t* nh_raw;  /* network header */
    uint8_t* mac_raw; /* link header */
    kl_dst_entry* dst;
    uint32_t len;
    uint32_t truesize;
    uint16_t protocol; /* wire order */
    uint8_t ip_summed;
    uint8_t pkt_type;
    std::atomic<int32_t> users;
    uint8_t* head;
    uint8_t* data;
    uint8_t* tail;
    uint8_t* end;
    /*
     * A payload shared with another buffer (kl_skb_clone_payload): frag_len
     * bytes at frag follow the linear part and are counted in len. The
     * buffer holds one user of frag_owner, whose memory they are; null and 0
     * for a linear buffer.
     */
    kl_sk_buff* frag_owner;
    const uint8_t* frag;
    uint32_t frag_len;
};

/* A buffer of ulSize bytes with all of it as tailroom; null when memory is short. */
kl_sk_buff* kl_alloc_skb(uint32_t ulSize, uint32_t uiGfp);
/* Drops one user; the last drop frees the buffer and its route reference. Accepts null. */
void kl_kfree_skb(kl_sk_buff* skb);
/* Adds a user and returns the buffer. */
kl_sk_buff* kl_skb_get(kl_sk_buff* skb);
/*
 * A private copy of the whole buffer (headroom included), linear: a shared
 * payload is gathered behind the linear part. Null when memory is short.
 */
kl_sk_buff* kl_skb_copy(const kl_sk_buff* skb, uint32_t uiGfp);
/*
 * A clone of a linear buffer that shares its payload, as a socket-buffer
 * clone does: the first ulHeadLen bytes of its data (the headers) are copied
 * into the clone's own linear part, with the same headroom, and the rest is
 * the original's memory, held by one user of it. The clone's headers may be
 * rewritten without touching the original; its payload is read-only. Null
 * when memory is short or ulHeadLen lies past the data.
 */
kl_sk_buff* kl_skb_clone_payload(kl_sk_buff* skb, uint32_t ulHeadLen, uint32_t uiGfp);
/* Whether part of the buffer's data is a shared payload (not in data .. tail). */
inline bool kl_skb_is_nonlinear(const kl_sk_buff* skb) { return skb->frag_len != 0; }
void kl_skb_reserve(kl_sk_buff* skb, uint32_t ulLen);
/* Extends the data at the tail and returns the old tail. Panics past the end. */
uint8_t* kl_skb_put(kl_sk_buff* skb, uint32_t ulLen);
/* Extends the data at the front and returns the new data start. Panics past the head. */
uint8_t* kl_skb_push(kl_sk_buff* skb, uint32_t ulLen);
/* Removes bytes from the front; returns the new data start, or null when len is shorter. */
uint8_t* kl_skb_pull(kl_sk_buff* skb, uint32_t ulLen);
/* Cuts the data to ulLen bytes (nothing when it is shorter). */
void kl_skb_trim(kl_sk_buff* skb, uint32_t ulLen);
uint32_t kl_skb_headroom(const kl_sk_buff* skb);
uint32_t kl_skb_tailroom(const kl_sk_buff* skb);
/* Buffers alive now (the host and the tests check for leaks). */
int64_t kl_skb_live_count();

/* ---------------------------------------------------- packet-type handlers */

/*
 * A handler of received packets of one type (wire order), on one device or,
 * with dev null, on all. kl_dev_add_pack puts it at the head of its type's
 * chain; next links the chain and is the handler's own field, so a handler
 * that clears it stops delivery to the records behind it.
 */
struct kl_packet_type {
    uint16_t type;
    kl_net_device* dev;
    int (*func)(kl_sk_buff* skb, kl_net_device* dev, kl_packet_type* pt);
    void* data;
    kl_packet_type* next;
};
void kl_dev_add_pack(kl_packet_type* pt);
void kl_dev_remove_pack(kl_packet_type* pt);
/*
 * The chains' writer lock, for a handler that edits its own links after
 * kl_dev_add_pack: receivers walk the chains under it for reading, so an edit
 * made under it is never seen half done. Not held around kl_dev_add_pack or
 * kl_dev_remove_pack, which take it themselves.
 */
void kl_netproto_write_lock(kl_irqflags_t* pflags);
void kl_netproto_write_unlock(kl_irqflags_t flags);
/* The head of the chain for a type (wire order), or null; for checks. */
kl_packet_type* kl_ptype_head(uint16_t usType);

/*
 * Delivers a received packet (skb->data at the network header, protocol and
 * dev set) to the handlers of its type, in receive context. Every handler but
 * the last gets a user of its own; with no handler the packet is freed.
 */
int kl_netif_receive_skb(kl_sk_buff* skb);

/* The machine's own IPv4 input, registered at the head of the IPv4 chain when the layer starts. */
extern kl_packet_type kl_ip_packet_type;
int kl_ip_rcv(kl_sk_buff* skb, kl_net_device* dev, kl_packet_type* pt);

/* -------------------------------------------------- routes and transmission */

/* A route's output step; users hold references (refcnt). */
struct kl_dst_entry {
    std::atomic<int32_t> refcnt;
    kl_net_device* dev;
    uint32_t pmtu;
    int (*output)(kl_sk_buff* skb);
};

/* A route: the destination entry first, so one converts to the other. */
struct kl_rtable {
    kl_dst_entry u_dst;
    uint32_t rt_dst;
    uint32_t rt_src;
    uint32_t rt_gateway; /* the next hop on the device */
    uint32_t rt_genid;   /* kl_rt_genid() when the route was looked up */
};

/*
 * Moves on every change of the devices, their addresses or the routes, and
 * never comes back to an earlier value while the process runs: a route kept
 * across packets is still the route while its rt_genid is the current one.
 */
uint32_t kl_rt_genid();

/*
 * Looks up the output route to daddr (wire order); saddr, tos and oif narrow
 * it as in the kernel (0: any). 0 and *prt holding one reference, or
 * -101 (network unreachable) when no route reaches daddr, -105 (no buffer
 * space) when the route's memory could not be had.
 */
int kl_ip_route_output(kl_rtable** prt, uint32_t daddr, uint32_t saddr, uint32_t tos, int32_t oif);
void kl_ip_rt_put(kl_rtable* prt);
kl_dst_entry* kl_dst_clone(kl_dst_entry* pdst);
void kl_dst_release(kl_dst_entry* pdst);

/*
 * The IP output of a route: transmits skb (data at the IPv4 header) on the
 * route's device toward its next hop, resolving the link address there.
 * The packet is not changed. Consumes skb; 0, or negative when it was lost.
 */
int kl_ip_output(kl_sk_buff* skb);

/* Transmits a whole frame (data at the link header) on skb->dev. Consumes skb; 0 or negative. */
int kl_dev_queue_xmit(kl_sk_buff* skb);

/* ARP operations. */
constexpr int KL_ARPOP_REQUEST = 1;
constexpr int KL_ARPOP_REPLY = 2;

/*
 * Sends one ARP packet over Ethernet on dev: operation type, protocol ptype
 * (KL_ETH_P_IP), target and sender protocol addresses (wire order), the
 * link destination (null: the device's broadcast address), the sender
 * hardware address (null: the device's own) and the target hardware
 * address (null: zero).
 */
void kl_arp_send(int type, int ptype, uint32_t dest_ip, kl_net_device* dev, uint32_t src_ip, const uint8_t* dest_hw,
                 const uint8_t* src_hw, const uint8_t* target_hw);

/*
 * Leaves ARP requests for these addresses (wire order) unanswered by the
 * machine, and answers all others again. Never waits; the backend applies
 * the set in the background.
 */
void kl_arp_quiet_set(const uint32_t* paulAddrs, uint32_t ulCount);

/* ----------------------------------------------------- character devices */

struct kl_inode;
struct kl_file;

struct kl_file_operations {
    int (*ioctl)(kl_inode* pinode, kl_file* pfile, unsigned int uiCmd, unsigned long ulArg);
};

/* Registers a character device; major 0 asks for a free one. The major, or -16 (busy) / -22. */
int kl_register_chrdev(unsigned int uiMajor, const char* pszName, const kl_file_operations* pfops);
/* 0, or -22 when no device of that major and name is registered. */
int kl_unregister_chrdev(unsigned int uiMajor, const char* pszName);

/*
 * Copies between the layer and the caller of the ioctl now running on this
 * thread. The caller's memory is what it sent: a range outside it is a fault.
 * Both return the number of bytes not copied (0 on success).
 */
unsigned long kl_copy_from_user(void* pTo, const void* pFromUser, unsigned long ulLen);
unsigned long kl_copy_to_user(void* pToUser, const void* pFrom, unsigned long ulLen);
