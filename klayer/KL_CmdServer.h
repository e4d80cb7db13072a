/*
 * The command device's server: a Unix SOCK_SEQPACKET socket at a path, mode
 * 0600, whose requests run the ioctl of a registered character device.
 * Protocol: see oxazt_client.h. Requests from all connections run one at a
 * time on the server's own thread (process context), in turns of one
 * request per connection. It keeps 64 connections; a new client takes the
 * place of the one whose last request lies furthest back.
 */
#pragma once

#include <cstdint>
#include <string>

/* Creates the socket (replacing a stale one, refusing one in use) and starts serving. 0, or -1 and *perr. */
int kl_cmdserver_start(const char* pszPath, const char* pszDevName, std::string* perr);
/* Stops serving, closes every connection and removes the socket. */
void kl_cmdserver_stop();
