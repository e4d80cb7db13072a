package com.oxa.internet.zt.common;

/**
 * The management service's view of the executor: the natives of
 * libcmnexecutor. The object arguments are any objects that carry the
 * fields a native reads and writes (see the classes beside this one).
 */
public class CMNExecutorInterface {
    static {
        System.loadLibrary("cmnexecutor");
    }

    // Command channel and the user-space executor.
    public native int isLoadedNative();
    public native int linuxUpNative();
    public native int solarisUpNative();
    public native String ScriptPrefixNative();
    public native String stopExecutorNative();
    public native String updateKernelNative();
    public native void setHVXServerModalityNative(byte flag);
    public native int loadUserExecutorNative();
    public native int startUserExecutorNative();
    public native int stopUserExecutorNative();
    public native int userExecutorProcessInitNative();
    public native int userExecutorProcessTermNative();
    public native int userExecutorStartedNative();

    // Executor and clusters.
    public native int setExecutorStatusNative(Object status);
    public native int getExecutorStatusNative(Object status);
    public native int setExecutorCPSNative(Object report);
    public native int getExecutorReportNative(Object report);
    public native int getIcmpInfoNative(Object icmp);
    public native int setIcmpInfoNative(Object icmp);
    public native int addClusterNative(Object cluster);
    public native int setClusterStatusNative(Object cluster);
    public native int removeClusterNative(Object cluster);
    public native int getClusterStatusNative(Object cluster);
    public native int getClusterReportNative(Object cluster);
    public native int setClusterCPSNative(Object cluster);
    public native int getClustersListNative(StringBuffer list);
    public native int checkMaxClustersNative();

    // Ports and servers.
    public native int addPortNative(Object port);
    public native int setPortStatusNative(Object port);
    public native int removePortNative(Object port);
    public native int getPortStatusNative(Object port);
    public native int getPortReportNative(Object port);
    public native int setPortCPSNative(Object port);
    public native int getPortsListNative(String cluster, StringBuffer list);
    public native int addServerNative(Object server);
    public native int setServerStatusNative(Object server);
    public native int removeServerNative(Object server);
    public native int setServerUpNative(Object server);
    public native int setServerDownNative(Object server);
    public native int getServerReportNative(Object server);
    public native int getServerStatusNative(Object server);
    public native int getServersListNative(String cluster, int port, StringBuffer list, int[] keys);
    public native int checkMaxPortsNative();
    public native int checkMaxServersNative();
    public native int setHostDownNative(Object host);
    public native int setHostUpNative(Object host);
    public native int removeHostNative(Object host);

    // Server weights and server-directed affinity.
    public native int getServerWeightsNative(Object weights, int n);
    public native int setServerWeightsNative(Object weights, int n);
    public native int serverDirectedAffinityNative(Object affinity);

    // Rules.
    public native int addRuleNative(Object rule);
    public native int setRuleStatusNative(Object rule);
    public native int removeRuleNative(Object rule);
    public native int getRuleStatusNative(Object rule);
    public native int getRuleReportNative(Object rule);
    public native int setRuleCPSNative(Object rule);
    public native int getRulesListNative(String cluster, int port, StringBuffer list);
    public native int getRuleServersListNative(Object rule, StringBuffer list);
    public native int addServertoRuleNative(Object rule, Object server);
    public native int removeServerfromRuleNative(Object rule, Object server);

    // Cluster addresses on interface aliases; the interface list.
    public native int configureClusterNative(Object config);
    public native int unconfigureClusterNative(Object config);
    public native int clusterConfigureStatusNative(Object config);
    public native int getClusterConfigureInfoNative(Object config);
    public native int getNicAddrNative(int address);
    public native int setInterfacesNative();
    public native int getInterfaceListNative();

    // Diagnostics: trace level, log ring, connection records by hand, reports.
    public native String xloglevelNative(int level);
    public native String xlogfilterNative(int mask);
    public native String xlogheadNative(int count, int offset);
    public native String xlogtailNative(int count);
    public native String xlogclearNative();
    public native int allocateConnectionNative(int client, int clientPort, int third, int key, int clusterPort, int cluster);
    public native int deallocateConnectionNative(int client, int clientPort, int third, int key, int clusterPort, int cluster);
    public native int getHalfOpenInfoNative(Object sink);
    public native int getAttackingAddrsNative(Object sink, int cluster, int port);
    public native String getAffinityInfoNative(int cluster, int port, int detail);
    public native String getConnectionInfoNative(int client, int clientPort, int cluster, int clusterPort, int server,
                                                 int serverPort, int detail);
    public native String xmiscNative(int sub, int a, int b, int d);
    public native int xDOSAttackNative(int a0, int a1, int a2, int a3, int a4, int a5, int a6, int a7);

    // High availability.
    public native int getHAInfoNative(Object info);
    public native int backupAddNative(int role, int strategy, String port);
    public native int backupDelNative();
    public native int addReachNative(String address, String mask, int type);
    public native int delReachNative(String address);
    public native int addHBNative(String local, String partner);
    public native int delHBNative(String address);
    public native int chgReachNative(int address, int status, int type);
    public native int takeoverNative(String address);
    public native int setTimersNative(String t1, String t2, String t3, String t4, String t5, String t6, String t7);
}
