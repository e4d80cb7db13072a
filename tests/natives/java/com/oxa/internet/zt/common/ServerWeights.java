package com.oxa.internet.zt.common;

/** The weights of many servers of one port. */
public class ServerWeights {
    public String sClusterAddress;
    public int iPortNumber;
    public int[] iServerIdKey, iWeight, iAddress, iTotalConns, iActiveConns, iRC;
    public byte[] bFixedWeight;
    public String[] serverIds;

    public ServerWeights(String cluster, int port, int n) {
        sClusterAddress = cluster;
        iPortNumber = port;
        iServerIdKey = new int[n];
        iWeight = new int[n];
        iAddress = new int[n];
        iTotalConns = new int[n];
        iActiveConns = new int[n];
        iRC = new int[n];
        bFixedWeight = new byte[n];
        serverIds = new String[n];
    }

    public void setServerId(String id, int index) {
        serverIds[index] = id;
    }
}
