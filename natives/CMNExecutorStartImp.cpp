/*
 * The start native of the management service (libcmnstart): the kernel
 * executor is loaded when its command device opens; otherwise the executor
 * control script starts it.
 */
#include <jni.h>

#include <cstdlib>

#include "CMNImpUtils.h"
#include "oxazt_client.h"

#define CMN_START_NATIVE(ret, name) \
    extern "C" JNIEXPORT ret JNICALL Java_com_oxa_internet_zt_common_CMNExecutorStart_##name

namespace {
constexpr const char* CMN_START_COMMAND = "/opt/zt/servers/bin/lxexecutor start";
}

CMN_START_NATIVE(jint, isDriverLoaded)(JNIEnv*, jobject) { return -1; }

CMN_START_NATIVE(jstring, startExecutor)(JNIEnv* env, jobject)
{
    int iStatus = 0;
    int fd = oxazt_client_open(nullptr);
    if (fd >= 0)
        oxazt_client_close(fd);
    else
        iStatus = std::system(CMN_START_COMMAND);
    return CMN_NewLatin1String(env, iStatus == 0 ? "EOK" : "FAILURE");
}
