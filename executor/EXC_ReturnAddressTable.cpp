/*
 * The return-address table: 64 records, each an address with its reference
 * count and its ephemeral-port table.
 *
 * A record is in use while refcnt is not 0; records in use have distinct
 * addresses. Registration finds the address's record before it takes a free
 * slot, and only taking a free slot clears a bitmap.
 *
 * No lock of its own: callers hold lockConfig.
 */
#include "EXC_ReturnAddressTable.h"

#include "EXC_Types.h"

int32_t EXC_RATInit(ReturnAddressTable* prat)
{
    for (ReturnAddressRecord& rar : prat->arar) {
        rar.refcnt = 0;
        rar.addr = 0;
        EXC_EPTInit(&rar.ept);
    }
    return EXC_OK;
}

int32_t EXC_RATSelectRecord(ReturnAddressTable* prat, uint32_t ulAddr, ReturnAddressRecord** pprar)
{
    for (ReturnAddressRecord& rar : prat->arar) {
        if (rar.refcnt != 0 && rar.addr == ulAddr) {
            *pprar = &rar;
            return EXC_OK;
        }
    }
    return EXC_ERR_NO_RETURN_ADDRESS;
}

int32_t EXC_RATInsertReturnAddress(ReturnAddressTable* prat, uint32_t ulAddr)
{
    ReturnAddressRecord* prar = nullptr;
    if (EXC_RATSelectRecord(prat, ulAddr, &prar) == EXC_OK) {
        prar->refcnt += 1;
        return EXC_OK;
    }
    for (ReturnAddressRecord& rar : prat->arar) {
        if (rar.refcnt == 0) {
            rar.addr = ulAddr;
            rar.refcnt = 1;
            EXC_EPTInit(&rar.ept);
            return EXC_OK;
        }
    }
    return EXC_ERR_RAT_FULL;
}

int32_t EXC_RATDeleteReturnAddress(ReturnAddressTable* prat, uint32_t ulAddr)
{
    ReturnAddressRecord* prar = nullptr;
    if (EXC_RATSelectRecord(prat, ulAddr, &prar) != EXC_OK) return EXC_ERR_NO_RETURN_ADDRESS;
    if (prar->refcnt == 1) {
        prar->refcnt = 0;
        prar->addr = 0;
    } else {
        prar->refcnt -= 1;
    }
    return EXC_OK;
}

int32_t EXC_RATGetPort(ReturnAddressTable* prat, uint32_t ulAddr, uint16_t* pusPort)
{
    ReturnAddressRecord* prar = nullptr;
    if (EXC_RATSelectRecord(prat, ulAddr, &prar) != EXC_OK) {
        *pusPort = 0;
        return EXC_ERR_NO_RETURN_ADDRESS;
    }
    return EXC_EPTGetPort(&prar->ept, pusPort);
}

int32_t EXC_RATFreePort(ReturnAddressTable* prat, uint32_t ulAddr, uint16_t usPort)
{
    ReturnAddressRecord* prar = nullptr;
    if (EXC_RATSelectRecord(prat, ulAddr, &prar) != EXC_OK) return EXC_ERR_NO_RETURN_ADDRESS;
    EXC_EPTFreePort(&prar->ept, usPort);
    return EXC_OK;
}
