/*
 * The command device's server: a Unix SOCK_SEQPACKET socket at a path, mode
 * 0600, whose requests run the ioctl of a registered character device.
 * Protocol: see oxazt_client.h. Requests from all connections run one at a
 * time on the server's own thread (process context).
 */
#pragma once

#include <cstdint>
#include <string>

/* Creates the socket (replacing a stale one, refusing one in use) and starts serving. 0, or -1 and *perr. */
int kl_cmdserver_start(const char* pszPath, const char* pszDevName, std::string* perr);
/*
 * How long a connection must have sent nothing before a new client may take
 * its place when all 64 places are taken (default 1,000 ms).
 */
void kl_cmdserver_set_idle_evict_ms(int64_t llMs);
/* Stops serving, closes every connection and removes the socket. */
void kl_cmdserver_stop();
