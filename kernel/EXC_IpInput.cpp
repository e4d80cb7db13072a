/*
 * The executor's IPv4 receive hook: declared here for the module's binding,
 * defined with the execution of send operations in EXC_unipacket.cpp.
 */
#include "EXC_IpInput.h"
