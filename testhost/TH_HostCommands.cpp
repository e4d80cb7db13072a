/* The test host's command hooks and active cookie: as in the kernel module. */
#include "EXC_HostWithoutUserSpace.h"
