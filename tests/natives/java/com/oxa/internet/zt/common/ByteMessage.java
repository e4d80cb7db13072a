package com.oxa.internet.zt.common;

/** The bytes sendBytes sends: the first iNumBytes of abBytes. */
public class ByteMessage {
    public int iNumBytes;
    public byte[] abBytes;

    ByteMessage(byte[] bytes, int count) {
        abBytes = bytes;
        iNumBytes = count;
    }
}
