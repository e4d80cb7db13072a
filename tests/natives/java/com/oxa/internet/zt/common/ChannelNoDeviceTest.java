package com.oxa.internet.zt.common;

import static org.junit.jupiter.api.Assertions.*;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;

/** The channel with no executor device and no user-space library. */
@Tag("nodevice")
class ChannelNoDeviceTest {
    private final CMNExecutorInterface exec = new CMNExecutorInterface();

    @AfterEach
    void backToDeviceMode() {
        exec.setHVXServerModalityNative((byte) 0);
    }

    @Test
    void noDeviceAnswersWithoutSending() {
        assertEquals(0, exec.isLoadedNative());
        assertEquals(0, exec.linuxUpNative());
        ExecutorStatus status = new ExecutorStatus();
        status.TraceLevel = 77;
        assertEquals(-1, exec.getExecutorStatusNative(status));
        assertEquals(77, status.TraceLevel, "the object is not touched");
        assertNull(status.NFA);
        assertEquals(-99, exec.removeClusterNative(new ClusterInfo("192.0.2.100")));
        StringBuffer list = new StringBuffer("x");
        assertEquals(-1, exec.getClustersListNative(list));
        assertEquals("x", list.toString());
    }

    @Test
    void proxyModeWithoutLibraryDeliversNothing() {
        assertEquals(0, exec.userExecutorStartedNative());
        assertEquals(-1, exec.startUserExecutorNative());
        assertEquals(-1, exec.stopUserExecutorNative());
        assertEquals(-1, exec.userExecutorProcessInitNative());
        assertEquals(-1, exec.userExecutorProcessTermNative());
        exec.setHVXServerModalityNative((byte) 1);
        assertEquals(-1, exec.getExecutorStatusNative(new ExecutorStatus()));
        assertEquals(-99, exec.removeClusterNative(new ClusterInfo("192.0.2.100")));
    }

    @Test
    void fixedAnswers() {
        assertEquals(0, exec.solarisUpNative());
        assertEquals("", exec.ScriptPrefixNative());
        assertEquals("MADE IT INSIDE native updateKernel\n", exec.updateKernelNative());
        assertEquals(0, exec.checkMaxClustersNative());
        assertEquals(0, exec.checkMaxPortsNative());
        assertEquals(0, exec.checkMaxServersNative());
        assertEquals(0, exec.setHostDownNative(null));
        assertEquals(0, exec.setHostUpNative(null));
        assertEquals(0, exec.removeHostNative(null));
    }

    @Test
    void earlyChecksComeBeforeTheDevice() {
        ClusterInfo bad = new ClusterInfo("no.such.host.invalid");
        assertEquals(-3, exec.addClusterNative(bad));
        assertEquals(-3, exec.removeClusterNative(new ClusterInfo(null)), "a null address is refused, never reused");
        ClusterInfo primary = new ClusterInfo("192.0.2.100");
        primary.SetPrimaryHost = 1;
        primary.sPrimaryHost = "no.such.host.invalid";
        assertEquals(-21, exec.addClusterNative(primary), "a primary host that does not convert");
        assertEquals(-21, exec.setClusterStatusNative(primary));
        PortInfo port = new PortInfo("192.0.2.100", 65536);
        assertEquals(-10, exec.addPortNative(port));
        port.PortNumber = -1;
        assertEquals(-10, exec.removePortNative(port));
        ServerInfo server = new ServerInfo("192.0.2.100", 80, null, "192.0.2.21");
        assertEquals(-80, exec.addServerNative(server));
        server.sServerID = "x".repeat(65);
        server.iServerIdKey = 5;
        assertEquals(-85, exec.addServerNative(server));
        assertEquals(5, server.iServerIdKey, "the key is left as it was");
        server.sServerID = "abc";
        server.ActiveCookieID = null;
        assertEquals(-86, exec.addServerNative(server));
        assertEquals(11101, server.iServerIdKey, "the key is written before the cookie ID is read");
    }
}
