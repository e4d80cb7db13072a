package com.oxa.internet.zt.common;

/** The state of one high-availability machine as getHAInfoNative fills it. */
public class HaInfo {
    public int haFsmAddress;
    public int haFsmMode;
    public int haRole;
    public int haStrategy;
    public int haState;
    public int haSubstate;
    public int haPort;
    public int haHBCount;
    public int haPeer;
    public int[] haLocal_Address = new int[32];
    public int[] haRemote_Address = new int[32];
    public int[] haStatus = new int[32];
    public int haReachCount;
    public int[] haAddress = new int[32];
    public int[] haMask = new int[32];
    public int[] haType = new int[32];
    public int[] haAddress_status = new int[32];
    public int[] haRemote_status = new int[32];
    public int[] haLTimeStamp = new int[32];
    public int[] haRTimeStamp = new int[32];
}
