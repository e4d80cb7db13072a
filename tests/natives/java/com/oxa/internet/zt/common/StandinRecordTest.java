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
    // Where the fields sit, counted from the record's start (the 16-byte header included).
    static final int CMD = 0, LENGTH = 12, RECORD_SIZE = 64016;
    static final int PORT_CLUSTER_ADDRESS = 16, PORT_NUMBER = 20, PORT_SIZE = 80;
    static final int STATUS_NFA = 16, STATUS_TRACE_LEVEL = 20, STATUS_DEFAULT_PORT_WEIGHT_BOUND = 54,
            STATUS_CONFIG_FILE_NAME = 58, STATUS_CLIENT_GATEWAY = 316, STATUS_SECONDS_WEST = 328, STATUS_SIZE = 368;
    static final int STATUS_SET_NFA = 336, STATUS_SET_TRACE_LEVEL = 337, STATUS_SET_LOG_MASK = 338,
            STATUS_SET_CLIENT_GATEWAY = 342, STATUS_SET_DEFAULT_PORT_WEIGHT_BOUND = 347, STATUS_SET_SECONDS_WEST = 352,
            STATUS_SET_CONFIG_FILE_NAME = 353, STATUS_FIRST_FLAG = 336, STATUS_LAST_FLAG = 354;
    static final int SERVER_ID = 16, SERVER_ID_KEY = 84, SERVER_CLUSTER_ADDRESS = 88, SERVER_PORT = 92,
            SERVER_ADDRESS = 116, SERVER_WEIGHT = 126, SERVER_MAP_PORT = 128, SERVER_TYPE = 131, SERVER_ROUTER = 132,
            SERVER_ADVISOR_REQUEST = 163, SERVER_ACTIVE_COOKIE_ID = 675, SERVER_COOKIE_VALUE = 711, SERVER_SIZE = 812;
    static final int SERVER_SET_WEIGHT = 152, SERVER_SET_TYPE = 155, SERVER_SET_ROUTER = 156,
            SERVER_SET_ADVISOR_REQUEST = 161, SERVER_SET_COOKIE_VALUE = 710;
    static final int SDA_SUB_COMMAND = 16, SDA_CLUSTER_ADDR = 28, SDA_PORT = 36, SDA_COUNT = 40, SDA_ITEMS = 44;
    static final int AFFINITY_CLIENT_ADDR = 0, AFFINITY_SERVER_ADDR = 4, AFFINITY_SERVER_ID_KEY = 8;
    static final int RULE_NAME = 22, RULE_NAME_WIDTH = 20, RULE_TYPE = 42, RULE_BEGIN_RANGE = 44,
            RULE_TOS_MUST_CLEAR = 172, RULE_TOS_MUST_SET = 173, RULE_SET_RULE_TYPE = 174, RULE_SET_BEGIN_RANGE = 175,
            RULE_SET_SERVICE_TOS = 179, RULE_SIZE = 292;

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
        assertEquals(10, r.getInt(CMD));
        assertEquals(PORT_SIZE, r.getInt(LENGTH));
        assertAddress(r, PORT_CLUSTER_ADDRESS, 192, 0, 2, 100);
        assertEquals(0, r.get(PORT_NUMBER));
        assertEquals(80, r.get(PORT_NUMBER + 1) & 0xFF, "the port in network order");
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
        assertEquals(2, r.getInt(CMD));
        assertEquals(STATUS_SIZE, r.getInt(LENGTH));
        assertAddress(r, STATUS_NFA, 192, 0, 2, 2);
        assertEquals(-5, r.getInt(STATUS_TRACE_LEVEL));
        assertEquals(20, r.getShort(STATUS_DEFAULT_PORT_WEIGHT_BOUND));
        assertEquals('z', r.get(STATUS_CONFIG_FILE_NAME));
        assertAddress(r, STATUS_CLIENT_GATEWAY, 192, 0, 2, 1);
        long now = System.currentTimeMillis();
        assertEquals(-TimeZone.getDefault().getOffset(now) / 1000, r.getInt(STATUS_SECONDS_WEST),
                "seconds west of Greenwich");
        assertEquals(1, r.get(STATUS_SET_NFA));
        assertEquals(1, r.get(STATUS_SET_TRACE_LEVEL));
        assertEquals(0, r.get(STATUS_SET_LOG_MASK), "the log mask is never sent");
        assertEquals(1, r.get(STATUS_SET_CLIENT_GATEWAY));
        assertEquals(1, r.get(STATUS_SET_DEFAULT_PORT_WEIGHT_BOUND));
        assertEquals(1, r.get(STATUS_SET_SECONDS_WEST), "seconds west travel with the address");
        assertEquals(1, r.get(STATUS_SET_CONFIG_FILE_NAME));

        // Every flag 0: nothing the first record left may be flagged.
        exec.setExecutorStatusNative(new ExecutorStatus());
        r = lastRecord();
        for (int off = STATUS_FIRST_FLAG; off <= STATUS_LAST_FLAG; off++) assertEquals(0, r.get(off), "flag at " + off);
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
        assertEquals(27, r.getInt(CMD));
        assertEquals(SERVER_SIZE, r.getInt(LENGTH));
        assertEquals('a', r.get(SERVER_ID));
        assertEquals(0, r.get(SERVER_ID + 3));
        assertEquals(11101, r.getInt(SERVER_ID_KEY));
        assertAddress(r, SERVER_CLUSTER_ADDRESS, 192, 0, 2, 100);
        assertEquals(0x1F, r.get(SERVER_PORT) & 0xFF);
        assertEquals(0x90, r.get(SERVER_PORT + 1) & 0xFF, "8080 in network order");
        assertAddress(r, SERVER_ADDRESS, 192, 0, 2, 21);
        assertEquals(7, r.getShort(SERVER_WEIGHT));
        assertEquals(81, r.get(SERVER_MAP_PORT + 1) & 0xFF);
        assertEquals(1, r.get(SERVER_TYPE), "a router address makes the server remote");
        assertAddress(r, SERVER_ROUTER, 192, 0, 2, 1);
        assertEquals(1, r.get(SERVER_SET_WEIGHT));
        assertEquals(1, r.get(SERVER_SET_TYPE), "the kind flag travels with the router address");
        assertEquals(1, r.get(SERVER_SET_ROUTER));
        assertEquals(1, r.get(SERVER_SET_ADVISOR_REQUEST));
        assertEquals('G', r.get(SERVER_ADVISOR_REQUEST));
        assertEquals('c', r.get(SERVER_ACTIVE_COOKIE_ID));
        assertEquals(0, r.get(SERVER_SET_COOKIE_VALUE), "no cookie value flag");
        assertEquals(0, r.get(SERVER_COOKIE_VALUE), "the cookie value is empty without its flag");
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
        assertEquals(59, r.getInt(CMD));
        assertEquals(RECORD_SIZE, r.getInt(LENGTH));
        assertEquals(1, r.getInt(SDA_SUB_COMMAND));
        assertAddress(r, SDA_CLUSTER_ADDR, 192, 0, 2, 100);
        assertEquals(80, r.get(SDA_PORT + 1) & 0xFF);
        assertEquals(1, r.getInt(SDA_COUNT));
        assertAddress(r, SDA_ITEMS + AFFINITY_CLIENT_ADDR, 192, 0, 2, 10);
        assertAddress(r, SDA_ITEMS + AFFINITY_SERVER_ADDR, 192, 0, 2, 21);
        assertEquals(keyOf.iServerIdKey, r.getInt(SDA_ITEMS + AFFINITY_SERVER_ID_KEY));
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
        assertEquals(18, r.getInt(CMD));
        assertEquals(RULE_SIZE, r.getInt(LENGTH));
        assertEquals('y', r.get(RULE_NAME + RULE_NAME_WIDTH - 1), "a name of 20 fills its field");
        assertEquals(1, r.get(RULE_TYPE));
        assertEquals(0xC0000201, r.getInt(RULE_BEGIN_RANGE), "a client-address bound in host order");
        assertEquals(0x80, r.get(RULE_TOS_MUST_CLEAR) & 0xFF, "must-clear mask");
        assertEquals(0x41, r.get(RULE_TOS_MUST_SET) & 0xFF, "must-set mask");
        assertEquals(1, r.get(RULE_SET_RULE_TYPE));
        assertEquals(1, r.get(RULE_SET_BEGIN_RANGE));
        assertEquals(1, r.get(RULE_SET_SERVICE_TOS));
        assertEquals(1, rule.SetRuleType, "the executor's flags are copied back");
    }
}
