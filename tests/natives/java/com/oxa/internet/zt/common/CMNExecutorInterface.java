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
}
