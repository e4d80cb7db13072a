package com.oxa.internet.zt.common;

import static org.junit.jupiter.api.Assertions.*;

import org.junit.jupiter.api.Assumptions;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;

/** Executor and cluster natives against the kernel executor. */
@Tag("host")
class ExecutorClusterHostTest {
    private final CMNExecutorInterface exec = new CMNExecutorInterface();

    @BeforeEach
    void nfa() {
        HostFixture.setNfa(exec);
    }

    @Test
    void deviceStaysOpenAndIsReopenedAfterStop() {
        Assumptions.assumeFalse(HostFixture.PROXY, "the device is not used in proxy mode");
        assertEquals(1, exec.isLoadedNative());
        assertEquals(1, exec.linuxUpNative());
        // The control script (absent, or told of no host to stop) decides the answer; the device is closed either way.
        String stop = exec.stopExecutorNative();
        assertTrue(stop.equals("EOK") || stop.equals("FAILURE"), stop);
        ExecutorReport report = new ExecutorReport();
        assertEquals(0, exec.getExecutorReportNative(report), "the next command opens the device again");
        assertEquals(HostFixture.NFA, report.NFA);
        assertTrue(report.Version.startsWith("04.00"), report.Version);
    }

    @Test
    void executorSettingsRoundTrip() {
        ExecutorStatus set = new ExecutorStatus();
        set.SetFINCount = 1;
        set.FINCount = 1234;
        set.SetDefaultPortWeightBound = 1;
        set.DefaultPortWeightBound = 20;
        set.SetDefaultPortType = 1;
        set.DefaultPortType = 2;
        set.SetConfigFileName = 1;
        set.ConfigFileName = "/etc/zt/caf\u00e9.cfg";
        set.SetClientGateway = 1;
        set.ClientGateway = "192.0.2.1";
        assertEquals(0, exec.setExecutorStatusNative(set));
        assertEquals(1, set.SetFINCount, "flags stay as the caller set them on success");

        ExecutorStatus got = new ExecutorStatus();
        assertEquals(0, exec.getExecutorStatusNative(got));
        assertEquals(HostFixture.NFA, got.NFA);
        assertEquals("192.0.2.1", got.ClientGateway);
        assertEquals(1234, got.FINCount);
        assertEquals(20, got.DefaultPortWeightBound);
        assertEquals(2, got.DefaultPortType);
        assertEquals("/etc/zt/caf\u00e9.cfg", got.ConfigFileName, "texts travel as ISO-8859-1");
    }

    @Test
    void executorRateRoundTrip() {
        ExecutorReport set = new ExecutorReport();
        set.iConnectionsPerSecond = 4321;
        assertEquals(0, exec.setExecutorCPSNative(set));
        ExecutorReport got = new ExecutorReport();
        assertEquals(0, exec.getExecutorReportNative(got));
        assertEquals(4321, got.iConnectionsPerSecond);
    }

    @Test
    void flagsOtherThanOneAreNotSent() {
        ExecutorStatus set = new ExecutorStatus();
        set.SetFINCount = 1;
        set.FINCount = 500;
        assertEquals(0, exec.setExecutorStatusNative(set));
        // A flag of 2 with every other flag 0: nothing left in the record may be applied.
        ExecutorStatus again = new ExecutorStatus();
        again.SetFINCount = 2;
        again.FINCount = 900;
        assertEquals(0, exec.setExecutorStatusNative(again));
        ExecutorStatus got = new ExecutorStatus();
        assertEquals(0, exec.getExecutorStatusNative(got));
        assertEquals(500, got.FINCount);
    }

    @Test
    void badAddressesStopBeforeSending() {
        ExecutorStatus set = new ExecutorStatus();
        set.SetNonForwardingAddress = 1;
        set.NFA = "256.1.2.3";
        assertEquals(-21, exec.setExecutorStatusNative(set));
        set.NFA = null;
        assertEquals(-21, exec.setExecutorStatusNative(set), "a null address is refused");
        ExecutorStatus gw = new ExecutorStatus();
        gw.SetClientGateway = 1;
        gw.ClientGateway = "1.2.3.4.5";
        gw.SetFINCount = 1;
        assertEquals(-49, exec.setExecutorStatusNative(gw));
        assertEquals(1, gw.SetClientGateway);
    }

    @Test
    void clusterLifeAndResultCodes() {
        ClusterInfo c = HostFixture.freshCluster(exec, "192.0.2.100");
        ClusterInfo dup = new ClusterInfo("192.0.2.100");
        dup.SetMaxNumberOfPorts = 1;
        dup.MaxNumberOfPorts = 9;
        assertEquals(-4, exec.addClusterNative(dup), "an existing cluster");
        assertEquals(1, dup.SetMaxNumberOfPorts, "the executor left the flag set");
        assertEquals(-3, exec.addClusterNative(new ClusterInfo(HostFixture.NFA)), "the executor's own address");

        ClusterInfo set = new ClusterInfo("192.0.2.100");
        set.SetMaxNumberOfPorts = 1;
        set.MaxNumberOfPorts = 12;
        set.SetDefaultPortWeightBound = 1;
        set.DefaultPortWeightBound = 30;
        set.SetPrimaryHost = 1;
        set.sPrimaryHost = "192.0.2.3";
        assertEquals(0, exec.setClusterStatusNative(set));
        assertEquals(0, set.SetMaxNumberOfPorts, "applied flags are cleared");
        assertEquals(0, set.SetPrimaryHost);

        ClusterInfo got = new ClusterInfo("192.0.2.100");
        assertEquals(0, exec.getClusterStatusNative(got));
        assertEquals(12, got.MaxNumberOfPorts);
        assertEquals(30, got.DefaultPortWeightBound);
        assertEquals("192.0.2.3", got.sPrimaryHost);
        assertEquals(0, exec.getClusterReportNative(got));
        assertEquals(0, got.NumPorts);
        got.iConnectionsPerSecond = 7;
        assertEquals(0, exec.setClusterCPSNative(got));
        assertEquals(0, exec.getClusterReportNative(got));

        ClusterInfo missing = new ClusterInfo("203.0.113.77");
        assertEquals(-5, exec.removeClusterNative(missing));
        assertEquals(-5, exec.getClusterStatusNative(missing));
        assertEquals(-5, exec.getClusterReportNative(missing));
        assertEquals(-5, exec.setClusterStatusNative(missing));
        assertEquals(0, exec.removeClusterNative(c));
    }

    @Test
    void clustersListed() {
        StringBuffer before = new StringBuffer();
        assertEquals(0, exec.getClustersListNative(before));
        for (String a : new String[] {"198.51.100.1", "198.51.100.2", "203.0.113.3"}) HostFixture.freshCluster(exec, a);
        StringBuffer list = new StringBuffer("list:");
        assertEquals(0, exec.getClustersListNative(list));
        for (String a : new String[] {"+198.51.100.1", "+198.51.100.2", "+203.0.113.3"})
            assertTrue(list.toString().contains(a), list.toString());
        assertTrue(list.toString().startsWith("list:+"));
        for (String a : new String[] {"198.51.100.1", "198.51.100.2", "203.0.113.3"})
            assertEquals(0, exec.removeClusterNative(new ClusterInfo(a)));
    }

    @Test
    void refusalReachesTheChannelAsTheExecutorsReason() {
        ClusterInfo missing = new ClusterInfo("203.0.113.77");
        assertEquals(-5, exec.getClusterReportNative(missing), "mapped the same in both modes");
        missing.iConnectionsPerSecond = 1;
        // The rate native returns the channel result: 5 from the device, -5 in proxy mode.
        assertEquals(HostFixture.channelResult(-5), exec.setClusterCPSNative(missing));
    }

    @Test
    void twoThreadsNeverShareOneRecord() throws Exception {
        String[] addresses = {"203.0.113.1", "203.0.113.2"};
        for (int i = 0; i < 2; i++) {
            ClusterInfo c = HostFixture.freshCluster(exec, addresses[i]);
            c.SetMaxNumberOfPorts = 1;
            c.MaxNumberOfPorts = 11 * (i + 1);
            assertEquals(0, exec.setClusterStatusNative(c));
        }
        java.util.concurrent.atomic.AtomicInteger wrong = new java.util.concurrent.atomic.AtomicInteger();
        Thread[] threads = new Thread[2];
        for (int i = 0; i < 2; i++) {
            final int me = i;
            threads[i] = new Thread(() -> {
                for (int n = 0; n < 300; n++) {
                    ClusterInfo got = new ClusterInfo(addresses[me]);
                    if (exec.getClusterStatusNative(got) != 0 || got.MaxNumberOfPorts != 11 * (me + 1)) wrong.incrementAndGet();
                }
            });
            threads[i].start();
        }
        for (Thread t : threads) t.join(60_000);
        assertEquals(0, wrong.get(), "answers that belonged to the other thread's cluster");
        for (String a : addresses) assertEquals(0, exec.removeClusterNative(new ClusterInfo(a)));
    }

    @Test
    void icmpSettingRoundTrip() {
        ExecutorReport icmp = new ExecutorReport();
        icmp.iGotIcmpResp = 1;
        icmp.iIcmpRespAddr = 0x0302000a;
        assertEquals(0, exec.setIcmpInfoNative(icmp));
        ExecutorReport got = new ExecutorReport();
        assertEquals(0, exec.getIcmpInfoNative(got));
        assertEquals(1, got.iGotIcmpResp);
        assertEquals(0x0302000a, got.iIcmpRespAddr);
    }
}
