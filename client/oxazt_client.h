/*
 * The command device's client: the ioctl of this platform.
 *
 * The device is a Unix SOCK_SEQPACKET socket at /dev/oxazt, or at the path
 * that the environment variable OXAZT_DEVICE names. One request is one
 * message: the request number (4 bytes, little-endian) and then the caller's
 * whole record buffer; the reply is one message: the result (4 bytes,
 * little-endian, signed) and then the bytes copied back into the record from
 * its start.
 */
#pragma once

#include <cstddef>

extern "C" {

/* The device path: OXAZT_DEVICE when set and not empty, else "/dev/oxazt". */
const char* oxazt_client_device_path();

/* Connects to the device (pszPath null: oxazt_client_device_path()). A descriptor, or -1 with errno set. */
int oxazt_client_open(const char* pszPath);

/*
 * Sends one request on an open device: ulRequest, then ulLen bytes of pArg
 * (pArg null or ulLen 0: a null argument). Copies what the device writes
 * back into pArg. Returns the device's result when it is not negative;
 * else -1 with errno set to its magnitude, as ioctl does. A failure of the
 * connection itself is -1 with the socket's errno (EPIPE, ECONNRESET, ...).
 */
int oxazt_client_ioctl(int fd, unsigned long ulRequest, void* pArg, size_t ulLen);

/* Opens the device, sends one request, closes it. */
int oxazt_client_call(const char* pszPath, unsigned long ulRequest, void* pArg, size_t ulLen);

void oxazt_client_close(int fd);
}
