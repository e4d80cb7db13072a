package com.oxa.internet.zt.common;

/** Sockets, ICMP echo and a shell command for the management service's health checks: libcmnsocket. */
public class CMNSocketInterface {
    static {
        System.loadLibrary("cmnsocket");
    }

    public native int systemCall(String command);
    public native int getSocket();
    public native int bind(int socket, int address);
    public native void close(int fd);
    public native int connect(int address, int socket, int port);
    public native int send(int socket, String text);
    public native int sendBytes(int socket, Object bytes);
    public native String recv(int socket);
    public native int select(int fd, int milliseconds);
    public native int getIcmpSocket(int localAddress);
    public native int sendPing(int socket, int destination, int id, int sequence);
    public native int recvPing(int socket, int id);
    public native int sendrecvPing(int socket, int destination, int alternate, int id, int sequence);
    public native int isAddressConfigured(String address);
}
