package com.oxa.internet.zt.common;

import static org.junit.jupiter.api.Assertions.*;

import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;

/** Server-directed affinity against the kernel executor. */
@Tag("host")
class AffinityHostTest {
    private static final String CLUSTER = "198.51.100.30";
    private final CMNExecutorInterface exec = new CMNExecutorInterface();

    /** The int whose bytes are the address in network order. */
    static int net(int a, int b, int c, int d) {
        return Integer.reverseBytes(a << 24 | b << 16 | c << 8 | d);
    }

    @BeforeEach
    void stickyPort() {
        HostFixture.setNfa(exec);
        HostFixture.freshCluster(exec, CLUSTER);
        PortInfo port = new PortInfo(CLUSTER, 80);
        port.SetStickyTime = 1;
        port.StickyTime = 1;
        assertEquals(0, exec.addPortNative(port));
        // Server-directed affinity names a server by the key of its address's text.
        HostFixture.server(exec, CLUSTER, 80, "192.0.2.21", "192.0.2.21", 1);
    }

    private ServerDirectedAffinity request(int command, int n) {
        ServerDirectedAffinity a = new ServerDirectedAffinity(Math.max(n, 4));
        a.iCommand = command;
        a.iClusterAddr = net(198, 51, 100, 30);
        a.iPort = 80;
        a.iNumAffinities = n;
        return a;
    }

    @Test
    void insertListAndDeleteAll() {
        ServerDirectedAffinity ins = request(1, 2);
        ins.aiClientAddr[0] = net(192, 0, 2, 10);
        ins.aiServerAddr[0] = net(192, 0, 2, 21);
        ins.aiClientAddr[1] = net(192, 0, 2, 11);
        ins.aiServerAddr[1] = net(192, 0, 2, 99);
        assertEquals(0, exec.serverDirectedAffinityNative(ins));
        assertEquals(0, ins.iResponse);
        assertEquals(0, ins.aiAgeOrResponse[0]);
        assertEquals(-11, ins.aiAgeOrResponse[1], "no server at that address");

        ServerDirectedAffinity list = request(173, 0);
        assertEquals(0, exec.serverDirectedAffinityNative(list));
        assertEquals(1, list.iNumAffinities);
        assertEquals(net(192, 0, 2, 10), list.aiClientAddr[0]);
        assertEquals(net(192, 0, 2, 21), list.aiServerAddr[0]);
        assertNotEquals(0, list.iTime);

        assertEquals(0, exec.serverDirectedAffinityNative(request(3, 0)));
        ServerDirectedAffinity empty = request(173, 0);
        assertEquals(0, exec.serverDirectedAffinityNative(empty));
        assertEquals(0, empty.iNumAffinities);
    }

    @Test
    void countsAndRefusals() {
        ServerDirectedAffinity tooMany = request(1, 1143);
        assertEquals(-101, exec.serverDirectedAffinityNative(tooMany));
        assertEquals(-101, tooMany.iResponse);
        ServerDirectedAffinity negative = request(1, -1);
        assertEquals(-101, exec.serverDirectedAffinityNative(negative));
        ServerDirectedAffinity shortArrays = request(1, 2);
        shortArrays.aiClientAddr = new int[1];
        assertEquals(-101, exec.serverDirectedAffinityNative(shortArrays), "arrays shorter than the count");

        ServerDirectedAffinity full = request(1, 1142);
        full.iClusterAddr = net(203, 0, 113, 200);
        assertEquals(0, exec.serverDirectedAffinityNative(full), "1,142 entries are sent");
        assertEquals(-103, full.iResponse, "the executor's answer: no such cluster");
    }
}
