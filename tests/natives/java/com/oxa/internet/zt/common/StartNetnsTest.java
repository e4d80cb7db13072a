package com.oxa.internet.zt.common;

import static org.junit.jupiter.api.Assertions.*;

import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;

/**
 * Start and stop through the executor control script: the run's own
 * device, pid file and configuration come through the environment.
 */
@Tag("start")
class StartNetnsTest {
    @Test
    void startStopAndStartAgain() {
        CMNExecutorStart start = new CMNExecutorStart();
        CMNExecutorInterface exec = new CMNExecutorInterface();
        assertEquals(-1, start.isDriverLoaded());
        assertEquals(0, exec.isLoadedNative(), "no host yet");
        assertEquals("EOK", start.startExecutor());
        assertEquals(1, exec.isLoadedNative());
        assertTrue(exec.setInterfacesNative() >= 1, "the started host answers");
        assertEquals("EOK", start.startExecutor(), "already running: no command");
        assertEquals("EOK", exec.stopExecutorNative());
        assertEquals(0, exec.isLoadedNative(), "stopped");
        assertEquals("EOK", start.startExecutor());
        assertEquals(1, exec.isLoadedNative());
        assertEquals("EOK", exec.stopExecutorNative());
    }
}
