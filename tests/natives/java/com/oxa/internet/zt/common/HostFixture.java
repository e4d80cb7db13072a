package com.oxa.internet.zt.common;

import static org.junit.jupiter.api.Assertions.*;

/**
 * What the tests against a running executor share: the executor's own
 * address and a fresh cluster. With -Dcmn.mode=proxy the same tests run
 * against the user-space executor of libkavu (proxy mode), started here
 * once through the life-cycle natives.
 */
final class HostFixture {
    static final String NFA = "192.0.2.2";
    static final boolean PROXY = "proxy".equals(System.getProperty("cmn.mode"));
    private static boolean proxyStarted;

    private HostFixture() {}

    /** The channel's result for an executor reason: its magnitude from the device, the reason itself in proxy mode. */
    static int channelResult(int reason) {
        return PROXY ? reason : -reason;
    }

    /** Loads and starts libkavu's executor once, checking the life-cycle natives on the way, and switches to it. */
    static synchronized void ensureProxyMode(CMNExecutorInterface exec) {
        if (!PROXY || proxyStarted) return;
        assertEquals(0, exec.userExecutorStartedNative(), "not loaded yet");
        int loaded = exec.loadUserExecutorNative();
        assertTrue(loaded != 0 && loaded != -1, "libkavu beside the natives: " + loaded);
        assertEquals(0, exec.userExecutorStartedNative(), "loaded, not started");
        assertEquals(0, exec.startUserExecutorNative());
        assertEquals(1, exec.userExecutorStartedNative());
        exec.setHVXServerModalityNative((byte) 1);
        proxyStarted = true;
    }

    /** Sets the non-forwarding address (clusters need it first). */
    static void setNfa(CMNExecutorInterface exec) {
        ensureProxyMode(exec);
        ExecutorStatus status = new ExecutorStatus();
        status.SetNonForwardingAddress = 1;
        status.NFA = NFA;
        assertEquals(0, exec.setExecutorStatusNative(status));
    }

    /** Adds a cluster, removing any that an earlier test left at the address. */
    static ClusterInfo freshCluster(CMNExecutorInterface exec, String address) {
        ClusterInfo cluster = new ClusterInfo(address);
        exec.removeClusterNative(cluster);
        assertEquals(0, exec.addClusterNative(cluster));
        return cluster;
    }

    static PortInfo port(CMNExecutorInterface exec, String cluster, int number) {
        PortInfo port = new PortInfo(cluster, number);
        assertEquals(0, exec.addPortNative(port));
        return port;
    }

    static ServerInfo server(CMNExecutorInterface exec, String cluster, int port, String id, String address, int weight) {
        ServerInfo server = new ServerInfo(cluster, port, id, address);
        server.SetWeight = 1;
        server._iWeight = weight;
        assertEquals(0, exec.addServerNative(server));
        return server;
    }
}
