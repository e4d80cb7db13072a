package com.oxa.internet.zt.common;

/** The start of the kernel executor: libcmnstart. */
public class CMNExecutorStart {
    static {
        System.loadLibrary("cmnstart");
    }

    public native int isDriverLoaded();
    public native String startExecutor();
}
