package com.oxa.internet.zt.common;

/** One rule of a port: its settings, status and report. */
public class RuleInfo {
    public String ClusterAddress, RuleName;
    public int PortNumber;
    public byte SetRuleType, SetBeginRange, SetEndRange, SetPriority, SetShareLevel, SetServiceTOS;
    public byte SetPattern, SetEvaluate, SetWhatAffinity, SetStickyTime, SetCookieName;
    public byte RuleType, bEvaluate;
    public String AddressBeginRange, AddressEndRange, ServiceTOS, Pattern, CookieName;
    public int BeginRange, EndRange, Priority, iShareLevel, WhatAffinity, StickyTime, NumServers;
    public int TimesFired, iUniqueId, iConnectionsPerSecond, ActiveConnections, iBytesPerSecond;

    public RuleInfo(String cluster, int port, String name) {
        ClusterAddress = cluster;
        PortNumber = port;
        RuleName = name;
    }
}
