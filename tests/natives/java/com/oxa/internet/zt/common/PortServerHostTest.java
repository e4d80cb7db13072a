package com.oxa.internet.zt.common;

import static org.junit.jupiter.api.Assertions.*;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;

import java.util.ArrayList;
import java.util.List;

/** Port and server natives against the kernel executor. */
@Tag("host")
class PortServerHostTest {
    private static final String CLUSTER = "198.51.100.10";
    private final CMNExecutorInterface exec = new CMNExecutorInterface();

    @BeforeEach
    void cluster() {
        HostFixture.setNfa(exec);
        HostFixture.freshCluster(exec, CLUSTER);
    }

    @Test
    void portSettingsAndResultCodes() {
        PortInfo port = new PortInfo(CLUSTER, 80);
        port.SetStickyTime = 1;
        port.StickyTime = 60;
        port.SetWeightBound = 1;
        port.WeightBound = 50;
        port.SetType = 1;
        port.Type = 1;
        port.SetMethod = 1;
        port.iMethod = 1;
        assertEquals(0, exec.addPortNative(port));
        assertEquals(0, port.SetStickyTime, "applied flags are cleared");
        assertEquals(0, port.SetMethod);

        PortInfo got = new PortInfo(CLUSTER, 80);
        assertEquals(0, exec.getPortStatusNative(got));
        assertEquals(60, got.StickyTime);
        assertEquals(50, got.WeightBound);
        assertEquals(1, got.iMethod);
        assertEquals(1, got.Type);
        assertEquals(80, got.iCrossPort, "a port outside a group names itself, in host order");

        assertEquals(-14, exec.addPortNative(new PortInfo(CLUSTER, 80)), "the port exists");
        PortInfo cross = new PortInfo(CLUSTER, 443);
        cross.SetCrossPort = 1;
        cross.iCrossPort = 8443;
        assertNotEquals(0, exec.addPortNative(cross), "cross-port to a port that does not exist");
        assertEquals(-5, exec.addPortNative(new PortInfo("203.0.113.200", 80)));
        assertEquals(-12, exec.removePortNative(new PortInfo(CLUSTER, 81)));
        assertEquals(-5, exec.getPortStatusNative(new PortInfo("203.0.113.200", 80)));
        assertEquals(-3, exec.getPortReportNative(new PortInfo("300.1.1.1", 80)));
        assertEquals(-10, exec.getPortReportNative(new PortInfo(CLUSTER, 65536)));

        PortInfo report = new PortInfo(CLUSTER, 80);
        assertEquals(0, exec.getPortReportNative(report));
        assertEquals(0, report.NumServers);
        report.iConnectionsPerSecond = 3;
        assertEquals(0, exec.setPortCPSNative(report));
        assertEquals(0, exec.removePortNative(new PortInfo(CLUSTER, 80)));
    }

    @Test
    void portSettingsChangedInPlace() {
        HostFixture.port(exec, CLUSTER, 80);
        PortInfo set = new PortInfo(CLUSTER, 80);
        set.SetStickyTime = 1;
        set.StickyTime = 90;
        set.SetMaxHalfOpen = 1;
        set.iMaxHalfOpen = 25;
        assertEquals(0, exec.setPortStatusNative(set));
        assertEquals(0, set.SetStickyTime, "applied flags are cleared");

        PortInfo got = new PortInfo(CLUSTER, 80);
        assertEquals(0, exec.getPortStatusNative(got));
        assertEquals(90, got.StickyTime);
        assertEquals(25, got.iMaxHalfOpen);
        assertEquals(-12, exec.setPortStatusNative(new PortInfo(CLUSTER, 81)), "no such port");
        assertEquals(-10, exec.setPortStatusNative(new PortInfo(CLUSTER, 65536)));
    }

    @Test
    void portsListed() {
        HostFixture.port(exec, CLUSTER, 80);
        HostFixture.port(exec, CLUSTER, 443);
        StringBuffer list = new StringBuffer();
        assertEquals(0, exec.getPortsListNative(CLUSTER, list));
        assertTrue(list.toString().equals("+80+443") || list.toString().equals("+443+80"), list.toString());
        StringBuffer none = new StringBuffer();
        assertEquals(HostFixture.channelResult(-5), exec.getPortsListNative("203.0.113.200", none),
                "the cluster report's channel result");
        assertEquals("", none.toString());
        assertEquals(-3, exec.getPortsListNative(null, none));
    }

    @Test
    void serverLifeKeysAndStatus() {
        HostFixture.port(exec, CLUSTER, 80);
        ServerInfo s1 = HostFixture.server(exec, CLUSTER, 80, "abc", "192.0.2.21", 3);
        assertEquals(11101, s1.iServerIdKey);
        ServerInfo s2 = new ServerInfo(CLUSTER, 80, "x".repeat(64), "192.0.2.22");
        s2.SetRouterAddress = 1;
        s2._sRouterAddress = "192.0.2.1";
        s2.SetReturnAddress = 1;
        s2._sReturnAddress = "192.0.2.5";
        s2.SetCookieValue = 1;
        s2.CookieValue = "c\u00e9";
        assertEquals(0, exec.addServerNative(s2), "an ID of exactly 64 characters");

        ServerInfo got = new ServerInfo(CLUSTER, 80, null, null);
        got.iServerIdKey = s2.iServerIdKey;
        assertEquals(0, exec.getServerStatusNative(got));
        assertEquals("192.0.2.22", got.Address);
        assertEquals("192.0.2.1", got._sRouterAddress);
        assertEquals("192.0.2.5", got._sReturnAddress);
        assertEquals(1, got.IsRemote);
        assertEquals(80, got._iMapPort);
        assertEquals("c\u00e9", got.CookieValue);

        ServerInfo dup = new ServerInfo(CLUSTER, 80, "abc", "192.0.2.23");
        assertEquals(-18, exec.addServerNative(dup), "a server with that key exists");
        assertEquals(11101, dup.iServerIdKey, "the key is written even when the executor refuses");
        ServerInfo neg = new ServerInfo(CLUSTER, 80, "neg", "192.0.2.24");
        neg.SetWeight = 1;
        neg._iWeight = -1;
        assertEquals(-20, exec.addServerNative(neg));
        ServerInfo heavy = new ServerInfo(CLUSTER, 80, "heavy", "192.0.2.24");
        heavy.SetWeight = 1;
        heavy._iWeight = 5000;
        assertEquals(-20, exec.addServerNative(heavy), "above the port's weight bound");
        ServerInfo badMap = new ServerInfo(CLUSTER, 80, "map", "192.0.2.24");
        badMap._iMapPort = 70000;
        assertEquals(-78, exec.addServerNative(badMap));
        ServerInfo badAddr = new ServerInfo(CLUSTER, 80, "addr", "192.0.2.300");
        assertEquals(-17, exec.addServerNative(badAddr));
        assertEquals(-12, exec.addServerNative(new ServerInfo(CLUSTER, 81, "p", "192.0.2.25")), "no such port");

        ServerInfo local = new ServerInfo(CLUSTER, 80, "x".repeat(64), "192.0.2.22");
        local.iServerIdKey = s2.iServerIdKey;
        local.SetRouterAddress = 1;
        local._sRouterAddress = "0.0.0.0";
        assertEquals(0, exec.setServerStatusNative(local));
        assertEquals(0, exec.getServerStatusNative(got));
        assertEquals(0, got.IsRemote, "router 0.0.0.0 makes the server local");

        assertEquals(0, exec.setServerDownNative(s1));
        assertEquals(0, exec.setServerUpNative(s1));
        assertEquals(0, exec.getServerReportNative(s1));
        assertEquals(0, s1.TotalConnections);

        ServerInfo missing = new ServerInfo(CLUSTER, 80, "none", "192.0.2.29");
        missing.iServerIdKey = 4242;
        assertEquals(-19, exec.removeServerNative(missing));
        assertEquals(-19, exec.getServerStatusNative(missing));
        assertEquals(-12, exec.setServerDownNative(missing), "the list command fails as a whole");
        missing.ClusterAddress = "203.0.113.200";
        assertEquals(-5, exec.getServerReportNative(missing));

        StringBuffer list = new StringBuffer();
        int[] keys = new int[8];
        assertEquals(0, exec.getServersListNative(CLUSTER, 80, list, keys));
        // The server refused for its weight was added all the same (the weight is the refused step).
        assertEquals(3, list.toString().split("\\+", -1).length - 1, list.toString());
        assertTrue(list.toString().contains("+abc"), list.toString());
        assertTrue(list.toString().contains("+heavy"), list.toString());
        assertTrue(list.toString().contains("+" + "x".repeat(64)), list.toString());
        java.util.Set<Integer> keySet = new java.util.HashSet<>();
        for (int i = 0; i < 3; i++) keySet.add(keys[i]);
        assertTrue(keySet.contains(11101) && keySet.contains(s2.iServerIdKey), java.util.Arrays.toString(keys));

        StringBuffer shortList = new StringBuffer();
        assertEquals(-101, exec.getServersListNative(CLUSTER, 80, shortList, new int[1]), "an array shorter than the list");
        assertEquals("", shortList.toString());
        assertEquals(-10, exec.getServersListNative(CLUSTER, -1, shortList, keys));
        assertEquals(HostFixture.channelResult(-1), exec.getServersListNative(CLUSTER, 81, shortList, keys),
                "the port report's channel result");

        assertEquals(0, exec.removeServerNative(s1));
        assertEquals(-19, exec.removeServerNative(s1));
    }

    /**
     * A NAT server left on the default return address takes no connection, but
     * the natives that read the port report still answer for its port.
     */
    @Test
    void natServerWithoutReturnAddressKeepsThePortReadable() {
        PortInfo port = new PortInfo(CLUSTER, 8080);
        port.SetMethod = 1;
        port.iMethod = 1;
        assertEquals(0, exec.addPortNative(port));
        HostFixture.server(exec, CLUSTER, 8080, "bare", "192.0.2.21", 3);

        PortInfo report = new PortInfo(CLUSTER, 8080);
        assertEquals(0, exec.getPortReportNative(report));
        assertEquals(1, report.NumServers);
        StringBuffer servers = new StringBuffer();
        assertEquals(0, exec.getServersListNative(CLUSTER, 8080, servers, new int[4]));
        assertEquals("+bare", servers.toString());
        StringBuffer rules = new StringBuffer();
        assertEquals(0, exec.getRulesListNative(CLUSTER, 8080, rules));
        assertEquals("", rules.toString());
    }

    /** Runs the command tool against the same device; its exit status. */
    private static int tool(String... args) throws Exception {
        List<String> cmd = new ArrayList<>();
        cmd.add(System.getProperty("cmn.tool"));
        cmd.addAll(List.of(args));
        Process p = new ProcessBuilder(cmd).redirectErrorStream(true).redirectOutput(ProcessBuilder.Redirect.DISCARD).start();
        return p.waitFor();
    }

    /** The command tool and the natives name a server by one key: what one of them adds, the other finds. */
    @Test
    void toolAndNativesFindEachOthersServers() throws Exception {
        assumeTrue(System.getProperty("cmn.tool") != null, "the tool is given in host mode only");
        HostFixture.port(exec, CLUSTER, 80);
        // ID text, address; an ID that is the address is the tool's key when it has no --name.
        String[][] servers = {
            {"abc", "192.0.2.31"}, {"192.0.2.32", "192.0.2.32"}, {"n".repeat(32), "192.0.2.33"}, {"n".repeat(33), "192.0.2.34"},
        };
        for (String[] s : servers) {
            String id = s[0], address = s[1];
            String[] name = id.equals(address) ? new String[0] : new String[] {"--name", id};
            List<String> add = new ArrayList<>(List.of("server-add", CLUSTER, "80", address));
            add.addAll(List.of(name));
            assertEquals(0, tool(add.toArray(new String[0])), id);
            ServerInfo byNatives = new ServerInfo(CLUSTER, 80, id, "192.0.2.99");
            assertEquals(-18, exec.addServerNative(byNatives), "the natives' key names the tool's server: " + id);
            assertEquals(0, exec.getServerStatusNative(byNatives), id);
            assertEquals(address, byNatives.Address, id);
            assertEquals(0, exec.removeServerNative(byNatives), id);

            ServerInfo added = HostFixture.server(exec, CLUSTER, 80, id, address, 1);
            List<String> remove = new ArrayList<>(List.of("server-remove", CLUSTER, "80", address));
            remove.addAll(List.of(name));
            assertEquals(0, tool(remove.toArray(new String[0])), "the tool's key names the natives' server: " + id);
            assertEquals(-19, exec.getServerStatusNative(added), id);
        }
    }
}
