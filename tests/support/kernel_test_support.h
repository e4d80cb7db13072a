/*
 * Shared pieces of the kernel module's component tests: the module loaded on
 * the kernel layer's memory backend with a small set of devices, records
 * built byte by byte, and calls through the command device.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "EXC_Linux.h"
#include "KL_Chrdev.h"
#include "KL_Internal.h"
#include "KL_Mem.h"
#include "command_offsets.h"
#include "kernel_devices.h"

namespace kt {

inline void PutLe32(std::vector<uint8_t>& b, size_t off, int32_t v)
{
    for (int i = 0; i < 4; i++) b[off + i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}

inline int32_t GetLe32(const std::vector<uint8_t>& b, size_t off)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(b[off + i]) << (8 * i);
    return static_cast<int32_t>(v);
}

/* A record of size bytes whose header holds cmd, rc, err and length, as far as it reaches. */
inline std::vector<uint8_t> Record(size_t size, int32_t iCmd, int32_t iLength, int32_t iRC = 0, int32_t iErrno = 0)
{
    std::vector<uint8_t> b(size, 0);
    if (size >= HeaderOff::kCmd + 4) PutLe32(b, HeaderOff::kCmd, iCmd);
    if (size >= HeaderOff::kRc + 4) PutLe32(b, HeaderOff::kRc, iRC);
    if (size >= HeaderOff::kErrno + 4) PutLe32(b, HeaderOff::kErrno, iErrno);
    if (size >= HeaderOff::kLength + 4) PutLe32(b, HeaderOff::kLength, iLength);
    return b;
}

/* A whole record of command 54, the interface list. */
inline std::vector<uint8_t> InterfaceListRecord(int32_t iRC = 0, int32_t iErrno = 0)
{
    return Record(InterfaceListOff::kSize, 54, InterfaceListOff::kSize, iRC, iErrno);
}

struct CallResult {
    int iResult;
    uint32_t ulBack; /* bytes written back from the record's start */
};

/* One ioctl of the device, the caller's memory being exactly the bytes of user. */
inline CallResult Ioctl(std::vector<uint8_t>& user)
{
    CallResult r{};
    r.iResult = kl_chrdev_ioctl("oxazt", 0, user.empty() ? nullptr : user.data(), static_cast<uint32_t>(user.size()),
                                &r.ulBack);
    return r;
}

/* A socket buffer holding the bytes, its data at an odd address (headers need no alignment). */
inline kl_sk_buff* MakeSkb(const std::vector<uint8_t>& bytes)
{
    kl_sk_buff* skb = kl_alloc_skb(static_cast<uint32_t>(bytes.size()) + 64, KL_GFP_ATOMIC);
    kl_skb_reserve(skb, 33);
    std::memcpy(kl_skb_put(skb, static_cast<uint32_t>(bytes.size())), bytes.data(), bytes.size());
    return skb;
}

/* The module loaded on the memory backend with the standard devices; unloaded after the test. */
class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kl_debug_violations_clear();
        kl_mem_start();
        AddStandardDevices();
        ASSERT_EQ(kl_module_init(init_module), 0);
        m_bLoaded = true;
    }
    void TearDown() override
    {
        Unload();
        kl_mem_stop();
        for (const std::string& s : kl_debug_violation_texts()) ADD_FAILURE() << "layer rule broken: " << s;
    }
    void Unload()
    {
        if (m_bLoaded) kl_module_cleanup(cleanup_module);
        m_bLoaded = false;
    }
    bool m_bLoaded = false;
};

}  // namespace kt
