/*
 * Ephemeral source ports of one return address: a bitmap of the 65,536
 * values and a next-fit cursor.
 *
 * The cursor always ends one past the value handed out, so values go out in
 * rising order and a freed value comes back only when the cursor comes round
 * to it. It moves within EXC_EPT_FIRST_PORT..65535. A search that fails has
 * tested every candidate and leaves the cursor where it was.
 *
 * Guarded by lockConfig (through the return-address table's callers).
 */
#include "EXC_EphemeralPortTable.h"

#include <cstring>

#include "EXC_Log.h"
#include "EXC_Types.h"

namespace {

uint16_t prv_EPTAdvance(uint16_t usPort)
{
    return (usPort == 0xFFFF) ? EXC_EPT_FIRST_PORT : static_cast<uint16_t>(usPort + 1);
}

/* *pbInUse = 1 when the value is handed out, else 0. Returns 0. */
int32_t prv_EPTQryPort(EphemeralPortTable* pept, uint16_t usPort, int32_t* pbInUse)
{
    EXC_TRACEM(5, EXC_LOGMASK_EPHEMERAL, "EPTQP() entry.  pept=0x%X usPort=%d \n", pept, usPort);
    *pbInUse = (pept->aucPortBits[usPort >> 3] >> (usPort & 7)) & 1;
    EXC_TRACEM(5, EXC_LOGMASK_EPHEMERAL, "EPTQP() exit.  iRC=%d port=%d \n", 0, usPort);
    return EXC_OK;
}

}  // namespace

int32_t EXC_EPTInit(EphemeralPortTable* pept)
{
    EXC_TRACEM(5, EXC_LOGMASK_EPHEMERAL, "EPTI() entry.  pept=0x%X \n", pept);
    memset(pept->aucPortBits, 0, sizeof(pept->aucPortBits));
    pept->usNextPort = EXC_EPT_FIRST_PORT;
    EXC_TRACEM(5, EXC_LOGMASK_EPHEMERAL, "EPTI() exit.  iRC=%d port=%d \n", 0, pept->usNextPort);
    return EXC_OK;
}

int32_t EXC_EPTMarkPort(EphemeralPortTable* pept, uint16_t usPort)
{
    EXC_TRACEM(5, EXC_LOGMASK_EPHEMERAL, "EPTMP() entry.  pept=0x%X usPort=%d \n", pept, usPort);
    pept->aucPortBits[usPort >> 3] = static_cast<uint8_t>(pept->aucPortBits[usPort >> 3] | (1u << (usPort & 7)));
    EXC_TRACEM(5, EXC_LOGMASK_EPHEMERAL, "EPTMP() exit.  iRC=%d port=%d \n", 0, usPort);
    return EXC_OK;
}

int32_t EXC_EPTFreePort(EphemeralPortTable* pept, uint16_t usPort)
{
    EXC_TRACEM(5, EXC_LOGMASK_EPHEMERAL, "EPTFP() entry.  pept=0x%X usPort=%d \n", pept, usPort);
    pept->aucPortBits[usPort >> 3] = static_cast<uint8_t>(pept->aucPortBits[usPort >> 3] & ~(1u << (usPort & 7)));
    EXC_TRACEM(5, EXC_LOGMASK_EPHEMERAL, "EPTFP() exit.  iRC=%d port=%d \n", 0, usPort);
    return EXC_OK;
}

int32_t EXC_EPTGetPort(EphemeralPortTable* pept, uint16_t* pusPort)
{
    EXC_TRACEM(5, EXC_LOGMASK_EPHEMERAL, "EPTGP() entry.  pept=0x%X \n", pept);
    /* A cursor below the range would never come back round to itself. */
    if (pept->usNextPort < EXC_EPT_FIRST_PORT) pept->usNextPort = EXC_EPT_FIRST_PORT;
    const uint16_t usStart = pept->usNextPort;
    int32_t iRC = EXC_ERR_NO_EPHEMERAL_PORT;
    *pusPort = 0;
    do {
        int32_t bInUse = 0;
        prv_EPTQryPort(pept, pept->usNextPort, &bInUse);
        if (bInUse == 0) {
            EXC_EPTMarkPort(pept, pept->usNextPort);
            *pusPort = pept->usNextPort;
            iRC = EXC_OK;
        }
        pept->usNextPort = prv_EPTAdvance(pept->usNextPort);
    } while (iRC != EXC_OK && pept->usNextPort != usStart);
    if (iRC != EXC_OK) EXC_TRACEM(0, EXC_LOGMASK_EPHEMERAL, "EPTGP() Error.  No ports available. \n");
    EXC_TRACEM(5, EXC_LOGMASK_EPHEMERAL, "EPTGP() exit.  iRC=%d port=%d \n", iRC, *pusPort);
    return iRC;
}
