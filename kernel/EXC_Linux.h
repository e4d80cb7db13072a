/*
 * The executor module's binding to the kernel: load and unload, the command
 * device oxazt and its ioctl, the half-second timer, the time source, the
 * interface list (command 54) and the lookups of an output device and of a
 * device's own address.
 *
 * The module's globals: the five static core objects (reached through the
 * core's five global pointers, set at load), the one command buffer
 * ucbInKernel, the device's major, the hook's packet-type record and the
 * kernel's own IPv4 handler record that the hook displaced, and the timer.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "EXC_InterfaceList.h"
#include "KL_Kernel.h"

/* The receive hook's record and the kernel's IPv4 handler record behind it (the hook hands packets to it). */
extern kl_packet_type ztip_packet_type;
extern kl_packet_type* psysip_packet_type;
extern kl_timer_list zt_linux_timer;
extern int iOxaztMajor;

extern "C" {
/* Loads the module: 0, or the negative result of the device registration or of EXC_EInit. */
int init_module();
/* Unloads it. */
void cleanup_module();
}

/* The device's ioctl: ulArg is the caller's address of a UCB. The command's result or a negative failure. */
int oxazt_ioctl(kl_inode* pinode, kl_file* pfile, unsigned int uiCmd, unsigned long ulArg);
/* The half-second timer: the executor's housekeeping, then re-arms. */
void linux_slow_timeout(unsigned long ulData);
/* Whole seconds of the time of day. */
uint32_t getZtTime();
/* Fills the list from the devices' IPv4 addresses in list order. */
void getInterfaceList(InterfaceList* pil);
/* The device whose attached network holds ulAddress (wire order), or null. */
kl_net_device* EXC_getDeviceForTarget(uint32_t ulAddress);
/* The device's first IPv4 address (wire order); 0 when it has none or the first is secondary. */
uint32_t EXC_getAddressForDevice(kl_net_device* pdev);
