/*
 * Doubly linked lists threaded through two link fields of the object itself
 * (pserverNext and pserverPrev, pmpeNext and pmpePrev, ...), with a head
 * pointer kept by the owner. The fields keep their names: the functions are
 * told which two fields to use.
 *
 *     EXC_ListPushFront<&Server::pserverNext, &Server::pserverPrev>(&pport->pserverHead, pserver);
 *     EXC_ListUnlink<&Server::pserverNext, &Server::pserverPrev>(&pport->pserverHead, pserver);
 *
 * A list's first object has a null previous link; the lists hold no count
 * and take no lock (the owner's lock guards them).
 */
#pragma once

/* The class a member pointer belongs to. */
template <typename M>
struct EXC_ListOwner;
template <typename T>
struct EXC_ListOwner<T* T::*> {
    using Type = T;
};

/* Puts p first on the list at *pphead. */
template <auto pNext, auto pPrev>
inline void EXC_ListPushFront(typename EXC_ListOwner<decltype(pNext)>::Type** pphead,
                              typename EXC_ListOwner<decltype(pNext)>::Type* p)
{
    p->*pPrev = nullptr;
    p->*pNext = *pphead;
    if (*pphead != nullptr) (*pphead)->*pPrev = p;
    *pphead = p;
}

/* Takes p off the list at *pphead; p's own links are left as they were. */
template <auto pNext, auto pPrev>
inline void EXC_ListUnlink(typename EXC_ListOwner<decltype(pNext)>::Type** pphead,
                           typename EXC_ListOwner<decltype(pNext)>::Type* p)
{
    if (p->*pPrev == nullptr)
        *pphead = p->*pNext;
    else
        (p->*pPrev)->*pNext = p->*pNext;
    if (p->*pNext != nullptr) (p->*pNext)->*pPrev = p->*pPrev;
}
