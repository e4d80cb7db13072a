package com.oxa.internet.zt.common;

/** One port of a cluster: its settings, status and report. */
public class PortInfo {
    public String ClusterAddress;
    public int PortNumber;
    public byte SetMaxNumberOfServers, SetStickyTime, SetAffinityType, SetStaleTimeout, SetStickyBits;
    public byte SetWeightBound, SetType, SetMethod, SetReplicate, SetMaxHalfOpen, SetCrossPort;
    public int MaxNumberOfServers, StickyTime, AffinityType, StaleTimeout, iStickyBits, WeightBound;
    public int iMethod, Replicate, iMaxHalfOpen, iCrossPort;
    public char Type;
    public int NumServers, NumNodesDown, NumNodesLocal, MaxWeight, iConnectionsPerSecond;
    public int ActiveConnections, iNumHalfOpen, iBytesPerSecond;

    public PortInfo(String cluster, int port) {
        ClusterAddress = cluster;
        PortNumber = port;
    }
}
