/*
 * The port's view of the shared weighted round robin (EXC_RoundRobin.h):
 * the port's servers, in list order, are the nodes.
 */
#pragma once

#include "EXC_Port.h"
#include "EXC_RoundRobin.h"
#include "EXC_Server.h"

struct EXC_PortRRTraits {
    static Server* Head(Port* pport) { return pport->pserverHead; }
    static Server* Next(Server* pserver) { return pserver->pserverNext; }
    static Server* ServerOf(Server* pserver) { return pserver; }
};
