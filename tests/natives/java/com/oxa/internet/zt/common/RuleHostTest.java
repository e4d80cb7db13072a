package com.oxa.internet.zt.common;

import static org.junit.jupiter.api.Assertions.*;

import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;

/** Rule natives against the kernel executor. */
@Tag("host")
class RuleHostTest {
    private static final String CLUSTER = "198.51.100.40";
    private final CMNExecutorInterface exec = new CMNExecutorInterface();
    private ServerInfo s1;

    @BeforeEach
    void port() {
        HostFixture.setNfa(exec);
        HostFixture.freshCluster(exec, CLUSTER);
        HostFixture.port(exec, CLUSTER, 80);
        s1 = HostFixture.server(exec, CLUSTER, 80, "s1", "192.0.2.21", 1);
    }

    private RuleInfo rule(String name, int type) {
        RuleInfo r = new RuleInfo(CLUSTER, 80, name);
        r.SetRuleType = 1;
        r.RuleType = (byte) type;
        return r;
    }

    @Test
    void clientAddressRuleKeepsItsBoundsAsAddresses() {
        RuleInfo r = rule("clients", 1);
        r.SetBeginRange = 1;
        r.AddressBeginRange = "192.0.2.1";
        r.SetEndRange = 1;
        r.AddressEndRange = "192.0.2.50";
        r.SetPriority = 1;
        r.Priority = 5;
        assertEquals(0, exec.addRuleNative(r));
        assertEquals(0, r.SetBeginRange, "applied flags are cleared");

        RuleInfo got = new RuleInfo(CLUSTER, 80, "clients");
        assertEquals(0, exec.getRuleStatusNative(got));
        assertEquals(1, got.RuleType);
        assertEquals("192.0.2.1", got.AddressBeginRange);
        assertEquals(0xC0000201, got.BeginRange, "the bound as a host-order number");
        assertEquals("192.0.2.50", got.AddressEndRange);
        assertEquals(5, got.Priority);
        assertEquals("", got.ServiceTOS);

        // A change without the type still takes the bound as an address (the type is asked first).
        RuleInfo change = new RuleInfo(CLUSTER, 80, "clients");
        change.SetEndRange = 1;
        change.AddressEndRange = "192.0.2.60";
        assertEquals(0, exec.setRuleStatusNative(change));
        assertEquals(0, exec.getRuleStatusNative(got));
        assertEquals("192.0.2.60", got.AddressEndRange);
    }

    @Test
    void serviceTypeMasksRoundTrip() {
        RuleInfo r = rule("tos", 7);
        r.SetServiceTOS = 1;
        r.ServiceTOS = "01xxxxx1";
        assertEquals(0, exec.addRuleNative(r));
        RuleInfo got = new RuleInfo(CLUSTER, 80, "tos");
        assertEquals(0, exec.getRuleStatusNative(got));
        assertEquals("01xxxxx1", got.ServiceTOS);
        RuleInfo shortText = rule("tos1", 7);
        shortText.SetServiceTOS = 1;
        shortText.ServiceTOS = "1";
        assertEquals(0, exec.addRuleNative(shortText));
        assertEquals(0, exec.getRuleStatusNative(shortText));
        assertEquals("1xxxxxxx", shortText.ServiceTOS);
    }

    @Test
    void earlyCodesAndMappedReasons() {
        RuleInfo untyped = new RuleInfo(CLUSTER, 80, "new");
        untyped.SetPriority = 1;
        assertEquals(-57, exec.addRuleNative(untyped), "no type: the executor is asked and has no such rule");
        assertEquals(1, untyped.SetPriority, "the flags are not touched");
        assertEquals(-52, exec.addRuleNative(rule("t10", 10)));
        assertEquals(-51, exec.addRuleNative(rule("x".repeat(21), 2)));
        assertEquals(-51, exec.addRuleNative(rule(null, 2)));
        assertEquals(0, exec.addRuleNative(rule("y".repeat(20), 2)), "a name of exactly 20 characters");
        assertEquals(-50, exec.addRuleNative(rule("y".repeat(20), 2)), "the rule exists");
        RuleInfo neg = rule("neg", 2);
        neg.SetBeginRange = 1;
        neg.BeginRange = -1;
        assertEquals(-53, exec.addRuleNative(neg));
        RuleInfo badAddr = rule("bad", 1);
        badAddr.SetEndRange = 1;
        badAddr.AddressEndRange = "1.2.3.4.5";
        assertEquals(-54, exec.addRuleNative(badAddr));
        assertEquals(-3, exec.removeRuleNative(new RuleInfo("x.invalid", 80, "a")));
        assertEquals(-10, exec.removeRuleNative(new RuleInfo(CLUSTER, 65536, "a")));
        assertEquals(-57, exec.removeRuleNative(new RuleInfo(CLUSTER, 80, "none")));
        assertEquals(-5, exec.getRuleReportNative(new RuleInfo("203.0.113.200", 80, "a")));
        assertEquals(-12, exec.getRuleStatusNative(new RuleInfo(CLUSTER, 81, "a")));
    }

    @Test
    void listsReportsAndServerSets() {
        assertEquals(0, exec.addRuleNative(rule("r1", 2)));
        assertEquals(0, exec.addRuleNative(rule("r2", 2)));
        StringBuffer list = new StringBuffer();
        assertEquals(0, exec.getRulesListNative(CLUSTER, 80, list));
        assertTrue(list.toString().equals("+r1+r2") || list.toString().equals("+r2+r1"), list.toString());

        RuleInfo r1 = new RuleInfo(CLUSTER, 80, "r1");
        assertEquals(0, exec.addServertoRuleNative(r1, s1));
        assertEquals(-59, exec.addServertoRuleNative(r1, s1), "already in the set");
        assertEquals(0, exec.getRuleStatusNative(r1));
        assertEquals(1, r1.NumServers);
        StringBuffer servers = new StringBuffer();
        assertEquals(0, exec.getRuleServersListNative(r1, servers));
        assertEquals("+s1", servers.toString());
        assertEquals(0, exec.getRuleReportNative(r1));
        r1.iConnectionsPerSecond = 4;
        assertEquals(0, exec.setRuleCPSNative(r1));
        assertEquals(0, exec.removeServerfromRuleNative(r1, s1));
        assertEquals(-60, exec.removeServerfromRuleNative(r1, s1), "not in the set");
        r1.NumServers = 727;
        assertEquals(-101, exec.getRuleServersListNative(r1, new StringBuffer()));
        assertEquals(0, exec.removeRuleNative(r1));
    }
}
