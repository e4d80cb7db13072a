package com.oxa.internet.zt.common;

/** One cluster: its settings, status and report. */
public class ClusterInfo {
    public String Address, sPrimaryHost;
    public byte SetMaxNumberOfPorts, SetPrimaryHost, SetDefaultPortMaxServers, SetDefaultPortStickyTime;
    public byte SetDefaultPortAffinityType, SetDefaultPortWeightBound, SetDefaultPortStaleTimeout;
    public byte SetClusterProportions, SetSharedBandwidth, SetDefaultPortType, SetDefaultPortReplicate;
    public int MaxNumberOfPorts, DefaultPortMaxServers, DefaultPortStickyTime, DefaultPortAffinityType;
    public int DefaultPortWeightBound, DefaultPortStaleTimeout, iActiveConnsProp, iNewConnsProp;
    public int iPortSpecificProp, iSystemProp, iSharedBytesPerSecond;
    public char DefaultPortType, DefaultPortReplicate;
    public int NumPorts, SYNonActive, SYNonFINNed, FINs_Dropped, ACKs_Dropped, RSTs_Dropped, PKTs_Dropped;
    public int PKTnonExisting, QuiescNew, iBytesPerSecond, iConnectionsPerSecond;

    public ClusterInfo(String address) {
        Address = address;
    }
}
