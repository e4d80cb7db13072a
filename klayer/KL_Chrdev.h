/*
 * The host's side of character devices: running a registered device's ioctl
 * for a caller whose memory is the bytes it sent.
 */
#pragma once

#include <cstdint>

/*
 * Runs the ioctl of the device registered under pszName, one call at a time
 * across all callers. The caller's memory is pucUser[0 .. ulLen): the ioctl
 * argument is its address (0 when ulLen is 0), and copies outside it fault.
 * *pulCopiedBack is the end of the bytes written back from the start of that
 * memory (0: nothing written). Returns the ioctl's result, or -19 when no
 * such device is registered.
 */
int kl_chrdev_ioctl(const char* pszName, unsigned int uiCmd, uint8_t* pucUser, uint32_t ulLen,
                    uint32_t* pulCopiedBack);

/* Whether a device of that name is registered now. */
bool kl_chrdev_registered(const char* pszName);

/*
 * Runs a module's load or unload step while no ioctl runs: a call already in
 * a device waits to end first, and none starts until the step is done, as
 * the kernel's use count of an open device keeps a module in place.
 */
int kl_module_init(int (*pfnInit)());
void kl_module_cleanup(void (*pfnCleanup)());
