package com.oxa.internet.zt.common;

import static org.junit.jupiter.api.Assertions.*;

import java.util.Arrays;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;

/**
 * The socket natives from the dispatcher's namespace (192.0.2.2) to its
 * neighbours: a TCP server on 192.0.2.20:8080 that first sends 6,000 bytes
 * of 'x' and then echoes, and an echo responder on 192.0.2.22 (alternate
 * address 192.0.2.23) that answers each request with an echo request, a
 * reply with another identifier and then the real reply from the alternate.
 */
@Tag("netns")
class SocketNetnsTest {
    private final CMNSocketInterface sock = new CMNSocketInterface();

    @Test
    void connectSendAndReceiveInPieces() {
        int s = sock.getSocket();
        assertTrue(s >= 0);
        assertEquals(0, sock.connect(Addr.host("192.0.2.20"), s, 8080));
        StringBuilder got = new StringBuilder();
        String first = sock.recv(s);
        assertTrue(first.length() <= 4095, "one receive is at most 4,095 bytes");
        got.append(first);
        for (int i = 0; i < 100 && got.length() < 6000; i++) {
            assertEquals(1, sock.select(s, 2000));
            got.append(sock.recv(s));
        }
        assertEquals("x".repeat(6000), got.toString());

        assertEquals(0, sock.select(s, 300), "nothing more arrives");
        assertEquals(5, sock.send(s, "hello"));
        assertEquals(1, sock.select(s, 2000));
        assertEquals("hello", sock.recv(s));

        byte[] bytes = "abcdef".getBytes();
        assertEquals(4, sock.sendBytes(s, new ByteMessage(bytes, 4)));
        assertEquals(1, sock.select(s, 2000));
        assertEquals("abcd", sock.recv(s));
        assertEquals(-999, sock.sendBytes(s, new ByteMessage(bytes, 0)));
        assertEquals(-1, sock.sendBytes(s, new ByteMessage(bytes, 7)), "more than the array holds: nothing sent");
        assertEquals(0, sock.select(s, 300));
        sock.close(s);
    }

    @Test
    void connectAndBindRefusals() {
        int s = sock.getSocket();
        assertEquals(-1, sock.connect(-1, s, 8080));
        assertEquals(-1, sock.connect(Addr.host("192.0.2.20"), s, 8081), "nobody listens");
        sock.close(s);
        s = sock.getSocket();
        assertEquals(-1, sock.bind(s, Addr.host("203.0.113.1")), "not a local address (the socket is closed)");
        s = sock.getSocket();
        int port = sock.bind(s, Addr.host("192.0.2.2"));
        assertTrue(port > 0);
        sock.close(s);
    }

    @Test
    void selectRefusesDescriptorsItCannotWatch() {
        assertEquals(-1, sock.select(-1, 10));
        assertEquals(-1, sock.select(1024, 10));
        assertEquals(-1, sock.select(5000, 10));
    }

    @Test
    void echoAnsweredByTheDestination() {
        int icmp = sock.getIcmpSocket(Addr.host("192.0.2.2"));
        assertTrue(icmp >= 0);
        assertEquals(Addr.net("192.0.2.20"),
                     sock.sendrecvPing(icmp, Addr.net("192.0.2.20"), Addr.net("192.0.2.23"), 4711, 1));
        sock.close(icmp);
    }

    @Test
    void echoAnsweredByTheAlternatePastRepliesThatAreNotOurs() {
        int icmp = sock.getIcmpSocket(Addr.host("192.0.2.2"));
        assertEquals(Addr.net("192.0.2.23"),
                     sock.sendrecvPing(icmp, Addr.net("192.0.2.22"), Addr.net("192.0.2.23"), 4712, 9));
        sock.close(icmp);
    }

    @Test
    void anEchoRequestIsNotAReply() {
        int icmp = sock.getIcmpSocket(Addr.host("192.0.2.2"));
        assertEquals(0, sock.sendPing(icmp, Addr.net("192.0.2.22"), 4713, 3));
        int[] got = new int[3];
        for (int i = 0; i < 3; i++) got[i] = sock.recvPing(icmp, 4713);
        // An echo request, a reply with another id (both 0) and the reply from the alternate, in any order.
        Arrays.sort(got);
        int[] want = {0, 0, Addr.net("192.0.2.23")};
        Arrays.sort(want);
        assertArrayEquals(want, got);
        assertEquals(-1, sock.recvPing(icmp, 4713), "nothing more: the wait ends");
        sock.close(icmp);
    }

    @Test
    void systemCallRunsItsCommand() {
        assertEquals(0, sock.systemCall("true"));
        assertEquals(3, sock.systemCall("exit 3"));
    }
}
