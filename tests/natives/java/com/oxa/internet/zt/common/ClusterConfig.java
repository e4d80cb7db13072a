package com.oxa.internet.zt.common;

/** A cluster address and, when ConfigInfoProvided is 1, the interface and netmask it goes on. */
public class ClusterConfig {
    public String Address;
    public byte ConfigInfoProvided;
    public String InterfaceName;
    public String NetMask;

    ClusterConfig(String address) {
        Address = address;
    }

    ClusterConfig(String address, String interfaceName, String netMask) {
        Address = address;
        ConfigInfoProvided = 1;
        InterfaceName = interfaceName;
        NetMask = netMask;
    }
}
