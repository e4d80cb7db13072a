package com.oxa.internet.zt.common;

/** Executor-wide settings (set and get executor status). */
public class ExecutorStatus {
    public byte SetNonForwardingAddress, SetSecondsWestOfGreenwich, SetTraceLevel, SetDefaultClusterMaxPorts;
    public byte SetFINCount, SetFINTimeout, SetClientGateway, SetDefaultPortMaxServers, SetDefaultPortStaleTimeout;
    public byte SetSharedBandwidth, SetDefaultPortStickyTime, SetDefaultPortAffinityType, SetDefaultPortWeightBound;
    public byte SetDefaultPortType, SetDefaultPortReplicate, SetMaxNumberOfClusters, SetWidePortNumber;
    public byte SetConfigFileName;
    public String NFA, ClientGateway, ConfigFileName;
    public int TraceLevel, DefaultClusterMaxPorts, FINCount, FINTimeout, DefaultPortMaxServers;
    public int DefaultPortStaleTimeout, iSharedBytesPerSecond, DefaultPortStickyTime, DefaultPortAffinityType;
    public int DefaultPortWeightBound, MaxNumberOfClusters, WidePortNumber;
    public char DefaultPortType, DefaultPortReplicate;
}
