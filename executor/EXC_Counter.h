/*
 * Counters that the packet path changes outside the executor's locks. A
 * kernel runs the receive hook on every processor at once, so these changes
 * are atomic; relaxed order is enough because each counter stands alone.
 * The fields stay plain fixed-width integers (the reports copy them).
 */
#pragma once

#include <atomic>
#include <cstdint>

inline void EXC_CountAtomic(uint32_t* pul) { std::atomic_ref<uint32_t>(*pul).fetch_add(1, std::memory_order_relaxed); }

/* Counts up to ulMax and stays there. */
inline void EXC_CountAtomicUpTo(uint32_t* pul, uint32_t ulMax)
{
    std::atomic_ref<uint32_t> ref(*pul);
    uint32_t ul = ref.load(std::memory_order_relaxed);
    while (ul < ulMax && !ref.compare_exchange_weak(ul, ul + 1, std::memory_order_relaxed)) {
    }
}

inline uint32_t EXC_ReadAtomic(uint32_t* pul) { return std::atomic_ref<uint32_t>(*pul).load(std::memory_order_relaxed); }

/* The next value of a 16-bit sequence (an IP identification): unique among concurrent callers until it wraps. */
inline uint16_t EXC_NextAtomic16(uint16_t* pus)
{
    return static_cast<uint16_t>(std::atomic_ref<uint16_t>(*pus).fetch_add(1, std::memory_order_relaxed) + 1);
}
