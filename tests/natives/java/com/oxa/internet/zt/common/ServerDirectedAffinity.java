package com.oxa.internet.zt.common;

/** Affinity records that the management service places, removes and lists. */
public class ServerDirectedAffinity {
    public int iCommand, iClusterAddr, iPort, iNumAffinities, iResponse, iTime;
    public int[] aiClientAddr, aiServerAddr, aiNumActive, aiAgeOrResponse;

    public ServerDirectedAffinity(int n) {
        aiClientAddr = new int[n];
        aiServerAddr = new int[n];
        aiNumActive = new int[n];
        aiAgeOrResponse = new int[n];
    }
}
