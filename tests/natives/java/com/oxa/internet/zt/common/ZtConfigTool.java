package com.oxa.internet.zt.common;

/**
 * A small command-line tool that configures a running dispatcher through
 * the natives: the non-forwarding address, one cluster, one TCP port
 * (MAC forwarding) and its servers, then prints the cluster list, the
 * cluster's ports and the port's servers.
 *
 *   java ZtConfigTool NFA CLUSTER PORT NAME=ADDRESS:WEIGHT...
 *
 * The device is $OXAZT_DEVICE, else /dev/oxazt. Exits 1 at the first
 * refused step, naming it and the natives' result.
 */
public final class ZtConfigTool {
    private static final CMNExecutorInterface EXEC = new CMNExecutorInterface();

    private ZtConfigTool() {}

    private static void check(String step, int rc) {
        if (rc != 0) {
            System.err.println(step + " failed: " + rc);
            System.exit(1);
        }
    }

    public static void main(String[] args) {
        if (args.length < 4) {
            System.err.println("usage: ZtConfigTool NFA CLUSTER PORT NAME=ADDRESS:WEIGHT...");
            System.exit(2);
        }
        String cluster = args[1];
        int port = Integer.parseInt(args[2]);

        ExecutorStatus status = new ExecutorStatus();
        status.SetNonForwardingAddress = 1;
        status.NFA = args[0];
        check("non-forwarding address", EXEC.setExecutorStatusNative(status));
        check("cluster " + cluster, EXEC.addClusterNative(new ClusterInfo(cluster)));
        PortInfo p = new PortInfo(cluster, port);
        p.SetType = 1;
        p.Type = 1; // TCP
        p.SetMethod = 1;
        p.iMethod = 0; // MAC forwarding
        check("port " + port, EXEC.addPortNative(p));
        for (int i = 3; i < args.length; i++) {
            String[] nameRest = args[i].split("=", 2);
            String[] addrWeight = nameRest[1].split(":", 2);
            ServerInfo s = new ServerInfo(cluster, port, nameRest[0], addrWeight[0]);
            s.SetWeight = 1;
            s._iWeight = Integer.parseInt(addrWeight[1]);
            check("server " + nameRest[0], EXEC.addServerNative(s));
        }

        StringBuffer clusters = new StringBuffer();
        check("cluster list", EXEC.getClustersListNative(clusters));
        System.out.println("clusters: " + clusters);
        StringBuffer ports = new StringBuffer();
        check("port list", EXEC.getPortsListNative(cluster, ports));
        System.out.println("ports: " + ports);
        StringBuffer servers = new StringBuffer();
        check("server list", EXEC.getServersListNative(cluster, port, servers, new int[args.length]));
        System.out.println("servers: " + servers);
    }
}
