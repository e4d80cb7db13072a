package com.oxa.internet.zt.common;

import static org.junit.jupiter.api.Assertions.*;

/** What the tests against the kernel host share: the executor's own address and a fresh cluster. */
final class HostFixture {
    static final String NFA = "192.0.2.2";

    private HostFixture() {}

    /** Sets the non-forwarding address (clusters need it first). */
    static void setNfa(CMNExecutorInterface exec) {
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
