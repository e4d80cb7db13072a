/*
 * The kernel module's view of the devices: the interface list of command 54
 * (read back byte by byte from its offsets), the output device of a target
 * and a device's own address.
 */
#include <arpa/inet.h>

#include "EXC_Commands.h"
#include "kernel_test_support.h"

namespace {

using kt::GetLe32;

struct Entry {
    uint32_t ip, netmask, netnumber, broadcast;
    std::vector<uint8_t> mac;
    std::string name;
};

/* Command 54 through the device; the entries read from the record's offsets. */
std::vector<Entry> ListInterfaces(uint32_t* pulCount = nullptr)
{
    // InterfaceListRecord supplies the user buffer for command 54, and Ioctl fills that same
    // buffer in place, so every field below is read back from it by offset.
    std::vector<uint8_t> user = kt::InterfaceListRecord();
    EXPECT_EQ(kt::Ioctl(user).iResult, 0);
    // The count is passed back to the caller exactly as the record states it, even above
    // kMaxItems, so a test can check the stated count apart from the entries actually decoded.
    auto count = static_cast<uint32_t>(GetLe32(user, InterfaceListOff::kCount));
    if (pulCount != nullptr) *pulCount = count;
    std::vector<Entry> out;
    // The bound is whichever is smaller, the count or kMaxItems, so a count larger than the record
    // can hold never reads past the items area.
    for (uint32_t k = 0; k < count && k < InterfaceListOff::kMaxItems; k++) {
        // Entry k begins at kItems plus k times kItemSize, so for k = 2 the entry starts two item
        // widths past kItems.
        size_t at = InterfaceListOff::kItems + InterfaceListOff::kItemSize * k;
        Entry e;
        e.ip = static_cast<uint32_t>(GetLe32(user, at + InterfaceEntryOff::kIp));
        e.netmask = static_cast<uint32_t>(GetLe32(user, at + InterfaceEntryOff::kNetmask));
        e.netnumber = static_cast<uint32_t>(GetLe32(user, at + InterfaceEntryOff::kNetnumber));
        e.broadcast = static_cast<uint32_t>(GetLe32(user, at + InterfaceEntryOff::kBroadcast));
        // The MAC is every byte from kMac up to kName, so its length comes from the layout; the
        // first test compares it against six bytes.
        e.mac.assign(user.begin() + static_cast<long>(at + InterfaceEntryOff::kMac),
                     user.begin() + static_cast<long>(at + InterfaceEntryOff::kName));
        // The last byte of the name field must be zero before the name is read as a C string
        // below, so that the string ends inside the field.
        EXPECT_EQ(user[at + InterfaceEntryOff::kName + InterfaceEntryOff::kNameWidth - 1], 0)
            << "name is zero-terminated";
        e.name = reinterpret_cast<const char*>(&user[at + InterfaceEntryOff::kName]);
        out.push_back(e);
    }
    return out;
}

using KernelDevices = kt::ModuleTest;

// Four entries are expected in device order, and the alias eth0:1 has an entry of its own that
// repeats eth0's MAC. Each network number is ip AND netmask and each broadcast is that network OR
// the inverted mask: 0xC0000202 AND 0xFFFFFF00 gives 0xC0000200, and OR 0xFF gives 0xC00002FF.
TEST_F(KernelDevices, InterfaceListHoldsEveryAddressInDeviceOrder)
{
    std::vector<Entry> list = ListInterfaces();
    ASSERT_EQ(list.size(), 4u);
    struct Want {
        const char* name;
        uint32_t ip, netmask, netnumber, broadcast;
        const uint8_t* mac;
    };
    const Want want[] = {
        {"lo", 0x7F000001, 0xFF000000, 0x7F000000, 0x7FFFFFFF, kt::kMacLo},
        {"eth0", 0xC0000202, 0xFFFFFF00, 0xC0000200, 0xC00002FF, kt::kMacEth0},
        {"eth0:1", 0xC0000264, 0xFFFFFF00, 0xC0000200, 0xC00002FF, kt::kMacEth0},
        {"eth1", 0xC6336402, 0xFFFFFF00, 0xC6336400, 0xC63364FF, kt::kMacEth1},
    };
    for (size_t i = 0; i < 4; i++) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(list[i].name, want[i].name);
        EXPECT_EQ(list[i].ip, want[i].ip);
        EXPECT_EQ(list[i].netmask, want[i].netmask);
        EXPECT_EQ(list[i].netnumber, want[i].netnumber);
        EXPECT_EQ(list[i].broadcast, want[i].broadcast);
        EXPECT_EQ(list[i].mac, std::vector<uint8_t>(want[i].mac, want[i].mac + 6));
    }
}

// dummy0 is added with flags 0 and given an address, and sit0 is added with false as its last
// argument. The list must still hold only the four entries of the fixture.
TEST_F(KernelDevices, InterfaceListSkipsDevicesWithoutFlagsOrIpv4)
{
    const uint8_t mac[6] = {2, 0, 0, 0, 9, 9};
    kl_mem_add_device("dummy0", mac, 0);
    kl_mem_add_address("dummy0", "203.0.113.1", 24);
    kl_mem_add_device("sit0", mac, KL_IFF_UP, false);
    std::vector<Entry> list = ListInterfaces();
    ASSERT_EQ(list.size(), 4u);
    for (const Entry& e : list) EXPECT_NE(e.name, "dummy0");
}

// eth2 gets a labelled first address and then 118 more, .2 to .119. The stated count stops at
// kMaxItems, and the long label is cut to "eth2:1234".
TEST_F(KernelDevices, InterfaceListKeepsTheFirstHundredAddressesAndCutsLongLabels)
{
    const uint8_t mac[6] = {2, 0, 0, 0, 3, 3};
    kl_mem_add_device("eth2", mac);
    kl_mem_add_address("eth2", "203.0.113.1", 24, "eth2:123456789");
    for (int i = 2; i < 120; i++) kl_mem_add_address("eth2", ("203.0.113." + std::to_string(i)).c_str(), 24);
    uint32_t count = 0;
    std::vector<Entry> list = ListInterfaces(&count);
    EXPECT_EQ(count, InterfaceListOff::kMaxItems);
    ASSERT_GE(list.size(), 5u);
    EXPECT_EQ(list[4].name, "eth2:1234");
    // Index 4 holds eth2's .1 address because the four entries of the fixture come first, so index
    // 99 holds the address ending in .96.
    EXPECT_EQ(list[99].ip, 0xCB007100u + 96);
}

// down0 has flags 0, and eth3's only address is added with 1 as its last argument. A null
// expectDev means the lookup must return null, and that includes both loopback targets.
TEST_F(KernelDevices, OutputDeviceForTarget)
{
    const uint8_t mac[6] = {2, 0, 0, 0, 4, 4};
    kl_mem_add_device("down0", mac, 0);
    kl_mem_add_address("down0", "203.0.113.2", 24);
    /* A device whose only address is secondary: it is never tested. */
    kl_mem_add_device("eth3", mac);
    kl_mem_add_address("eth3", "172.16.0.1", 16, nullptr, 1);
    struct Case {
        const char* name;
        const char* target;
        const char* expectDev; /* null: none */
    };
    const Case cases[] = {
        {"host on eth0's network", "192.0.2.50", "eth0"},
        {"the alias's own address", "192.0.2.100", "eth0"},
        {"host on eth1's network", "198.51.100.9", "eth1"},
        {"network on no device", "10.1.2.3", nullptr},
        {"loopback address", "127.0.0.1", nullptr},
        {"loopback network", "127.0.0.5", nullptr},
        {"network of a device without flags", "203.0.113.9", nullptr},
        {"network of a secondary address only", "172.16.5.5", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // kl_mem_addr turns dotted text into the wire-order value that the lookup takes.
        kl_net_device* pdev = EXC_getDeviceForTarget(kl_mem_addr(c.target));
        if (c.expectDev == nullptr)
            EXPECT_EQ(pdev, nullptr);
        else
            EXPECT_STREQ(pdev != nullptr ? pdev->name : "(none)", c.expectDev);
    }
}

// sec0 gets one address with 1 and one with 0 as the last argument, bare0 gets no address, and
// noip0 is added with false. The test expects 0 for all three, and the configured address of eth0
// and eth1.
TEST_F(KernelDevices, AddressForDevice)
{
    const uint8_t mac[6] = {2, 0, 0, 0, 5, 5};
    kl_mem_add_device("sec0", mac);
    kl_mem_add_address("sec0", "203.0.113.7", 24, nullptr, 1);
    kl_mem_add_address("sec0", "203.0.113.8", 24, nullptr, 0);
    kl_mem_add_device("bare0", mac);
    kl_mem_add_device("noip0", mac, KL_IFF_UP, false);
    struct Case {
        const char* dev;
        uint32_t expect; /* wire order */
    };
    const Case cases[] = {
        {"eth0", kl_mem_addr("192.0.2.2")},
        {"eth1", kl_mem_addr("198.51.100.2")},
        {"sec0", 0},
        {"bare0", 0},
        {"noip0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dev);
        // The device list is searched under the read lock of kl_dev_base_lock; the pointer is used
        // after the unlock.
        kl_read_lock(&kl_dev_base_lock);
        kl_net_device* pdev = kl_dev_get_by_name(c.dev);
        kl_read_unlock(&kl_dev_base_lock);
        ASSERT_NE(pdev, nullptr);
        EXPECT_EQ(EXC_getAddressForDevice(pdev), c.expect);
    }
}

// Removing eth1 drops its entry, and the new alias eth0:2 takes index 3 after eth0:1, so the list
// stays at four. Targets on eth1's old network then map to no device.
TEST_F(KernelDevices, ListFollowsAddressChanges)
{
    kl_mem_remove_device("eth1");
    kl_mem_add_address("eth0", "192.0.2.101", 24, "eth0:2");
    std::vector<Entry> list = ListInterfaces();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[3].name, "eth0:2");
    EXPECT_EQ(EXC_getDeviceForTarget(kl_mem_addr("198.51.100.9")), nullptr);
}

}  // namespace
