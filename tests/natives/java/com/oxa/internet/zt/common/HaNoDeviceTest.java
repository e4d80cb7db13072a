package com.oxa.internet.zt.common;

import static org.junit.jupiter.api.Assertions.*;

import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** The high-availability natives' argument checks, and a command that cannot be delivered reported as a failure. */
@Tag("nodevice")
class HaNoDeviceTest {
    private final CMNExecutorInterface exec = new CMNExecutorInterface();

    @ParameterizedTest
    @CsvSource({"0", "65536", "31415x", "-1", "''"})
    void backupAddRefusesPortTexts(String port) {
        assertEquals(-10, exec.backupAddNative(1, 0, port));
    }

    @Test
    void undeliveredCommandsAreFailures() {
        assertNotEquals(0, exec.backupAddNative(1, 0, "31415"));
        assertNotEquals(0, exec.backupDelNative());
        assertEquals(-34, exec.addReachNative("192.0.2.1", "255.255.255.0", 1));
        assertEquals(-47, exec.delReachNative("192.0.2.1"));
        assertEquals(-35, exec.addHBNative("192.0.2.2", "192.0.2.3"));
        assertEquals(-47, exec.delHBNative("192.0.2.3"));
        assertEquals(-99, exec.chgReachNative(1, 1, 1));
        assertEquals(-36, exec.takeoverNative("192.0.2.2"));
        assertEquals(-17, exec.setTimersNative("1", "2", "3", "4", "5", "6", "7"));
    }

    @Test
    void textsThatDoNotConvert() {
        assertEquals(-46, exec.addReachNative("192.0.2.1", "mask", 1));
        assertEquals(-47, exec.addReachNative("bad", "mask", 1), "the address first");
        assertEquals(-46, exec.addHBNative("bad", "192.0.2.3"));
        assertEquals(-47, exec.addHBNative("192.0.2.2", "bad"));
        assertEquals(-47, exec.delReachNative("bad"));
        assertEquals(-1, exec.takeoverNative("bad"));
        assertEquals(-6, exec.setTimersNative("5", "x", "3", "4", "5", "6", "7"));
        assertEquals(-6, exec.setTimersNative("5", "6", "3", "4", "5", "6", null));
    }

    @Test
    void infoLeavesTheObjectWhenNothingAnswers() {
        HaInfo info = new HaInfo();
        info.haFsmAddress = -1;
        info.haRole = 77;
        assertNotEquals(0, exec.getHAInfoNative(info));
        assertEquals(77, info.haRole);
        assertEquals(-1, info.haFsmAddress);
    }
}
