/*
 * The executor module's binding to the kernel: see EXC_Linux.h.
 *
 * Three contexts meet here: the ioctl runs in the caller's process context,
 * the hook in the receive context and the timer handler in the timer
 * context. The executor's own locks order everything they share; this file
 * adds none. ucbInKernel is one buffer: the device runs its calls one at a
 * time (the kernel layer serialises a device's ioctls). The device and
 * address lists are walked under kl_dev_base_lock taken for reading.
 */
#include "EXC_Linux.h"

#include <cstring>

#include "EXC_Commands.h"
#include "EXC_ConnectionTable.h"
#include "EXC_Executor.h"
#include "EXC_ReceiveHook.h"
#include "EXC_Log.h"
#include "EXC_ReturnAddressTable.h"
#include "EXC_Send.h"
#include "EXC_Types.h"
#include "EXC_CommandRecord.h"

namespace {

constexpr const char* OXAZT_DEVICE_NAME = "oxazt";
constexpr uint32_t EXC_TIMER_TICKS = 50; /* half a second at 100 ticks a second */
constexpr int32_t EXC_IOCTL_NO_ARGUMENT = -31;
constexpr int32_t EXC_IOCTL_FAULT = -14;
constexpr int32_t EXC_IOCTL_EMPTY_RECORD = -32;
constexpr int32_t EXC_IOCTL_RECORD_TOO_LONG = -22;

Executor eTheZTExecutor;
ConnectionTable ctTheZTConnectionTable;
ReturnAddressTable ratTheZTReturnAddressTable;
ExecutorLog logTheZTLog;
DebugCounters dbgTheZTDebug;

UCB ucbInKernel;

const kl_file_operations oxazt_fops = {oxazt_ioctl};

bool prv_IsSecondary(const kl_in_ifaddr* pifa) { return (pifa->ifa_flags & KL_IFA_F_SECONDARY) != 0; }

/* Fills one entry of the list from an address of a device. */
void prv_FillEntry(InterfaceListEntry* pentry, const kl_net_device* pdev, const kl_in_ifaddr* pifa)
{
    /* A label longer than the field keeps its first nine characters and the terminator. */
    std::memcpy(pentry->name, pifa->ifa_label, strnlen(pifa->ifa_label, EXC_IFLIST_NAME_SIZE - 1));
    pentry->ip = EXC_Ntohl(pifa->ifa_local);
    pentry->netmask = EXC_Ntohl(pifa->ifa_mask);
    pentry->netnumber = EXC_Ntohl(pifa->ifa_local & pifa->ifa_mask);
    pentry->broadcast = EXC_Ntohl(pifa->ifa_broadcast);
    std::memcpy(pentry->mac, pdev->dev_addr, sizeof(pentry->mac));
    EXC_TRACEM(9, EXC_LOGMASK_IOCTL, "gil: dev->name=%s\n", pdev->name);
    EXC_TRACEM(9, EXC_LOGMASK_IOCTL, "gil: -->ip=0x%X\n", pentry->ip);
    EXC_TRACEM(9, EXC_LOGMASK_IOCTL, "gil: -->mask=0x%X\n", pentry->netmask);
    EXC_TRACEM(9, EXC_LOGMASK_IOCTL, "gil: -->net=0x%X\n", pentry->netnumber);
    EXC_TRACEM(9, EXC_LOGMASK_IOCTL, "gil: -->bcst=0x%X\n", pentry->broadcast);
}

/* Whether the device's primary addresses reach ulAddress; 127.0.0.1 ends the device's walk. */
bool prv_DeviceReaches(const kl_net_device* pdev, uint32_t ulAddress)
{
    for (const kl_in_ifaddr* pifa = pdev->ip_ptr->ifa_list; pifa != nullptr && !prv_IsSecondary(pifa);
         pifa = pifa->ifa_next) {
        EXC_TRACEM(9, EXC_LOGMASK_PACKET, "EXC_gdft: --> address = 0x%2X\n", pifa->ifa_local);
        if (pifa->ifa_local == EXC_LOOPBACK_WIRE) return false;
        if ((pifa->ifa_local & pifa->ifa_mask) == (ulAddress & pifa->ifa_mask)) {
            EXC_TRACEM(9, EXC_LOGMASK_PACKET, "EXC_gdft: ----> found device\n");
            return true;
        }
    }
    return false;
}

}  // namespace

kl_packet_type ztip_packet_type = {0, nullptr, EXC_ip_input, nullptr, nullptr};
kl_packet_type* psysip_packet_type = nullptr;
kl_timer_list zt_linux_timer = {nullptr, nullptr, 0, 0, linux_slow_timeout};
int iOxaztMajor = 0;

/* ------------------------------------------------------- load and unload */

extern "C" int init_module()
{
    int iMajor = kl_register_chrdev(0, OXAZT_DEVICE_NAME, &oxazt_fops);
    if (iMajor < 0) return iMajor;
    iOxaztMajor = iMajor;

    /* A load starts from zeroed objects, also when the same image is loaded again. */
    std::memset(&eTheZTExecutor, 0, sizeof(eTheZTExecutor));
    std::memset(&ctTheZTConnectionTable, 0, sizeof(ctTheZTConnectionTable));
    std::memset(&ratTheZTReturnAddressTable, 0, sizeof(ratTheZTReturnAddressTable));
    std::memset(&logTheZTLog, 0, sizeof(logTheZTLog));
    std::memset(&dbgTheZTDebug, 0, sizeof(dbgTheZTDebug));
    peTheZTExecutor = &eTheZTExecutor;
    pctTheZTConnectionTable = &ctTheZTConnectionTable;
    pratTheZTReturnAddressTable = &ratTheZTReturnAddressTable;
    plogTheZTLog = &logTheZTLog;
    pdbgTheZTDebug = &dbgTheZTDebug;

    int32_t iRC = EXC_EInit(peTheZTExecutor);
    if (iRC != 0) {
        kl_unregister_chrdev(static_cast<unsigned int>(iOxaztMajor), OXAZT_DEVICE_NAME);
        return iRC;
    }

    kl_init_timer(&zt_linux_timer);
    zt_linux_timer.function = linux_slow_timeout;
    zt_linux_timer.data = 0;
    zt_linux_timer.expires = kl_jiffies + EXC_TIMER_TICKS;
    kl_add_timer(&zt_linux_timer);

    /* The hook goes to the head of the IPv4 chain; cutting its link makes it the only receiver. */
    ztip_packet_type.type = EXC_Htons(KL_ETH_P_IP);
    kl_dev_add_pack(&ztip_packet_type);
    /* Under the chains' lock: a packet arriving now is walked either before the cut or after it. */
    kl_irqflags_t flags;
    kl_netproto_write_lock(&flags);
    psysip_packet_type = ztip_packet_type.next;
    ztip_packet_type.next = nullptr;
    kl_netproto_write_unlock(flags);
    return 0;
}

extern "C" void cleanup_module()
{
    kl_irqflags_t flags;
    kl_netproto_write_lock(&flags);
    ztip_packet_type.next = psysip_packet_type;
    kl_netproto_write_unlock(flags);
    kl_dev_remove_pack(&ztip_packet_type);
    /* Waits for a handler running elsewhere, which could otherwise re-arm the timer. */
    kl_del_timer_sync(&zt_linux_timer);
    EXC_EDelete(peTheZTExecutor);
    kl_unregister_chrdev(static_cast<unsigned int>(iOxaztMajor), OXAZT_DEVICE_NAME);
    EXC_SendForgetNextHops();
}

/* ------------------------------------------------------------- the timer */

void linux_slow_timeout(unsigned long /*ulData*/)
{
    EXC_slow_timeout();
    kl_mod_timer(&zt_linux_timer, kl_jiffies + EXC_TIMER_TICKS);
}

uint32_t getZtTime()
{
    kl_timeval tv{};
    kl_do_gettimeofday(&tv);
    return static_cast<uint32_t>(tv.tv_sec);
}

/* ------------------------------------------------------ command transport */

int oxazt_ioctl(kl_inode* /*pinode*/, kl_file* /*pfile*/, unsigned int /*uiCmd*/, unsigned long ulArg)
{
    EXC_TRACEM(9, EXC_LOGMASK_IOCTL, "In oxazt_ioctl\n");
    auto* pucbUser = reinterpret_cast<UCB*>(ulArg);
    if (pucbUser == nullptr) {
        EXC_TRACEM(9, EXC_LOGMASK_IOCTL, "No memory.\n");
        return EXC_IOCTL_NO_ARGUMENT;
    }
    EXC_TRACEM(9, EXC_LOGMASK_IOCTL, "Set up pointers.\n");
    EXC_TRACEM(9, EXC_LOGMASK_IOCTL, "Copy from user.\n");
    if (kl_copy_from_user(&ucbInKernel.h, pucbUser, sizeof(UCBHeader)) != 0) {
        std::memset(&ucbInKernel.h, 0, sizeof(UCBHeader));
        return EXC_IOCTL_FAULT;
    }
    EXC_TRACEM(9, EXC_LOGMASK_IOCTL, "-------------------------------\n");
    EXC_TRACEM(9, EXC_LOGMASK_IOCTL, "zt_ioctl: command = %d\n", ucbInKernel.h.iCmd);

    int32_t iSent = ucbInKernel.h.iLength;
    if (iSent == 0) return EXC_IOCTL_EMPTY_RECORD;
    /* The record must fit the one buffer; a longer or negative length is refused before any copy. */
    if (iSent < 0 || static_cast<uint32_t>(iSent) > UCB_SIZE) return EXC_IOCTL_RECORD_TOO_LONG;
    if (kl_copy_from_user(&ucbInKernel, pucbUser, static_cast<unsigned long>(iSent)) != 0) return EXC_IOCTL_FAULT;

    int32_t iResult;
    if (ucbInKernel.h.iCmd == EXC_COMMAND_GetInterfaceList) {
        getInterfaceList(reinterpret_cast<InterfaceList*>(ucbInKernel.aucPayload));
        iResult = 0;
    } else {
        iResult = EXC_UserInput(&ucbInKernel);
    }

    int32_t iReply = ucbInKernel.h.iLength;
    if (iReply == 0) return iResult;
    /* A reply never grows the caller's record (nor goes negative). */
    if (iReply > iSent || iReply < 0) ucbInKernel.h.iLength = iSent;
    if (kl_copy_to_user(pucbUser, &ucbInKernel, static_cast<unsigned long>(ucbInKernel.h.iLength)) != 0)
        return EXC_IOCTL_FAULT;
    return iResult;
}

/* ------------------------------------------------------ devices, addresses */

void getInterfaceList(InterfaceList* pil)
{
    EXC_TRACEM(9, EXC_LOGMASK_IOCTL, "gil: entering getInterfaceList\n");
    std::memset(pil, 0, sizeof(*pil));
    uint32_t ulCount = 0;
    kl_read_lock(&kl_dev_base_lock);
    for (kl_net_device* pdev = kl_dev_base(); pdev != nullptr; pdev = pdev->next) {
        if (pdev->flags == 0) continue;
        if (pdev->ip_ptr == nullptr) {
            EXC_TRACEM(9, EXC_LOGMASK_IOCTL, "gil: in_dev is NULL for dev=%s\n", pdev->name);
            continue;
        }
        /* Past 100 addresses the list is full: later addresses are left out. */
        for (kl_in_ifaddr* pifa = pdev->ip_ptr->ifa_list; pifa != nullptr && ulCount < EXC_IFLIST_MAX_ENTRIES;
             pifa = pifa->ifa_next)
            prv_FillEntry(&pil->aile[ulCount++], pdev, pifa);
    }
    kl_read_unlock(&kl_dev_base_lock);
    pil->ulCount = ulCount;
    EXC_TRACEM(9, EXC_LOGMASK_IOCTL, "gil: exiting getInterfaceList\n");
}

kl_net_device* EXC_getDeviceForTarget(uint32_t ulAddress)
{
    EXC_TRACEM(9, EXC_LOGMASK_PACKET, "EXC_gdft: inside (ulAddress=0x%X)\n", ulAddress);
    kl_net_device* pfound = nullptr;
    kl_read_lock(&kl_dev_base_lock);
    for (kl_net_device* pdev = kl_dev_base(); pdev != nullptr && pfound == nullptr; pdev = pdev->next) {
        EXC_TRACEM(9, EXC_LOGMASK_PACKET, "EXC_gdft: device: %s, dev->ip_ptr=0x%X\n", pdev->name, pdev->ip_ptr);
        if (pdev->flags == 0 || pdev->ip_ptr == nullptr) continue;
        if (prv_DeviceReaches(pdev, ulAddress)) pfound = pdev;
    }
    kl_read_unlock(&kl_dev_base_lock);
    EXC_TRACEM(9, EXC_LOGMASK_PACKET, "EXC_gdft: exit dev=0x%X\n", pfound);
    return pfound;
}

uint32_t EXC_getAddressForDevice(kl_net_device* pdev)
{
    uint32_t ulAddr = 0;
    kl_read_lock(&kl_dev_base_lock);
    const kl_in_ifaddr* pifa = pdev->ip_ptr != nullptr ? pdev->ip_ptr->ifa_list : nullptr;
    if (pifa != nullptr && !prv_IsSecondary(pifa)) ulAddr = pifa->ifa_local;
    kl_read_unlock(&kl_dev_base_lock);
    return ulAddr;
}
