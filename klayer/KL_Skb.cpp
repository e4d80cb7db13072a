/*
 * Socket buffers.
 *
 * One allocation holds the buffer header and its memory. A buffer's users
 * count is the number of holders; the last kl_kfree_skb releases the route
 * reference it carries and the memory. Positions past the memory are a bug
 * of the caller, answered like the kernel does, with a panic.
 */
#include <cstring>
#include <new>

#include "KL_Internal.h"

namespace {

// Count of socket buffers allocated and not yet released. kl_skb_live_count reports it, so a value
// above zero after every holder has finished shows that a buffer was never freed.
std::atomic<int64_t> g_llLiveSkbs{0};

}  // namespace

kl_sk_buff* kl_alloc_skb(uint32_t ulSize, uint32_t uiGfp)
{
    // The header and the data share one block, with the data area starting right after the header.
    // One kl_kfree of the header pointer therefore frees both. For ulSize 100 the block is
    // sizeof(kl_sk_buff) + 100 bytes, and truesize records that total.
    void* pmem = kl_kmalloc(sizeof(kl_sk_buff) + ulSize, uiGfp);
    if (pmem == nullptr) return nullptr;
    auto* skb = new (pmem) kl_sk_buff{};
    skb->head = static_cast<uint8_t*>(pmem) + sizeof(kl_sk_buff);
    // A new buffer is empty: data and tail sit at head, so all ulSize bytes are tailroom until
    // kl_skb_reserve or kl_skb_put moves them.
    skb->data = skb->head;
    skb->tail = skb->head;
    skb->end = skb->head + ulSize;
    skb->truesize = static_cast<uint32_t>(sizeof(kl_sk_buff) + ulSize);
    // The caller that allocates is the first holder. Each kl_skb_get adds one holder and each
    // kl_kfree_skb drops one.
    skb->users.store(1);
    g_llLiveSkbs++;
    return skb;
}

void kl_kfree_skb(kl_sk_buff* skb)
{
    if (skb == nullptr) return;
    // fetch_sub returns the count before the decrement. A result of 2 means another holder
    // remains, so this call only drops its own reference. A result of 1 means this was the last
    // holder and the buffer is released below.
    int32_t iBefore = skb->users.fetch_sub(1);
    if (iBefore > 1) return;
    if (iBefore < 1) kl_panic("socket buffer freed more often than held");
    if (skb->dst != nullptr) kl_dst_release(skb->dst);
    // A payload clone holds a reference on the buffer whose bytes it points into, so freeing the
    // clone may free that buffer in turn. A null frag_owner returns at the check at the top.
    kl_kfree_skb(skb->frag_owner);
    g_llLiveSkbs--;
    // The header was built with placement new, so it is destroyed in place before the single block
    // is freed.
    skb->~kl_sk_buff();
    kl_kfree(skb);
}

kl_sk_buff* kl_skb_get(kl_sk_buff* skb)
{
    // Nothing checks the count here, so the caller must already hold a reference.
    skb->users.fetch_add(1);
    return skb;
}

kl_sk_buff* kl_skb_copy(const kl_sk_buff* skb, uint32_t uiGfp)
{
    // The whole memory is copied, headroom and tailroom included, so every offset from head
    // carries over unchanged.
    uint32_t ulSize = static_cast<uint32_t>(skb->end - skb->head);
    kl_sk_buff* pcopy = kl_alloc_skb(ulSize + skb->frag_len, uiGfp);
    if (pcopy == nullptr) return nullptr;
    std::memcpy(pcopy->head, skb->head, ulSize);
    /* The shared payload follows the linear part, which then ends at the copy's tail. */
    if (skb->frag_len != 0) std::memcpy(pcopy->head + (skb->tail - skb->head), skb->frag, skb->frag_len);
    // Each pointer keeps its offset from head. A pointer 14 bytes past the source's head lands 14
    // bytes past the copy's head, and null stays null.
    auto rebase = [&](uint8_t* p) { return p == nullptr ? nullptr : pcopy->head + (p - skb->head); };
    pcopy->data = rebase(skb->data);
    // The copy is linear, with its tail placed past the appended shared bytes. A linear part
    // ending at offset 60 with frag_len 40 gives a tail at offset 100. The copy takes no
    // frag_owner.
    pcopy->tail = rebase(skb->tail) + skb->frag_len;
    pcopy->h_raw = rebase(skb->h_raw);
    pcopy->nh_raw = rebase(skb->nh_raw);
    pcopy->mac_raw = rebase(skb->mac_raw);
    pcopy->len = skb->len;
    pcopy->dev = skb->dev;
    pcopy->protocol = skb->protocol;
    pcopy->ip_summed = skb->ip_summed;
    pcopy->pkt_type = skb->pkt_type;
    // The route is cloned so that each buffer releases its own reference when it is freed.
    pcopy->dst = skb->dst != nullptr ? kl_dst_clone(skb->dst) : nullptr;
    return pcopy;
}

kl_sk_buff* kl_skb_clone_payload(kl_sk_buff* skb, uint32_t ulHeadLen, uint32_t uiGfp)
{
    // Only one level of sharing is allowed, so the source must itself be linear.
    if (kl_skb_is_nonlinear(skb)) kl_panic("payload clone of a buffer that shares one already");
    if (ulHeadLen > skb->len) return nullptr;
    const uint32_t ulHeadroom = kl_skb_headroom(skb);
    kl_sk_buff* pclone = kl_alloc_skb(ulHeadroom + ulHeadLen, uiGfp);
    if (pclone == nullptr) return nullptr;
    // The clone gets the source's headroom, so a caller can push the same headers onto it.
    kl_skb_reserve(pclone, ulHeadroom);
    std::memcpy(kl_skb_put(pclone, ulHeadLen), skb->data, ulHeadLen);
    // The shared bytes stay valid for as long as the clone holds this reference.
    pclone->frag_owner = kl_skb_get(skb);
    pclone->frag = skb->data + ulHeadLen;
    pclone->frag_len = skb->len - ulHeadLen;
    // len counts linear and shared bytes together. A source len of 1500 with ulHeadLen 40 gives 40
    // copied bytes and a frag_len of 1460, with len still 1500.
    pclone->len += pclone->frag_len;
    pclone->dev = skb->dev;
    pclone->protocol = skb->protocol;
    pclone->ip_summed = skb->ip_summed;
    pclone->pkt_type = skb->pkt_type;
    // Both header pointers mark the start of the copied head bytes.
    pclone->nh_raw = pclone->data;
    pclone->h_raw = pclone->data;
    return pclone;
}

void kl_skb_reserve(kl_sk_buff* skb, uint32_t ulLen)
{
    // The check uses tail, not data, so the reserve must still fit in the tailroom.
    if (skb->tail + ulLen > skb->end) kl_panic("reserve past the end of a socket buffer");
    skb->data += ulLen;
    skb->tail += ulLen;
}

uint8_t* kl_skb_put(kl_sk_buff* skb, uint32_t ulLen)
{
    // The old tail is returned so that the caller can fill the ulLen bytes just added.
    uint8_t* pold = skb->tail;
    if (kl_skb_is_nonlinear(skb)) kl_panic("put on a buffer whose payload is shared");
    if (skb->tail + ulLen > skb->end) kl_panic("put past the end of a socket buffer");
    skb->tail += ulLen;
    skb->len += ulLen;
    return pold;
}

uint8_t* kl_skb_push(kl_sk_buff* skb, uint32_t ulLen)
{
    if (skb->data - ulLen < skb->head) kl_panic("push past the head of a socket buffer");
    skb->data -= ulLen;
    skb->len += ulLen;
    return skb->data;
}

uint8_t* kl_skb_pull(kl_sk_buff* skb, uint32_t ulLen)
{
    // A pull that reaches past the linear bytes panics only for a buffer with a shared payload. A
    // linear buffer instead falls through to the length check, which returns nullptr when ulLen
    // exceeds len.
    if (ulLen > static_cast<uint32_t>(skb->tail - skb->data)) {
        if (kl_skb_is_nonlinear(skb)) kl_panic("pull into a shared payload");
    }
    if (ulLen > skb->len) return nullptr;
    skb->data += ulLen;
    skb->len -= ulLen;
    return skb->data;
}

void kl_skb_trim(kl_sk_buff* skb, uint32_t ulLen)
{
    // Trimming only ever shrinks the buffer. An ulLen of len or more leaves it unchanged.
    if (skb->len <= ulLen) return;
    if (kl_skb_is_nonlinear(skb)) kl_panic("trim of a buffer whose payload is shared");
    skb->len = ulLen;
    skb->tail = skb->data + ulLen;
}

uint32_t kl_skb_headroom(const kl_sk_buff* skb) { return static_cast<uint32_t>(skb->data - skb->head); }
uint32_t kl_skb_tailroom(const kl_sk_buff* skb) { return static_cast<uint32_t>(skb->end - skb->tail); }
int64_t kl_skb_live_count() { return g_llLiveSkbs.load(); }
