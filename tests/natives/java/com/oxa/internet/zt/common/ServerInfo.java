package com.oxa.internet.zt.common;

/** One server of a port: its settings, status and report. */
public class ServerInfo {
    public String ClusterAddress, sServerID, ActiveCookieID = "", Address;
    public int Port, iServerIdKey, _iMapPort;
    public byte SetWeight, SetFixedWeight, SetReturnAddress, SetRouterAddress, SetCollocated, SetSticky;
    public byte SetQuiesced, SetAdvisorRequest, SetAdvisorResponse, SetCookieValue;
    public int _iWeight, _iQuiesced;
    public byte _bFixedWeight, bCollocated, bSticky, IsRemote;
    public String _sReturnAddress, _sRouterAddress, _sAdvisorRequest, _sAdvisorResponse, CookieValue;
    public int TotalConnections, TotalTCPConnections, TotalUDPConnections, ActiveConnections;
    public int FINishedConnections, CompleteConnections, _iSavedWeight, iBytesPerSecond;

    public ServerInfo(String cluster, int port, String id, String address) {
        ClusterAddress = cluster;
        Port = port;
        sServerID = id;
        Address = address;
        _iMapPort = port;
    }
}
