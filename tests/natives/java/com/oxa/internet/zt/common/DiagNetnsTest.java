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
