package com.oxa.internet.zt.common;

import static org.junit.jupiter.api.Assertions.*;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.TimeZone;
import java.util.stream.Stream;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;

/**
 * The records the natives send, read byte by byte at their offsets from a
 * stand-in device that keeps them; it answers every request with "no free
 * port element" (-2).
 */
@Tag("standin")
class StandinRecordTest {
    private final CMNExecutorInterface exec = new CMNExecutorInterface();
    private static final Path DIR = Paths.get(System.getProperty("cmn.records", "/nonexistent"));

    private static int recordCount() throws IOException {
        try (Stream<Path> s = Files.list(DIR)) {
            return (int) s.filter(p -> p.getFileName().toString().matches("req-\\d+\\.bin")).count();
        }
    }

    private static ByteBuffer lastRecord() throws IOException {
        byte[] b = Files.readAllBytes(DIR.resolve("req-" + recordCount() + ".bin"));
        return ByteBuffer.wrap(b).order(ByteOrder.LITTLE_ENDIAN);
    }

    private static void assertAddress(ByteBuffer r, int off, int a, int b, int c, int d) {
        assertArrayEquals(new byte[] {(byte) a, (byte) b, (byte) c, (byte) d},
                new byte[] {r.get(off), r.get(off + 1), r.get(off + 2), r.get(off + 3)}, "address at " + off);
    }

    @Test
    void portAddRetriesABoundedShortTime() throws IOException {
        int before = recordCount();
        long start = System.nanoTime();
        assertEquals(-28, exec.addPortNative(new PortInfo("192.0.2.100", 80)));
        long ms = (System.nanoTime() - start) / 1_000_000;
        assertEquals(before + 3, recordCount(), "sent once and resent twice");
        assertTrue(ms < 10_000, "waited " + ms + " ms");
        ByteBuffer r = lastRecord();
        assertEquals(10, r.getInt(0));
        assertEquals(80, r.getInt(12));
        assertAddress(r, 16, 192, 0, 2, 100);
        assertEquals(0, r.get(20));
        assertEquals(80, r.get(21) & 0xFF, "the port in network order");
    }

    @Test
    void executorStatusRecordByteByByte() throws IOException {
        ExecutorStatus all = new ExecutorStatus();
        all.SetNonForwardingAddress = 1;
        all.NFA = "192.0.2.2";
        all.SetTraceLevel = 1;
        all.TraceLevel = -5;
        all.SetDefaultPortWeightBound = 1;
        all.DefaultPortWeightBound = 20;
        all.SetClientGateway = 1;
        all.ClientGateway = "192.0.2.1";
        all.SetConfigFileName = 1;
        all.ConfigFileName = "zt.cfg";
        exec.setExecutorStatusNative(all);
        ByteBuffer r = lastRecord();
        assertEquals(2, r.getInt(0));
        assertEquals(368, r.getInt(12));
        assertAddress(r, 16, 192, 0, 2, 2);
        assertEquals(-5, r.getInt(20));
        assertEquals(20, r.getShort(54));
        assertEquals('z', r.get(58));
        assertAddress(r, 316, 192, 0, 2, 1);
        long now = System.currentTimeMillis();
        assertEquals(-TimeZone.getDefault().getOffset(now) / 1000, r.getInt(328), "seconds west of Greenwich");
        assertEquals(1, r.get(336));
        assertEquals(1, r.get(337));
        assertEquals(0, r.get(338), "the log mask is never sent");
        assertEquals(1, r.get(342));
        assertEquals(1, r.get(347));
        assertEquals(1, r.get(352), "seconds west travel with the address");
        assertEquals(1, r.get(353));

        // Every flag 0: nothing the first record left may be flagged.
        exec.setExecutorStatusNative(new ExecutorStatus());
        r = lastRecord();
        for (int off = 336; off <= 354; off++) assertEquals(0, r.get(off), "flag at " + off);
    }

    @Test
    void serverRecordByteByByte() throws IOException {
        ServerInfo s = new ServerInfo("192.0.2.100", 8080, "abc", "192.0.2.21");
        s._iMapPort = 81;
        s.SetWeight = 1;
        s._iWeight = 7;
        s.SetRouterAddress = 1;
        s._sRouterAddress = "192.0.2.1";
        s.SetAdvisorRequest = 1;
        s._sAdvisorRequest = "GET /";
        s.ActiveCookieID = "ck";
        assertEquals(-99, exec.addServerNative(s), "-2 is no reason a server native maps");
        ByteBuffer r = lastRecord();
        assertEquals(27, r.getInt(0));
        assertEquals(812, r.getInt(12));
        assertEquals('a', r.get(16));
        assertEquals(0, r.get(19));
        assertEquals(11101, r.getInt(84));
        assertAddress(r, 88, 192, 0, 2, 100);
        assertEquals(0x1F, r.get(92) & 0xFF);
        assertEquals(0x90, r.get(93) & 0xFF, "8080 in network order");
        assertAddress(r, 116, 192, 0, 2, 21);
        assertEquals(7, r.getShort(126));
        assertEquals(81, r.get(129) & 0xFF);
        assertEquals(1, r.get(131), "a router address makes the server remote");
        assertAddress(r, 132, 192, 0, 2, 1);
        assertEquals(1, r.get(152));
        assertEquals(1, r.get(155), "the kind flag travels with the router address");
        assertEquals(1, r.get(156));
        assertEquals(1, r.get(161));
        assertEquals('G', r.get(163));
        assertEquals('c', r.get(675));
        assertEquals(0, r.get(710), "no cookie value flag");
        assertEquals(0, r.get(711), "the cookie value is empty without its flag");
    }

    @Test
    void affinityRecordCarriesTheKeyOfTheServersText() throws IOException {
        ServerInfo keyOf = new ServerInfo("192.0.2.100", 80, "192.0.2.21", "192.0.2.21");
        exec.addServerNative(keyOf);
        ServerDirectedAffinity a = new ServerDirectedAffinity(1);
        a.iCommand = 1;
        a.iClusterAddr = AffinityHostTest.net(192, 0, 2, 100);
        a.iPort = 80;
        a.iNumAffinities = 1;
        a.aiClientAddr[0] = AffinityHostTest.net(192, 0, 2, 10);
        a.aiServerAddr[0] = AffinityHostTest.net(192, 0, 2, 21);
        assertEquals(-2, exec.serverDirectedAffinityNative(a), "the executor's reason, passed on");
        assertEquals(-2, a.iResponse);
        ByteBuffer r = lastRecord();
        assertEquals(59, r.getInt(0));
        assertEquals(64016, r.getInt(12));
        assertEquals(1, r.getInt(16));
        assertAddress(r, 28, 192, 0, 2, 100);
        assertEquals(80, r.get(37) & 0xFF);
        assertEquals(1, r.getInt(40));
        assertAddress(r, 44, 192, 0, 2, 10);
        assertAddress(r, 48, 192, 0, 2, 21);
        assertEquals(keyOf.iServerIdKey, r.getInt(52));
    }

    @Test
    void ruleRecordByteByByte() throws IOException {
        RuleInfo rule = new RuleInfo("192.0.2.100", 80, "y".repeat(20));
        rule.SetRuleType = 1;
        rule.RuleType = 1;
        rule.SetBeginRange = 1;
        rule.AddressBeginRange = "192.0.2.1";
        rule.SetServiceTOS = 1;
        rule.ServiceTOS = "01xxxxx1";
        assertEquals(-99, exec.addRuleNative(rule));
        ByteBuffer r = lastRecord();
        assertEquals(18, r.getInt(0));
        assertEquals(292, r.getInt(12));
        assertEquals('y', r.get(22 + 19), "a name of 20 fills its field");
        assertEquals(1, r.get(42));
        assertEquals(0xC0000201, r.getInt(44), "a client-address bound in host order");
        assertEquals(0x80, r.get(172) & 0xFF, "must-clear mask");
        assertEquals(0x41, r.get(173) & 0xFF, "must-set mask");
        assertEquals(1, r.get(174));
        assertEquals(1, r.get(175));
        assertEquals(1, r.get(179));
        assertEquals(1, rule.SetRuleType, "the executor's flags are copied back");
    }
}
