/*
 * The test host's command hooks: every command runs, none is host-only (as
 * in the kernel module), and there is no active cookie, so a rule that asks
 * for one chooses by its round robin.
 */
#include "EXC_Host.h"

int32_t EXC_HostCommandBegin() { return 0; }
int32_t EXC_HostCommandEnd(int32_t iResult) { return iResult; }
/* No command of its own: 82 is the user-space library's. */
const EXC_CommandRow* EXC_HostFindCommand(int32_t) { return nullptr; }
int32_t EXC_SSChooseServerActiveCookie(ServerSet*, Server** ppserver, IPDataPacket*, ClientData*, uint32_t)
{
    *ppserver = nullptr;
    return 0;
}
void EXC_SCreateCBRCookie(Server*, IPDataPacket*, uint32_t) {}
