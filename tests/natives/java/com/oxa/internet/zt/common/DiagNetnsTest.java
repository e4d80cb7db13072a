package com.oxa.internet.zt.common;

import static org.junit.jupiter.api.Assertions.*;

import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;

/** The diagnostic natives against the kernel host of the namespace run. */
@Tag("netns")
class DiagNetnsTest {
    static final String LOGGING_BANNER = "EXECUTOR LOGGING COMMANDS SHOULD BE USED FOR DEBUGGING\n"
        + "PURPOSES ONLY.  THESE ARE UNSUPPORTED COMMANDS.  THESE\nCOMMANDS HAVE NOT BEEN EXTENSIVELY TESTED.\n\n";
    private final CMNExecutorInterface exec = new CMNExecutorInterface();

    /** Receives the half-open callbacks. */
    public static class HalfOpenSink {
        public final List<String> calls = new ArrayList<>();

        public void setNumHalfOpenRecs(int n) {
            calls.add("count " + n);
        }

        public void addHalfOpenRec(int index, int cluster, int port, boolean dropping) {
            calls.add("rec " + index);
        }
    }

    @Test
    void logWrittenReadAndCleared() {
        assertEquals(LOGGING_BANNER, exec.xloglevelNative(9));
        assertEquals(LOGGING_BANNER, exec.xlogfilterNative(-1));
        exec.setInterfacesNative(); // something for the log
        String head = exec.xlogheadNative(0, 0);
        assertTrue(head.startsWith(LOGGING_BANNER));
        assertTrue(head.length() > LOGGING_BANNER.length(), "the trace wrote to the log");
        assertTrue(exec.xlogheadNative(10, 0).length() <= LOGGING_BANNER.length() + 10, "never more than asked");
        exec.xloglevelNative(0); // the reads themselves are traced no more
        assertEquals(LOGGING_BANNER, exec.xlogclearNative());
        assertEquals(LOGGING_BANNER, exec.xlogtailNative(100), "cleared: the banner alone");
    }

    @Test
    void miscCountersAndInterfaceList() {
        assertEquals("OK\n", exec.xmiscNative(45, 0, 0, 0));
        String counters = exec.xmiscNative(2, 0, 0, 0);
        assertTrue(counters.startsWith("XMISC COMMAND SHOULD BE USED FOR DEBUGGING\n"), counters);
        assertTrue(counters.contains("Primary FSM:\n  CntRcv ............ "), counters);
        assertTrue(counters.contains("Misc debug:\n"), counters);
        exec.setInterfacesNative();
        String list = exec.xmiscNative(8, 0, 0, 0);
        assertTrue(list.contains("Interface List Info.\nNumber of records = "), list);
        assertTrue(list.contains(" ip ................. 192.0.2.2\n"), list);
        assertTrue(exec.xmiscNative(1, 0, 0, 0).contains("Number of NIC records = 0\n"));
        assertEquals("OK (Output is in ztserver window.)\n", exec.xmiscNative(43, 0, 0, 0));
    }

    /** Receives the attacking-address callbacks. */
    public static class AttackSink {
        public final List<String> calls = new ArrayList<>();

        public void reportAttackingAddrsResults(int addresses, int averageIdle) {
            calls.add("results " + addresses + " " + averageIdle);
        }

        public void reportAttackingAddr(int client, int halfOpen) {
            calls.add("addr " + client + " " + halfOpen);
        }
    }

    @Test
    void connectionMadeByHandSeenAndRemoved() {
        HostFixture.setNfa(exec);
        String cluster = "192.0.2.130";
        HostFixture.freshCluster(exec, cluster);
        try {
            HostFixture.port(exec, cluster, 80);
            ServerInfo s1 = HostFixture.server(exec, cluster, 80, "s1", "192.0.2.20", 1);
            // The client port as the executor stores it (network order); the report prints it as 40000.
            int client = Addr.host("192.0.2.10"), clientPort = Short.toUnsignedInt(Short.reverseBytes((short) 40000));
            int key = s1.iServerIdKey, at = Addr.host(cluster);
            assertEquals(0, exec.allocateConnectionNative(client, clientPort, 0, key, 80, at));
            String conns = exec.getConnectionInfoNative(0, 0, at, 80, 0, 0, 1);
            assertTrue(conns.contains("Number of connection records = 1\n"), conns);
            assertTrue(conns.contains("\n192.0.2.10 40000 - 192.0.2.130 80 - 192.0.2.20 - 0x0C "),
                       "ended and allocated: " + conns);
            assertEquals(0, exec.deallocateConnectionNative(client, clientPort, 0, key, 80, at));
            conns = exec.getConnectionInfoNative(0, 0, at, 80, 0, 0, 1);
            assertTrue(conns.contains("Number of connection records = 0\n"), conns);

            assertEquals(HostFixture.channelResult(-19),
                         exec.deallocateConnectionNative(client, clientPort, 0, key, 80, at), "none left");
            assertEquals(HostFixture.channelResult(-40),
                         exec.allocateConnectionNative(client, clientPort, 0, 4242, 80, at), "no such server");
            assertEquals(HostFixture.channelResult(-41),
                         exec.allocateConnectionNative(client, clientPort, 0, key, 81, at), "no such port");
            assertEquals(HostFixture.channelResult(-42),
                         exec.allocateConnectionNative(client, clientPort, 0, key, 80, Addr.host("192.0.2.131")),
                         "no such cluster");

            AttackSink sink = new AttackSink();
            assertEquals(0, exec.getAttackingAddrsNative(sink, at, 80));
            assertEquals(List.of("results 0 0"), sink.calls, "no half-open connection");
            assertEquals(HostFixture.channelResult(-1), exec.xDOSAttackNative(1, 2, 3, 4, 5, 6, 7, 8),
                         "the kernel executor refuses");
        } finally {
            exec.removeClusterNative(new ClusterInfo(cluster));
        }
    }

    @Test
    void reportsOfAnIdleExecutor() {
        HalfOpenSink sink = new HalfOpenSink();
        assertEquals(0, exec.getHalfOpenInfoNative(sink));
        assertEquals(List.of("count 0"), sink.calls);
        String conns = exec.getConnectionInfoNative(0, 0, 0, 0, 0, 0, 1);
        assertTrue(conns.startsWith("CONNECTION COMMANDS SHOULD BE USED FOR DEBUGGING\n"), conns);
        assertTrue(conns.contains("Number of connection records = 0\n"), conns);
        assertEquals("Error with kernel.\n", exec.getAffinityInfoNative(Addr.host("203.0.113.200"), 80, 1),
                     "no such cluster");
    }
}
