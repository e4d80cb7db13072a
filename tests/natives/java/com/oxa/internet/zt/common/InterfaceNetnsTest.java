package com.oxa.internet.zt.common;

import static org.junit.jupiter.api.Assertions.*;

import java.nio.file.Files;
import java.nio.file.Path;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * Cluster addresses on aliases with the real ifconfig, in the namespace of
 * a running kernel host (eth0 192.0.2.2/24 with alias eth0:1 192.0.2.100);
 * the host's interface list (command 54) must see every change.
 */
@Tag("netns")
class InterfaceNetnsTest {
    private final CMNExecutorInterface exec = new CMNExecutorInterface();
    private final CMNSocketInterface sock = new CMNSocketInterface();

    private boolean aliasHolds(String address) {
        return exec.clusterConfigureStatusNative(new ClusterConfig(address)) == 0;
    }

    /** The host reads address changes from its netlink events: waits (bounded) until its list agrees. */
    private boolean aliasSeen(String address, boolean held) throws InterruptedException {
        for (int i = 0; i < 100 && aliasHolds(address) != held; i++) Thread.sleep(20);
        return aliasHolds(address) == held;
    }

    @Test
    void aliasAddedSeenAndRemoved() throws InterruptedException {
        assertTrue(exec.setInterfacesNative() >= 2, "eth0 and eth0:1 in the host's list");
        ClusterConfig config = new ClusterConfig("192.0.2.50");
        assertEquals(0, exec.configureClusterNative(config));
        assertTrue(aliasSeen("192.0.2.50", true));
        assertEquals(0, sock.isAddressConfigured("192.0.2.50"));
        assertEquals(0, exec.getClusterConfigureInfoNative(config));
        assertEquals("eth0", config.InterfaceName);
        assertEquals("255.255.255.0", config.NetMask);

        exec.setInterfacesNative();
        assertEquals(0, exec.configureClusterNative(new ClusterConfig("192.0.2.50")), "already on an entry");

        assertEquals(0, exec.unconfigureClusterNative(config));
        assertTrue(aliasSeen("192.0.2.50", false));
        assertEquals(-1, sock.isAddressConfigured("192.0.2.50"));
        assertEquals(-63, exec.getClusterConfigureInfoNative(config));
        assertEquals(-63, exec.unconfigureClusterNative(config), "nothing left to remove");
    }

    @Test
    void nextAliasNumberAndNamedAlias() throws InterruptedException {
        exec.setInterfacesNative();
        ClusterConfig named = new ClusterConfig("192.0.2.60", "eth0:7", "255.255.255.0");
        assertEquals(0, exec.configureClusterNative(named));
        assertTrue(aliasSeen("192.0.2.60", true));
        exec.setInterfacesNative();
        ClusterConfig next = new ClusterConfig("192.0.2.61");
        assertEquals(0, exec.configureClusterNative(next));
        // eth0:7 is the highest alias: the next one is eth0:8.
        assertTrue(aliasSeen("192.0.2.61", true));
        assertEquals(0, exec.getClusterConfigureInfoNative(next));
        assertEquals("eth0", next.InterfaceName);
        assertEquals(0, sock.systemCall("ip -4 addr show dev eth0 | grep -q '192.0.2.61/24 .* eth0:8$'"));
        assertEquals(0, exec.unconfigureClusterNative(next));
        assertEquals(0, exec.unconfigureClusterNative(named));
        assertTrue(aliasSeen("192.0.2.60", false));
    }

    @Test
    void nicAddressIgnoresAliases() {
        exec.setInterfacesNative();
        assertEquals(Addr.net("192.0.2.2"), exec.getNicAddrNative(Addr.net("192.0.2.77")));
        assertEquals(0, exec.getNicAddrNative(Addr.net("203.0.113.7")));
    }

    @ParameterizedTest
    @CsvSource({
        "192.0.2.2, -63",   // on eth0 itself, not on an alias
        "203.0.113.9, -63", // nowhere
        "not-an-address, -63",
    })
    void unconfigureFindsOnlyAliases(String address, int expected) {
        assertEquals(expected, exec.unconfigureClusterNative(new ClusterConfig(address)));
    }

    @Test
    void noInterfaceOnTheNetwork() {
        exec.setInterfacesNative();
        assertEquals(-62, exec.configureClusterNative(new ClusterConfig("203.0.113.5")));
        assertEquals(-62, exec.configureClusterNative(new ClusterConfig("203.0.113.5", "eth9", "255.255.255.0")));
        assertEquals(-21, exec.configureClusterNative(new ClusterConfig("x.y")));
    }

    @ParameterizedTest
    @CsvSource(delimiter = '|', value = {
        "eth0;touch /tmp/cmn-injected|255.255.255.0",
        "eth0;reboot|255.255.255.0",
        "eth0 up|255.255.255.0",
        "$(touch /tmp/cmn-injected)|255.255.255.0",
        "eth0:1234567890123|255.255.255.0",
        "eth0|255.255.255.0;touch /tmp/cmn-injected",
        "eth0|mask",
    })
    void namesAndMasksThatCannotGoIntoTheCommandAreRefused(String name, String mask) {
        assertEquals(-21, exec.configureClusterNative(new ClusterConfig("192.0.2.70", name, mask)));
        assertFalse(Files.exists(Path.of("/tmp/cmn-injected")));
        assertFalse(aliasHolds("192.0.2.70"));
    }

    @Test
    void interfaceListNativeDoesNothing() {
        assertEquals(-1, exec.getInterfaceListNative());
    }

    @ParameterizedTest
    @CsvSource({"192.0.2.2, 0", "192.0.2.100, 0", "192.0.2.10, -1", "192.0.2.1, -1", "192.0.2.1000, -1", "'', -1"})
    void addressConfiguredIsAnExactMatch(String address, int expected) {
        assertEquals(expected, sock.isAddressConfigured(address));
    }
}
