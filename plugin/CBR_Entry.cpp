/*
 * The plug-in's four entry points, called by the caching proxy in each of
 * its worker processes: at process start (attach to the user-space
 * executor and read the init string), before and after each request (only
 * while the executor runs) and at process end (detach).
 */
#include "CBR_ExecutorInterface.h"
#include "CBR_Proxy.h"
#include "kavu.h"

namespace {

constexpr const char* kDashes = "---------------------------------------------\n";

void prv_vEntryLines(void* pvHandle, const char* pszEntry)
{
    DEBUG_LOG(pvHandle, kDashes);
    DEBUG_LOG(pvHandle, pszEntry);
}

/* Runs one request exit while the executor runs; pszName is the exit's name for the log. */
void prv_vRunExit(void* pvHandle, int32_t* plReturnCode, const char* pszName, void (*pfnExit)(void*, int32_t*))
{
    *plReturnCode = CBR_RC_OK;
    if (EXC_UsrExecutorStarted() == 0) {
        CBR_LogF(pvHandle, false, "%s:  Executor not currently running.\n", pszName);
        *plReturnCode = CBR_RC_ERROR;
        return;
    }
    pfnExit(pvHandle, plReturnCode);
    if (*plReturnCode == CBR_RC_OK) CBR_LogF(pvHandle, true, "%s: Exit success.  plReturnCode=0.\n", pszName);
    else CBR_LogF(pvHandle, true, "%s: Exit error.  plReturnCode non zero.\n", pszName);
}

}  // namespace

extern "C" {

void ztServerInit(void* pvHandle, int32_t* /*piUnused1*/, int32_t* /*piUnused2*/, int32_t* plReturnCode)
{
    iDebug = 1;
    prv_vEntryLines(pvHandle, "ztServerInit: Entry.\n");
    *plReturnCode = CBR_RC_OK;
    if (EXC_UsrExecutorProcessInit() == -1) {
        LOG(pvHandle, "ztServerInit:  Could not attach to executor.\n");
        *plReturnCode = CBR_RC_ERROR;
    } else if (CBR_lEiParseParms(pvHandle) != CBR_RC_OK) {
        LOG(pvHandle, "ztServerInit: Error parsing parms.\n");
        *plReturnCode = CBR_RC_ERROR;
    } else {
        LOG(pvHandle, "ztServerInit: Parsed parms ok.\n");
    }
    LOG(pvHandle, "ztServerInit: Exit.\n");
}

void ztPreExit(void* pvHandle, int32_t* plReturnCode)
{
    prv_vEntryLines(pvHandle, "ztPreExit: Entry.\n");
    prv_vRunExit(pvHandle, plReturnCode, "ztPreExit", CBR_vEiPreExit);
}

void ztPostExit(void* pvHandle, int32_t* plReturnCode)
{
    prv_vEntryLines(pvHandle, "ztPostExit: Entry.\n");
    prv_vRunExit(pvHandle, plReturnCode, "ztPostExit", CBR_vEiPostExit);
}

void ztServerTerm(void* pvHandle, int32_t* plReturnCode)
{
    prv_vEntryLines(pvHandle, "ztServerTerm: Entry.\n");
    *plReturnCode = CBR_RC_OK;
    if (EXC_UsrExecutorProcessTerm() == -1) {
        LOG(pvHandle, "ztServerTerm:  Could not detach from executor.\n");
        *plReturnCode = CBR_RC_ERROR;
    }
}
}
