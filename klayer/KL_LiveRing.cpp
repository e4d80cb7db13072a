/*
 * The receive ring of a packet socket (TPACKET_V2, memory-mapped): the
 * kernel writes each frame into the next free slot as it arrives, in the
 * sender's context, and the receive thread reads the slots in place and
 * gives them back, with no system call per batch and no copy through a
 * receive queue. A frame longer than a slot is queued whole on the socket
 * as well (the slot says so with TP_STATUS_COPY) and read from there, so
 * long frames are not lost.
 */
#include "KL_LiveInternal.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kl_live {

namespace {

/* A device's rings share 16 MiB (4 MiB each for 4 threads, as the receive buffers were), 1 MiB at least. */
constexpr uint32_t kulDeviceRingBytes = 16u * 1024 * 1024;
constexpr uint32_t kulMinRingBytes = 1u * 1024 * 1024;
constexpr uint32_t kulBlockBytes = 1u << 16;
constexpr uint32_t kulSlotHeader = 128; /* the slot's header and address, rounded up */

/* The slot size for a device's MTU: a power of two from 2 KiB up to one block. */
uint32_t prv_SlotBytes(uint32_t ulMtu)
{
    uint32_t ulNeed = kulSlotHeader + KL_ETH_HLEN + std::max<uint32_t>(ulMtu, 1500);
    uint32_t ulSlot = 2048;
    while (ulSlot < ulNeed && ulSlot < kulBlockBytes) ulSlot *= 2;
    return ulSlot;
}

}  // namespace

bool RingOpen(int iFd, uint32_t ulMtu, uint32_t ulRings, RxRing* pring)
{
    const uint32_t ulRingBytes = std::max(kulMinRingBytes, kulDeviceRingBytes / std::max(ulRings, 1u));
    int iVersion = TPACKET_V2;
    if (setsockopt(iFd, SOL_PACKET, PACKET_VERSION, &iVersion, sizeof(iVersion)) != 0) return false;
    tpacket_req req{};
    req.tp_block_size = kulBlockBytes;
    req.tp_block_nr = ulRingBytes / kulBlockBytes;
    req.tp_frame_size = prv_SlotBytes(ulMtu);
    req.tp_frame_nr = req.tp_block_size / req.tp_frame_size * req.tp_block_nr;
    if (setsockopt(iFd, SOL_PACKET, PACKET_RX_RING, &req, sizeof(req)) != 0) return false;
    /* Frames over a slot are also queued whole on the socket. */
    int iOne = 1;
    setsockopt(iFd, SOL_PACKET, PACKET_COPY_THRESH, &iOne, sizeof(iOne));
    size_t ulLen = static_cast<size_t>(req.tp_block_size) * req.tp_block_nr;
    void* pv = mmap(nullptr, ulLen, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, iFd, 0);
    if (pv == MAP_FAILED) {
        /* Frames must not go into a ring nobody reads: remove it, and the socket is read by copy. */
        const int iErr = errno;
        tpacket_req none{};
        setsockopt(iFd, SOL_PACKET, PACKET_RX_RING, &none, sizeof(none));
        errno = iErr;
        return false;
    }
    pring->pucMap = static_cast<uint8_t*>(pv);
    pring->ulMapLen = ulLen;
    pring->ulSlotBytes = req.tp_frame_size;
    pring->ulSlots = req.tp_frame_nr;
    pring->ulNext = 0;
    return true;
}

void RingClose(RxRing* pring)
{
    if (pring->pucMap != nullptr) munmap(pring->pucMap, pring->ulMapLen);
    *pring = RxRing{};
}

tpacket2_hdr* RingSlotReady(RxRing* pring)
{
    auto* ph = reinterpret_cast<tpacket2_hdr*>(pring->pucMap + static_cast<size_t>(pring->ulNext) * pring->ulSlotBytes);
    /* The kernel fills the slot before it sets the status: read the status first. */
    if ((__atomic_load_n(&ph->tp_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) == 0) return nullptr;
    return ph;
}

void RingSlotDone(RxRing* pring, tpacket2_hdr* ph)
{
    __atomic_store_n(&ph->tp_status, static_cast<uint32_t>(TP_STATUS_KERNEL), __ATOMIC_RELEASE);
    pring->ulNext = pring->ulNext + 1 == pring->ulSlots ? 0 : pring->ulNext + 1;
}

}  // namespace kl_live
