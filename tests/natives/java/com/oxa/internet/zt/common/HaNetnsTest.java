package com.oxa.internet.zt.common;

import static org.junit.jupiter.api.Assertions.*;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * The high-availability natives against the kernel host of the namespace run
 * (non-forwarding address 192.0.2.2): the pairing, heartbeat pairs and reach
 * targets configured, read back through getHAInfoNative and removed; what
 * the executor refuses comes back as a failure.
 */
@Tag("netns")
class HaNetnsTest {
    /** haFsmAddress values that select a machine whatever its address. */
    static final int PRIMARY = -1, BACKUP = 0;
    static final int IDLE = 0, LISTEN = 1, ACTIVE = 2;
    static final int NO_PEER = 255;
    /** The channel's result when the executor answers -1. */
    static final int REFUSED = HostFixture.channelResult(-1);
    static final String NFA = HostFixture.NFA, PARTNER = "192.0.2.3";
    private final CMNExecutorInterface exec = new CMNExecutorInterface();

    private HaInfo read(int machine) {
        HaInfo info = new HaInfo();
        info.haFsmAddress = machine;
        assertEquals(0, exec.getHAInfoNative(info));
        return info;
    }

    private static String text(int host) {
        return (host >>> 24) + "." + ((host >>> 16) & 255) + "." + ((host >>> 8) & 255) + "." + (host & 255);
    }

    @BeforeEach
    void nfa() {
        HostFixture.setNfa(exec);
    }

    /** Every test leaves the machines idle and their lists empty, also after a failure. */
    @AfterEach
    void removeEverything() {
        exec.backupDelNative();
        HaInfo info = read(PRIMARY);
        for (int i = 0; i < info.haHBCount; i++) exec.delHBNative(text(info.haRemote_Address[i]));
        for (int i = 0; i < info.haReachCount; i++) exec.delReachNative(text(info.haAddress[i]));
        info = read(PRIMARY);
        assertEquals(0, info.haHBCount + info.haReachCount, "left clean");
    }

    @ParameterizedTest(name = "role {0}, strategy {1}, port {2}")
    @CsvSource({
        // role, strategy, port, mode, primary machine's address and role, backup machine's address, role and state
        "0, 0, 31415, 1, 192.0.2.2, 0, 0.0.0.0,   0, 0",
        "1, 1, 1,     1, 192.0.2.3, 1, 0.0.0.0,   1, 0",
        "2, 1, 65535, 2, 192.0.2.2, 0, 192.0.2.3, 1, 1",
    })
    void pairingConfiguredReadBackAndRemoved(int role, int strategy, int port, int mode, String primaryAddress,
                                             int primaryRole, String backupAddress, int backupRole, int backupState) {
        assertEquals(0, exec.addHBNative(NFA, PARTNER));
        assertEquals(0, exec.backupAddNative(role, strategy, Integer.toString(port)));

        HaInfo primary = read(PRIMARY);
        assertEquals(mode, primary.haFsmMode);
        assertEquals(Addr.host(primaryAddress), primary.haFsmAddress);
        assertEquals(primaryRole, primary.haRole);
        assertEquals(strategy, primary.haStrategy);
        assertEquals(LISTEN, primary.haState, "created: listening for its partner");
        assertEquals(0, primary.haSubstate, "not synchronised");
        assertEquals(port, primary.haPort);
        assertEquals(NO_PEER, primary.haPeer);
        assertEquals(1, primary.haHBCount);
        assertEquals(Addr.host(NFA), primary.haLocal_Address[0]);
        assertEquals(Addr.host(PARTNER), primary.haRemote_Address[0]);
        assertEquals(0, primary.haStatus[0], "no beat heard yet");
        assertEquals(0, primary.haReachCount);

        HaInfo backup = read(BACKUP);
        assertEquals(mode, backup.haFsmMode);
        assertEquals(Addr.host(backupAddress), backup.haFsmAddress);
        assertEquals(backupRole, backup.haRole);
        assertEquals(backupState, backup.haState, "the second machine runs only when mutual");
        assertEquals(port, backup.haPort);

        HaInfo byAddress = read(Addr.host(primaryAddress));
        assertEquals(primaryRole, byAddress.haRole, "the machine chosen by its own address");

        assertEquals(0, exec.backupDelNative());
        primary = read(PRIMARY);
        assertEquals(IDLE, primary.haState);
        assertEquals(1, primary.haFsmMode);
        assertEquals(IDLE, read(BACKUP).haState);
        assertEquals(1, primary.haHBCount, "the pair outlives the pairing");
        assertEquals(0, exec.delHBNative(PARTNER));
        assertEquals(0, read(PRIMARY).haHBCount);
        assertEquals(0, read(BACKUP).haHBCount);
    }

    @Test
    void listsFillToThirtyTwoAreReadBackInOrderAndShrink() {
        String[] masks = {"255.255.255.0", "255.255.0.0", "255.255.255.128", "255.255.255.252"};
        for (int i = 0; i < 32; i++) {
            assertEquals(0, exec.addHBNative(NFA, "192.0.2." + (200 + i)));
            assertEquals(0, exec.addReachNative("192.0.2." + (150 + i), masks[i % 4], i % 3));
        }
        assertEquals(-35, exec.addHBNative(NFA, "192.0.2.240"), "33 pairs: the list is full");
        assertEquals(-34, exec.addReachNative("192.0.2.190", "255.255.255.0", 1), "33 targets");

        for (int machine : new int[] {PRIMARY, BACKUP}) {
            HaInfo info = read(machine);
            assertEquals(32, info.haHBCount);
            assertEquals(32, info.haReachCount);
            for (int i = 0; i < 32; i++) {
                assertEquals(Addr.host(NFA), info.haLocal_Address[i]);
                assertEquals(Addr.host("192.0.2." + (200 + i)), info.haRemote_Address[i]);
                assertEquals(Addr.host("192.0.2." + (150 + i)), info.haAddress[i]);
                assertEquals(Addr.host(masks[i % 4]), info.haMask[i]);
                assertEquals(i % 3, info.haType[i]);
                assertEquals(0, info.haAddress_status[i] | info.haRemote_status[i] | info.haLTimeStamp[i]
                                    | info.haRTimeStamp[i]);
            }
        }

        // A target's new local status (the address as the executor stores it: network order).
        assertEquals(0, exec.chgReachNative(Addr.net("192.0.2.155"), 2, 1));
        HaInfo changed = read(PRIMARY);
        assertEquals(2, changed.haAddress_status[5]);
        assertNotEquals(0, changed.haLTimeStamp[5], "the time of the change");
        assertEquals(0, changed.haRemote_status[5]);
        assertEquals(2, read(BACKUP).haAddress_status[5], "both machines");

        assertEquals(0, exec.delHBNative("192.0.2.210"));
        assertEquals(0, exec.delReachNative("192.0.2.160"));
        for (int machine : new int[] {PRIMARY, BACKUP}) {
            HaInfo info = read(machine);
            assertEquals(31, info.haHBCount);
            assertEquals(31, info.haReachCount);
            assertEquals(Addr.host("192.0.2.211"), info.haRemote_Address[10], "the rest close up in order");
            assertEquals(Addr.host("192.0.2.161"), info.haAddress[10]);
        }
    }

    @Test
    void refusalsAreFailures() {
        assertEquals(REFUSED, exec.backupAddNative(0, 0, "31415"), "no heartbeat pair from the NFA");
        assertEquals(0, exec.addHBNative(NFA, PARTNER));
        assertEquals(REFUSED, exec.backupAddNative(3, 0, "31415"), "a role above 2");
        assertEquals(IDLE, read(PRIMARY).haState, "nothing created");

        // Absent entries: the same refusal from every list command, mapped by each native.
        assertEquals(-47, exec.delHBNative("192.0.2.9"));
        assertEquals(-47, exec.delReachNative("192.0.2.9"));
        assertEquals(-99, exec.chgReachNative(Addr.net("192.0.2.9"), 1, 0));

        HaInfo untouched = new HaInfo();
        untouched.haFsmAddress = Addr.host("192.0.2.9");
        untouched.haRole = 77;
        assertEquals(REFUSED, exec.getHAInfoNative(untouched), "no machine has that address");
        assertEquals(77, untouched.haRole);
        assertEquals(Addr.host("192.0.2.9"), untouched.haFsmAddress);

        assertEquals(0, exec.backupAddNative(1, 1, "31415"));
        assertEquals(-36, exec.takeoverNative(PARTNER), "a listening machine may not take over");
        assertEquals(0, exec.backupAddNative(2, 0, "40000"), "a second pairing replaces the first");
        HaInfo replaced = read(PRIMARY);
        assertEquals(2, replaced.haFsmMode);
        assertEquals(40000, replaced.haPort);
        assertEquals(-17, exec.setTimersNative("1", "2", "3", "4", "5", "6", "7"), "no executor takes the seven");
    }

    @Test
    void aLonePrimaryBecomesActive() throws InterruptedException {
        assertEquals("OK\n", exec.xmiscNative(33, 1, 1, 0), "first timer: one second");
        try {
            assertEquals(0, exec.addHBNative(NFA, PARTNER));
            assertEquals(0, exec.backupAddNative(0, 1, "31415"));
            int state = read(PRIMARY).haState;
            for (int i = 0; i < 50 && state != ACTIVE; i++) {
                Thread.sleep(100);
                state = read(PRIMARY).haState;
            }
            assertEquals(ACTIVE, state, "no partner answered within the first timer");
            assertEquals(-36, exec.takeoverNative(NFA), "already active");
            assertEquals(0, exec.backupDelNative());
            assertEquals(IDLE, read(PRIMARY).haState);
        } finally {
            exec.backupDelNative();
            exec.xmiscNative(33, 1, 7, 0); // near the default (15 half-second ticks): the other tests read LISTEN
        }
    }
}
