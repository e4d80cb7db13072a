/*
 * What a client prints for an executor's result code: one text per code that
 * a configuration command answers with. Codes without a row have no text.
 */
#pragma once

#include <cstdint>

#include "EXC_Types.h"

/* Pairs one executor result code with the text a client prints for it. */
struct EXC_ResultTextRow {
    int32_t iCode;
    const char* pszText;
};

/* Lookup takes the first row whose code matches, so the order of rows matters only for equal
   codes. EXC_ERR_PORT_NO_ELEMENT and EXC_ERR_NO_CONN_RECORD are both -2, so any -2 answer prints
   "no free port element". */
constexpr EXC_ResultTextRow EXC_aResultTexts[] = {
    {EXC_ERR_FAILED, "failed (no such port)"},
    {EXC_ERR_PORT_NO_ELEMENT, "no free port element"},
    {EXC_ERR_PORT_EXISTS, "port exists"},
    {EXC_ERR_TOO_MANY_PORTS, "too many ports"},
    {EXC_ERR_NO_CLUSTER, "no such cluster"},
    {EXC_ERR_CLUSTER_EXISTS, "cluster exists"},
    {EXC_ERR_TOO_MANY_CLUSTERS, "too many clusters"},
    {EXC_ERR_UNKNOWN_COMMAND, "unknown command"},
    {EXC_ERR_NO_SERVER, "no such server"},
    {EXC_ERR_SERVER_NO_ELEMENT, "no free server element"},
    {EXC_ERR_SERVER_EXISTS, "server exists"},
    {EXC_ERR_TOO_MANY_SERVERS, "too many servers"},
    {EXC_ERR_CLUSTER_IS_NFA, "cluster address is the non-forwarding address"},
    {EXC_ERR_NFA_IS_CLUSTER, "non-forwarding address is a cluster"},
    {EXC_ERR_WEIGHT_BOUND, "weight above the port's bound"},
    {EXC_ERR_SERVER_IS_CLUSTER, "server address is a cluster"},
    {EXC_ERR_NO_RULE, "no such rule"},
    {EXC_ERR_RULE_NO_ELEMENT, "no free rule element"},
    {EXC_ERR_RULE_EXISTS, "rule exists"},
    {EXC_ERR_TOO_MANY_RULES, "too many rules"},
    {EXC_ERR_NO_SERVER_LINK, "server not in the rule"},
    {EXC_ERR_LINK_NO_ELEMENT, "no free link element"},
    {EXC_ERR_LINK_EXISTS, "server already in the rule"},
    {EXC_ERR_PATTERN, "pattern does not parse"},
    {EXC_ERR_COLLOCATED_REFUSED, "collocated refused"},
    {EXC_ERR_STICKY_BITS, "bad sticky bits"},
    {EXC_ERR_RAT_FULL, "return-address table full"},
    {EXC_ERR_BAD_RETURN_ADDRESS, "bad return address (the non-forwarding address)"},
    {EXC_ERR_AFFINITY_KIND, "bad affinity kind"},
};

/* The text of a result code, or "" when it has none. */
constexpr const char* EXC_ResultText(int32_t iCode)
{
    /* A plain linear scan over the rows. It is constexpr, so a constant code can be resolved at
       compile time. */
    for (const EXC_ResultTextRow& row : EXC_aResultTexts)
        if (row.iCode == iCode) return row.pszText;
    /* Reached for success (0) and for every code without a row, such as EXC_ERR_NO_PORT (-24). The
       caller then gets an empty string rather than null, so it can print the result without
       checking. */
    return "";
}
