package com.oxa.internet.zt.common;

import static org.junit.jupiter.api.Assertions.*;

import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;

/** Server weight natives against the kernel executor. */
@Tag("host")
class WeightHostTest {
    private static final String CLUSTER = "198.51.100.20";
    private final CMNExecutorInterface exec = new CMNExecutorInterface();
    private ServerInfo s1, s2;

    @BeforeEach
    void servers() {
        HostFixture.setNfa(exec);
        HostFixture.freshCluster(exec, CLUSTER);
        PortInfo port = new PortInfo(CLUSTER, 80);
        port.SetWeightBound = 1;
        port.WeightBound = 10;
        assertEquals(0, exec.addPortNative(port));
        s1 = HostFixture.server(exec, CLUSTER, 80, "s1", "192.0.2.21", 3);
        s2 = HostFixture.server(exec, CLUSTER, 80, "s2", "192.0.2.22", 1);
    }

    @Test
    void setWithPerEntryResults() {
        ServerWeights w = new ServerWeights(CLUSTER, 80, 3);
        w.iServerIdKey = new int[] {s1.iServerIdKey, 4242, s2.iServerIdKey};
        w.iWeight = new int[] {5, 5, 7};
        w.bFixedWeight = new byte[] {1, 0, 0};
        assertEquals(-12, exec.setServerWeightsNative(w, 3), "one key names no server");
        assertArrayEquals(new int[] {0, -11, 0}, w.iRC);

        ServerWeights minus = new ServerWeights(CLUSTER, 80, 2);
        minus.iServerIdKey = new int[] {s1.iServerIdKey, s2.iServerIdKey};
        minus.iWeight = new int[] {-1, 2};
        assertEquals(0, exec.setServerWeightsNative(minus, 2), "a weight of -1 does not fail the command");
        assertArrayEquals(new int[] {-36, 0}, minus.iRC);

        ServerWeights got = new ServerWeights(CLUSTER, 80, 5);
        assertEquals(0, exec.getServerWeightsNative(got, 5));
        assertNull(got.serverIds[2], "setServerId is called once per existing server");
        int i1 = "s1".equals(got.serverIds[0]) ? 0 : 1;
        assertEquals("s1", got.serverIds[i1]);
        assertEquals("s2", got.serverIds[1 - i1]);
        assertEquals(5, got.iWeight[i1]);
        assertEquals(1, got.bFixedWeight[i1]);
        assertEquals(2, got.iWeight[1 - i1]);
        assertEquals(0xC0000215, got.iAddress[i1], "192.0.2.21 in host order");
    }

    @Test
    void countsAndArraysAreCheckedFirst() {
        ServerWeights w = new ServerWeights(CLUSTER, 80, 2);
        assertEquals(-101, exec.setServerWeightsNative(w, 3), "arrays shorter than the count");
        assertEquals(-101, exec.getServerWeightsNative(w, 3));
        assertEquals(-101, exec.setServerWeightsNative(w, -1));
        ServerWeights big = new ServerWeights(CLUSTER, 80, 667);
        assertEquals(-101, exec.setServerWeightsNative(big, 667), "667 entries do not fit in one record");
        ServerWeights all = new ServerWeights(CLUSTER, 80, 666);
        assertEquals(0, exec.getServerWeightsNative(all, 666));
        w.sClusterAddress = "203.0.113.200";
        assertEquals(-5, exec.setServerWeightsNative(w, 2));
        assertArrayEquals(new int[] {-5, -5}, w.iRC, "a command failed as a whole gives each entry its result");
        w.sClusterAddress = null;
        assertEquals(-3, exec.getServerWeightsNative(w, 2));
        w.sClusterAddress = CLUSTER;
        w.iPortNumber = 81;
        assertEquals(-12, exec.getServerWeightsNative(w, 2));
        w.iPortNumber = 99999;
        assertEquals(-10, exec.getServerWeightsNative(w, 2));
    }
}
