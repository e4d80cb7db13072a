package com.oxa.internet.zt.common;

/** Address ints as the natives take them. */
final class Addr {
    private Addr() {}

    /** Host order: the most significant byte is the first octet. */
    static int host(String dotted) {
        int value = 0;
        for (String part : dotted.split("\\.")) value = (value << 8) | Integer.parseInt(part);
        return value;
    }

    /** The four network-order bytes of a socket address held in an int (this machine is little-endian). */
    static int net(String dotted) {
        return Integer.reverseBytes(host(dotted));
    }
}
