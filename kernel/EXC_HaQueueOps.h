/*
 * The queue package's operations that only the kernel module calls (its
 * pool and descriptors are EXC_HaQueue.h; f_initQ and f_putQ are host
 * operations, EXC_Host.h). Every caller holds lockConfig.
 */
#pragma once

#include <cstdint>

/* A new queue's handle; 0 for key length 0 or ordered above 1; -5 when no descriptor is free. */
int32_t f_createQ(const char* pszName, int32_t iKeyOffset, int32_t iKeyLength, int32_t iOrdered);
/* 0; -1 handle outside 0..255; -3 queue not empty; -8 descriptor not in use. */
int32_t f_deleteQ(int32_t iHandle);
/* The first entry's data pointer, or its inline area when it has none; none when empty or invalid. */
void* f_getQ(int32_t iHandle);
/* The queue's count; 1 for an invalid handle. */
int32_t f_countQ(int32_t iHandle);
/* Mode 0 first, 1 last, 2 forward from the cursor past pData, 3 backward. */
void* f_queryQ(int32_t iHandle, void* pData, int32_t iMode);
void* f_insertQptr(int32_t iHandle, void* pNew, void* pExisting);
void* f_removeQptr(int32_t iHandle, void* pData);
void* f_replaceQptr(int32_t iHandle, void* pNew, void* pOld);
void* f_searchQ(int32_t iHandle, const void* pKey);
void* f_insertQ(int32_t iHandle, void* pData);
void* f_removeQ(int32_t iHandle, void* pRecord);
int32_t f_printQ(int32_t iHandle);
void f_dumpQ();
/* The n-th entry's data pointer (or inline area) without taking it off; none past the end or invalid. */
void* EXC_QPeek(int32_t iHandle, int32_t n);
