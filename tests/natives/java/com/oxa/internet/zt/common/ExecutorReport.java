package com.oxa.internet.zt.common;

/** The executor's counters, its version and the ICMP-response setting. */
public class ExecutorReport {
    public String NFA, Version;
    public int iTimeStarted, Pcktotal, Pcktoshort, Pcknonforw, PckVECdiscard, PckVECerror, PckVEClocal;
    public int PckVECownaddr, PckVECforward, Pckforwarderr, PcknotVEC, PckVECbroadcast, InconnHashBkts;
    public int NumClusters, iBytesPerSecond, iConnectionsPerSecond;
    public int iGotIcmpResp, iIcmpRespAddr;
}
