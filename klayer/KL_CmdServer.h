/*
 * The command device's server: a Unix SOCK_SEQPACKET socket at a path, mode
 * 0600, whose requests run the ioctl of a registered character device.
 * Protocol: see oxazt_client.h. Requests from all connections run one at a
 * time on the server's own thread (process context), in turns of one
 * request per connection. It keeps 64 connections; a new client takes the
 * place of the one whose last request lies furthest back. The host may
 * answer requests of a number other than 0 itself (KL_HostRequestFn).
 */
#pragma once

#include <cstdint>
#include <string>

/*
 * The host's own requests: called on the server's thread for each request
 * whose number is not 0 (the device's callers send 0), with the record bytes
 * received. True when the host answered it: *piResult and pucRec[0 ..
 * *pulBack) are the reply; false passes the request on to the device.
 */
using KL_HostRequestFn = bool (*)(uint32_t ulRequest, uint8_t* pucRec, uint32_t ulLen, int32_t* piResult,
                                  uint32_t* pulBack);

/*
 * Creates the socket (replacing a stale one, refusing one in use) and starts
 * serving, the host's own requests through pfnHost when given. 0, or -1 and
 * *perr.
 */
int kl_cmdserver_start(const char* pszPath, const char* pszDevName, std::string* perr,
                       KL_HostRequestFn pfnHost = nullptr);
/* Stops serving, closes every connection and removes the socket. */
void kl_cmdserver_stop();
