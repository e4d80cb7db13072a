/*
 * The host operations that only the user-space library gives a body of its
 * own; every other host (the kernel module, the unit tests' host) compiles
 * this file in: each command runs as it comes, no command is the host's own
 * (82 is the user-space library's), and there is no active cookie, so a rule
 * that asks for one chooses by its round robin.
 */
#include "EXC_Host.h"

int32_t EXC_HostCommandBegin() { return 0; }
int32_t EXC_HostCommandEnd(int32_t iResult) { return iResult; }
const EXC_CommandRow* EXC_HostFindCommand(int32_t) { return nullptr; }
int32_t EXC_SSChooseServerActiveCookie(ServerSet*, Server** ppserver, IPDataPacket*, ClientData*, uint32_t)
{
    *ppserver = nullptr;
    return 0;
}
void EXC_SCreateCBRCookie(Server*, IPDataPacket*, uint32_t) {}
