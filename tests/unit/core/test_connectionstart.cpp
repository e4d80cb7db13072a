/*
 * Connection start, continuation and forwarding, driven through the
 * per-packet decision: the counter-conservation harness over every way a
 * connection can end, the NAT pair, the SYN-flood guard's timeline and the
 * FTP rule.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "EXC_AffinityTable.h"
#include "EXC_ConnectionRecord.h"
#include "EXC_ConnectionTable.h"
#include "EXC_MemoryPool.h"
#include "EXC_ReturnAddressTable.h"
#include "config_fixture.h"
#include "pool_use.h"

namespace {

constexpr uint32_t kReturnAddr = EXC_WireAddr(192, 0, 2, 251);
constexpr uint32_t kGateway = EXC_WireAddr(192, 0, 2, 1);

constexpr uint8_t SYN = EXC_TCP_SYN, ACK = EXC_TCP_ACK, FIN = EXC_TCP_FIN, RST = EXC_TCP_RST;

enum PortKind { kMac, kGre, kNat, kSticky, kStickyNat, kGuarded, kGuardedNat, kFtp };

/* Every count that must come back to where it started after a connection has gone. */
struct Counts {
    uint32_t ulServerActive = 0, ulServerFin = 0, ulServerHalfOpen = 0;
    uint32_t ulPortActive = 0, ulPortHalfOpen = 0;
    uint32_t ulExecFin = 0, ulAffinityUses = 0, ulEphemeralInUse = 0, ulPoolInUse = 0;
    bool operator==(const Counts&) const = default;
};

std::string ToText(const Counts& c)
{
    return "srvA=" + std::to_string(c.ulServerActive) + " srvF=" + std::to_string(c.ulServerFin) +
           " srvH=" + std::to_string(c.ulServerHalfOpen) + " portA=" + std::to_string(c.ulPortActive) +
           " portH=" + std::to_string(c.ulPortHalfOpen) + " execF=" + std::to_string(c.ulExecFin) +
           " aff=" + std::to_string(c.ulAffinityUses) + " eph=" + std::to_string(c.ulEphemeralInUse) +
           " pool=" + std::to_string(c.ulPoolInUse);
}

/* A scripted step: a packet from the client ('C') or the server ('S'), or an action on the connection. */
/*
 * kFlood: SYNs from ulArg other clients, then a reset from each that still has a record.
 * kSynPartnerTaken: a SYN while the key its NAT partner would get is already in the table.
 */
enum Action { kPkt, kExpire, kWeight0, kMarkDown, kDelete, kBreakReturn, kExpect, kFlood, kSynPartnerTaken };
struct Step {
    Action a;
    char cWho;
    uint8_t f;
    uint32_t ulArg;
};

class ConnectionStartTest : public ConfigFixture {
protected:
    void SetUp() override
    {
        ConfigFixture::SetUp();
        pexec->ClientGateway = kGateway;
        pclus->MaxNumberOfPorts = 16;
        apport[kMac] = pport;
        apport[kGre] = NewPort(81);
        apport[kNat] = NewPort(8080);
        apport[kSticky] = NewPort(82);
        apport[kStickyNat] = NewPort(8081);
        apport[kGuarded] = NewPort(83);
        apport[kGuardedNat] = NewPort(8082);
        apport[kFtp] = NewPort(21);
        SetMethodNat(apport[kNat]);
        SetMethodNat(apport[kStickyNat]);
        SetMethodNat(apport[kGuardedNat]);
        /* Sticky wherever an affinity use could be lost: the guard's purge and drop, FTP-follow records. */
        for (int k : {kSticky, kStickyNat, kGuarded, kFtp}) MakeSticky(apport[k], 300);
        SetMaxHalfOpen(apport[kGuarded], 2);
        SetMaxHalfOpen(apport[kGuardedNat], 2);
        uint32_t ulKey = 1;
        for (int k = kMac; k <= kFtp; k++) {
            const uint8_t ucType = k == kGre ? EXC_SERVER_REMOTE : EXC_SERVER_LOCAL;
            NatServer(apport[k], ulKey++, ucType);
            if (k != kFtp) NatServer(apport[k], ulKey++, ucType);
        }
    }

    Port* NewPort(uint16_t usPort)
    {
        Port* pp = nullptr;
        EXPECT_EQ(EXC_CInsertPort(pclus, EXC_Htons(usPort), &pp), EXC_OK);
        return pp;
    }
    void SetMethodNat(Port* pp)
    {
        PortPayload pl = PortPl();
        pl.SetMethod = 1;
        pl.iMethod = EXC_PAYLOAD_METHOD_NAT;
        ASSERT_EQ(UpdatePort(pp, pl), EXC_OK);
    }
    void SetMaxHalfOpen(Port* pp, uint32_t ulMax)
    {
        PortPayload pl = PortPl();
        pl.SetMaxHalfOpen = 1;
        pl.iMaxHalfOpen = ulMax;
        ASSERT_EQ(UpdatePort(pp, pl), EXC_OK);
    }
    /* A server with map port 80, the NAT return address and a router address. */
    Server* NatServer(Port* pp, uint32_t ulKey, uint8_t ucType = EXC_SERVER_LOCAL)
    {
        Server* ps = nullptr;
        const uint8_t mac[6] = {2, 0, 0, 0, 0, static_cast<uint8_t>(ulKey)};
        EXPECT_EQ(EXC_PInsertServer(pp, "srv", ulKey, EXC_WireAddr(198, 51, 100, static_cast<uint8_t>(ulKey)),
                                    EXC_Htons(80), mac, "", "", &ps),
                  EXC_OK);
        ServerPayload pl = ServerPl();
        pl.SetWeight = 1;
        pl._iWeight = 10;
        pl.SetReturnAddress = 1;
        pl._sReturnAddress = kReturnAddr;
        pl.SetRouterAddress = 1;
        pl._sRouterAddress = EXC_WireAddr(198, 51, 100, 254);
        std::memcpy(pl.ucPhysicalAddress, mac, 6);
        pl.SetSticky = 1;
        pl.bSticky = 1;
        if (ucType != EXC_SERVER_LOCAL) {
            pl.SetServerType = 1;
            pl.ucServerType = ucType;
        }
        EXPECT_EQ(EXC_SUpdateServer(ps, &pl), EXC_OK);
        return ps;
    }

    /* One TCP packet through the decision. */
    int32_t Send(IPDataPacket pkt, HPRC* phprc = nullptr)
    {
        HPRC hprc;
        Cluster* pc = nullptr;
        Server* ps = nullptr;
        pkt.iProtocol = EXC_IPDP_TCP;
        return EXC_EHandlePacket(pexec, &pkt, EXC_IPDP_TCP, 0, &pc, &ps, phprc != nullptr ? phprc : &hprc);
    }
    static IPDataPacket ClientPkt(uint32_t ulClient, uint16_t usPort, uint8_t f, uint16_t usClientPort = 40000)
    {
        IPDataPacket pkt;
        std::memset(&pkt, 0, sizeof(pkt));
        pkt.da = kClusterAddr;
        pkt.dp = EXC_Htons(usPort);
        pkt.sa = ulClient;
        pkt.sp = EXC_Htons(usClientPort);
        pkt.f = f;
        pkt.seq = 1000;
        pkt.ack = 2000;
        return pkt;
    }
    /* A server's reply to the partner record's return address and ephemeral port. */
    static IPDataPacket ServerPkt(const ConnectionRecord* pcrPartner, uint8_t f)
    {
        IPDataPacket pkt;
        std::memset(&pkt, 0, sizeof(pkt));
        pkt.da = pcrPartner->ulClusterAddr;
        pkt.dp = pcrPartner->ulClusterPort;
        pkt.sa = pcrPartner->clientAddr;
        pkt.sp = pcrPartner->usClientPort;
        pkt.f = f;
        return pkt;
    }
    ConnectionRecord* Find(uint32_t ulClient, uint16_t usPort, uint16_t usClientPort = 40000)
    {
        ConnectionRecord* pcr = nullptr;
        EXC_CTFindRecord(pctTheZTConnectionTable, kClusterAddr, ulClient, EXC_Htons(usPort), EXC_Htons(usClientPort),
                         &pcr);
        return pcr;
    }

    uint32_t AffinityUses(Port* pp)
    {
        uint32_t ul = 0;
        if (pp->pat == nullptr || pp->pat->pate == nullptr) return 0;
        for (uint32_t i = 0; i < EXC_AT_NUM_BUCKETS; i++)
            for (PoolElement* pmpe = pp->pat->pate[i]; pmpe != nullptr; pmpe = pmpe->pmpeNext)
                ul += EXC_MPObject<AffinityRecord>(pmpe)->num;
        return ul;
    }
    static uint32_t EphemeralInUse()
    {
        ReturnAddressRecord* prar = nullptr;
        if (EXC_RATSelectRecord(pratTheZTReturnAddressTable, kReturnAddr, &prar) != 0) return 0;
        uint32_t ul = 0;
        for (uint32_t i = 0; i < EXC_EPT_BITMAP_BYTES; i++) ul += __builtin_popcount(prar->ept.aucPortBits[i]);
        return ul;
    }
    uint32_t PoolInUse() { return PoolElementsInUse(pexec->mpConnectionRecords); }
    Counts Snapshot(Port* pp)
    {
        Counts c;
        for (Server* ps = pp->pserverHead; ps != nullptr; ps = ps->pserverNext) {
            c.ulServerActive += ps->ulActiveConnections;
            c.ulServerFin += ps->ulFINishedConnections;
            c.ulServerHalfOpen += ps->ulNumHalfOpen;
        }
        c.ulPortActive = pp->ulActiveConnections;
        c.ulPortHalfOpen = pp->ulNumHalfOpen;
        c.ulExecFin = pexec->ulFINConnections;
        c.ulAffinityUses = AffinityUses(pp);
        c.ulEphemeralInUse = EphemeralInUse();
        c.ulPoolInUse = PoolInUse();
        return c;
    }
    void Collect(uint32_t ulSeconds)
    {
        TH_SetTime(TH_Time() + ulSeconds);
        EXC_CTGarbageCollect(pctTheZTConnectionTable);
    }

    /* A record made by command for the client on the port's first server, ended: it waits for a SYN. */
    void CommandMadeRecord(Port* pp, uint32_t ulClient)
    {
        ConnectionRecord* pcr = nullptr;
        EXC_LockGuard guard(&pexec->lockConnectionTable);
        ASSERT_EQ(EXC_CTInsertRecord(pctTheZTConnectionTable, kClusterAddr, ulClient, pp->usPort, EXC_Htons(40000),
                                     &pcr),
                  0);
        pcr->psrv = pp->pserverHead;
        pcr->ucFlags = EXC_CRF_ENDED | EXC_CRF_ALLOCATED;
    }
    /* A client of the port (203.0.113.ucClient) with a record made by command on the port's first server. */
    struct CommandMade {
        Port* pp;
        uint16_t usPort;
        uint32_t ulClient;
        Server* ps;
    };
    CommandMade CommandMadeClient(Port* pp, uint8_t ucClient)
    {
        const uint32_t ulClient = EXC_WireAddr(203, 0, 113, ucClient);
        CommandMadeRecord(pp, ulClient);
        return {pp, EXC_Ntohs(pp->usPort), ulClient, pp->pserverHead};
    }
    /* A scripted packet from the client ('C') or the server; *pcrPartner is a copy of the NAT partner as last seen. */
    void SendStep(const Step& st, uint32_t ulClient, uint16_t usPort, ConnectionRecord* pcrPartner)
    {
        if (st.cWho == 'C') {
            Send(ClientPkt(ulClient, usPort, st.f));
            ConnectionRecord* pcrNow = Find(ulClient, usPort);
            if (pcrNow != nullptr && pcrNow->pcrNAT != nullptr) *pcrPartner = *pcrNow->pcrNAT;
        } else {
            Send(ServerPkt(pcrPartner, st.f));
        }
    }

    /* SYNs from other clients, then a reset from each whose record is still there. */
    void Flood(uint16_t usPort, uint32_t ulClients)
    {
        for (uint32_t i = 0; i < ulClients; i++) Send(ClientPkt(EXC_WireAddr(203, 0, 113, 230 + i), usPort, SYN));
        for (uint32_t i = 0; i < ulClients; i++)
            if (Find(EXC_WireAddr(203, 0, 113, 230 + i), usPort) != nullptr)
                Send(ClientPkt(EXC_WireAddr(203, 0, 113, 230 + i), usPort, RST));
    }

    /*
     * The next ephemeral port is taken by a record of each server beforehand,
     * so that the partner's insertion fails; the blockers go afterwards.
     */
    void SynWithPartnerKeyTaken(Port* pp, uint32_t ulClient)
    {
        ReturnAddressRecord* prar = nullptr;
        ASSERT_EQ(EXC_RATSelectRecord(pratTheZTReturnAddressTable, kReturnAddr, &prar), 0);
        uint16_t usNext = 0;
        ASSERT_EQ(EXC_RATGetPort(pratTheZTReturnAddressTable, kReturnAddr, &usNext), 0);
        EXC_RATFreePort(pratTheZTReturnAddressTable, kReturnAddr, usNext);
        prar->ept.usNextPort = usNext;
        std::vector<ConnectionRecord*> blockers;
        for (Server* ps = pp->pserverHead; ps != nullptr; ps = ps->pserverNext) {
            ConnectionRecord* pcr = nullptr;
            EXC_LockGuard guard(&pexec->lockConnectionTable);
            ASSERT_EQ(EXC_CTInsertRecord(pctTheZTConnectionTable, kReturnAddr, ps->ulAddress, EXC_Htons(usNext),
                                         ps->usMapPort, &pcr),
                      0);
            blockers.push_back(pcr);
        }
        const uint32_t ulNoCR = pdbgTheZTDebug->CntNoCRAvail;
        EXPECT_EQ(Send(ClientPkt(ulClient, EXC_Ntohs(pp->usPort), SYN)), EXC_DISCARD_PKT);
        EXPECT_EQ(pdbgTheZTDebug->CntNoCRAvail, ulNoCR + 1);
        EXC_LockGuard guard(&pexec->lockConnectionTable);
        for (ConnectionRecord* pcr : blockers) EXC_CTDeleteRecord(pctTheZTConnectionTable, &pcr);
    }

    Port* apport[kFtp + 1] = {};
};

Step C(uint8_t f) { return {kPkt, 'C', f, 0}; }
Step S(uint8_t f) { return {kPkt, 'S', f, 0}; }

struct Script {
    const char* pszName;
    std::vector<Step> steps;
    bool bNatOnly;
};

const std::vector<Script>& Scripts()
{
    static const std::vector<Script> scripts = {
        {"fin then last ack", {C(SYN), S(SYN | ACK), C(ACK), C(FIN), S(ACK), C(ACK)}, false},
        {"fin-ack then expiry", {C(SYN), S(SYN | ACK), C(ACK), C(FIN | ACK), {kExpire, 0, 0, 61}}, false},
        {"client reset before closing", {C(SYN), C(RST)}, false},
        {"client reset after closing", {C(SYN), S(SYN | ACK), C(ACK), C(FIN), C(RST)}, false},
        {"server reset before closing", {C(SYN), S(RST)}, true},
        {"server reset after closing", {C(SYN), S(SYN | ACK), C(ACK), C(FIN), S(RST)}, true},
        {"server fin then client reset", {C(SYN), S(SYN | ACK), C(ACK), S(FIN), C(RST)}, true},
        {"syn restart of a half-open connection", {C(SYN), {kWeight0, 0, 0, 0}, C(SYN), C(RST)}, false},
        {"syn restart of a closing connection", {C(SYN), C(ACK), C(FIN), C(SYN), C(RST)}, false},
        {"syn and fin together", {C(SYN | FIN), C(RST)}, false},
        {"half-open expiry", {C(SYN), {kExpire, 0, 0, 301}}, false},
        {"established expiry", {C(SYN), S(SYN | ACK), C(ACK), {kExpire, 0, 0, 301}}, false},
        {"server marked down when established", {C(SYN), C(ACK), {kMarkDown, 0, 0, 0}}, false},
        {"server marked down when half-open", {C(SYN), {kMarkDown, 0, 0, 0}}, false},
        {"server marked down when closing", {C(SYN), C(ACK), C(FIN), {kMarkDown, 0, 0, 0}}, false},
        {"failed record creation (no return address)", {{kBreakReturn, 0, 0, 0}, C(SYN)}, true},
        {"failed record creation (partner key taken)", {{kSynPartnerTaken, 0, 0, 0}}, true},
        {"refused by the server", {C(SYN), S(RST | ACK), C(SYN), S(RST | ACK)}, true},
        {"purged by the guard", {C(SYN), {kFlood, 0, 0, 2}, C(RST)}, false},
        {"dropped by the guard", {{kFlood, 0, 0, 3}, {kFlood, 0, 0, 1}, C(SYN), C(RST)}, false},
    };
    return scripts;
}

} // namespace

/*
 * Every script on every port kind: afterwards no record of the client is
 * left and every count (active, finishing, closing, half-open, affinity uses,
 * ephemeral ports, pool elements) is back where it started.
 */
TEST_F(ConnectionStartTest, EveryWayAConnectionEndsGivesEveryCountBack)
{
    static const char* const apszKind[] = {"MAC",     "GRE",         "NAT",        "sticky",
                                           "sticky NAT", "guarded", "guarded NAT", "FTP control"};
    uint8_t ucClient = 1;
    for (int k = kMac; k <= kFtp; k++) {
        Port* pp = apport[k];
        const uint16_t usPort = EXC_Ntohs(pp->usPort);
        const bool bNat = pp->sMethod == EXC_METHOD_NAT;
        for (const Script& sc : Scripts()) {
            if (sc.bNatOnly && !bNat) continue;
            SCOPED_TRACE(std::string(apszKind[k]) + ": " + sc.pszName);
            const uint32_t ulClient = EXC_WireAddr(203, 0, 113, ucClient++);
            const Counts before = Snapshot(pp);
            ConnectionRecord crPartner{};
            Server* psChanged = nullptr;
            uint32_t ulSavedReturn = 0;
            for (const Step& st : sc.steps) {
                ConnectionRecord* pcr = Find(ulClient, usPort);
                switch (st.a) {
                case kPkt:
                    if (st.cWho == 'C') {
                        Send(ClientPkt(ulClient, usPort, st.f));
                        pcr = Find(ulClient, usPort);
                        if (pcr != nullptr && pcr->pcrNAT != nullptr) crPartner = *pcr->pcrNAT;
                    } else if (bNat && crPartner.psrv != nullptr) {
                        Send(ServerPkt(&crPartner, st.f));
                    }
                    break;
                case kExpire: Collect(st.ulArg); break;
                case kFlood: Flood(usPort, st.ulArg); break;
                case kSynPartnerTaken: SynWithPartnerKeyTaken(pp, ulClient); break;
                case kWeight0:
                    ASSERT_NE(pcr, nullptr);
                    psChanged = pcr->psrv;
                    SetWeight(psChanged, 0);
                    break;
                case kMarkDown:
                    ASSERT_NE(pcr, nullptr);
                    psChanged = pcr->psrv;
                    EXC_PMarkServerDown(pp, psChanged);
                    break;
                case kBreakReturn:
                    for (Server* ps = pp->pserverHead; ps != nullptr; ps = ps->pserverNext) {
                        ulSavedReturn = ps->ulReturnAddress;
                        ps->ulReturnAddress = EXC_WireAddr(192, 0, 2, 99);
                    }
                    break;
                default: break;
                }
            }
            EXPECT_EQ(Find(ulClient, usPort), nullptr);
            const Counts after = Snapshot(pp);
            EXPECT_EQ(after, before) << "before " << ToText(before) << "\nafter  " << ToText(after);
            if (psChanged != nullptr) {
                if (psChanged->sWeight == -1) EXC_PMarkServerUp(pp, psChanged);
                SetWeight(psChanged, 10);
            }
            if (ulSavedReturn != 0)
                for (Server* ps = pp->pserverHead; ps != nullptr; ps = ps->pserverNext) ps->ulReturnAddress = ulSavedReturn;
            /* The guard must not carry over into the next script. */
            pp->bDiscardSYNs = 0;
            pp->bDropNextSYN = 0;
        }
    }
}

/* A server deleted while it has connections: the port's and executor's counts and the pools come back. */
TEST_F(ConnectionStartTest, DeletingAServerWithConnectionsGivesCountsBack)
{
    for (int k : {kMac, kNat, kStickyNat, kGuarded}) {
        Port* pp = apport[k];
        const uint16_t usPort = EXC_Ntohs(pp->usPort);
        SCOPED_TRACE(k);
        Counts before = Snapshot(pp);
        Server* psExtra = NatServer(pp, 100 + static_cast<uint32_t>(k));
        /* Only the new server takes connections. */
        for (Server* ps = pp->pserverHead; ps != nullptr; ps = ps->pserverNext)
            if (ps != psExtra) SetWeight(ps, 0);
        const uint32_t ulA = EXC_WireAddr(203, 0, 113, 200), ulB = EXC_WireAddr(203, 0, 113, 201),
                       ulC = EXC_WireAddr(203, 0, 113, 202);
        Send(ClientPkt(ulA, usPort, SYN));
        Send(ClientPkt(ulB, usPort, SYN));
        Send(ClientPkt(ulB, usPort, ACK));
        Send(ClientPkt(ulC, usPort, SYN));
        Send(ClientPkt(ulC, usPort, ACK));
        Send(ClientPkt(ulC, usPort, FIN));
        ASSERT_NE(Find(ulA, usPort), nullptr);
        ASSERT_EQ(EXC_PDeleteServer(pp, psExtra), EXC_OK);
        for (uint32_t ul : {ulA, ulB, ulC}) EXPECT_EQ(Find(ul, usPort), nullptr);
        for (Server* ps = pp->pserverHead; ps != nullptr; ps = ps->pserverNext) SetWeight(ps, 10);
        EXPECT_EQ(Snapshot(pp), before) << ToText(before) << "\n" << ToText(Snapshot(pp));
    }
}

/* FTP: the control connection, then an active data connection that follows its server, each closed. */
TEST_F(ConnectionStartTest, FtpDataConnectionFollowsAndGivesCountsBack)
{
    Port* pp = apport[kFtp];
    const uint32_t ulClient = EXC_WireAddr(203, 0, 113, 50);
    const Counts before = Snapshot(pp);
    Send(ClientPkt(ulClient, 21, SYN, 41000));
    Send(ClientPkt(ulClient, 21, ACK, 41000));
    ConnectionRecord* pcrControl = Find(ulClient, 21, 41000);
    ASSERT_NE(pcrControl, nullptr);
    EXPECT_EQ(Send(ClientPkt(ulClient, 20, SYN | ACK, 41001)), EXC_PROCESS_PKT);
    ConnectionRecord* pcrData = Find(ulClient, 20, 41001);
    ASSERT_NE(pcrData, nullptr);
    EXPECT_EQ(pcrData->psrv, pcrControl->psrv);
    EXPECT_EQ(pcrData->ucCurrentTCPState, EXC_TCPS_ESTBD);
    EXPECT_EQ(pcrData->ucFlags & EXC_CRF_STICKY, 0);
    EXPECT_EQ(pp->ulActiveConnections, before.ulPortActive + 2);
    for (uint8_t f : {FIN, ACK}) Send(ClientPkt(ulClient, 20, f, 41001));
    for (uint8_t f : {FIN, ACK}) Send(ClientPkt(ulClient, 21, f, 41000));
    EXPECT_EQ(Snapshot(pp), before);
}

/* A NAT SYN makes the pair; the server's SYN-ACK is rewritten toward the client. */
TEST_F(ConnectionStartTest, NatSynMakesPairAndServerReplyGoesToClient)
{
    Port* pp = apport[kNat];
    const uint32_t ulClient = EXC_WireAddr(203, 0, 113, 60);
    uint32_t ulTotalBefore = 0, ulActiveBefore = 0;
    for (Server* ps = pp->pserverHead; ps != nullptr; ps = ps->pserverNext) {
        ulTotalBefore += ps->ulTotalConnections;
        ulActiveBefore += ps->ulActiveConnections;
    }
    HPRC hprc;
    ASSERT_EQ(Send(ClientPkt(ulClient, 8080, SYN), &hprc), EXC_PROCESS_PKT);
    ConnectionRecord* pcr = Find(ulClient, 8080);
    ASSERT_NE(pcr, nullptr);
    ConnectionRecord* pcrS = pcr->pcrNAT;
    ASSERT_NE(pcrS, nullptr);
    Server* ps = pcr->psrv;
    EXPECT_EQ(pcrS->pcrNAT, pcr);
    EXPECT_EQ(pcrS->ucFlags & EXC_CRF_SERVER_SIDE, EXC_CRF_SERVER_SIDE);
    EXPECT_EQ(pcrS->ulClusterAddr, kReturnAddr);
    EXPECT_EQ(pcrS->clientAddr, ps->ulAddress);
    EXPECT_EQ(pcrS->usClientPort, EXC_Htons(80));
    EXPECT_EQ(pcr->ucCurrentTCPState, EXC_TCPS_SNRCV);
    EXPECT_EQ(pcrS->ucCurrentTCPState, EXC_TCPS_SNSNT);
    EXPECT_EQ(ps->ulTotalConnections + 0, ulTotalBefore + 2);
    EXPECT_EQ(ps->ulActiveConnections, ulActiveBefore + 2);
    EXPECT_EQ(pp->ulActiveConnections, 2u);
    /* The SYN goes to the server from the return address and ephemeral port. */
    ASSERT_EQ(hprc.iNumOperations, 1);
    EXPECT_EQ(hprc.asprc[0].iMod, MOD_NAT);
    EXPECT_EQ(hprc.asprc[0].srca, kReturnAddr);
    EXPECT_EQ(hprc.asprc[0].srcp, pcrS->ulClusterPort);
    EXPECT_EQ(hprc.asprc[0].dsta, ps->ulAddress);
    EXPECT_EQ(hprc.asprc[0].dstp, EXC_Htons(80));

    ASSERT_EQ(Send(ServerPkt(pcrS, SYN | ACK), &hprc), EXC_PROCESS_PKT);
    ASSERT_EQ(hprc.iNumOperations, 1);
    const SPRC& op = hprc.asprc[0];
    EXPECT_EQ(op.iMod, MOD_NAT);
    EXPECT_EQ(op.iDst, DST_FORWARD_LAN);
    EXPECT_EQ(op.srca, kClusterAddr);
    EXPECT_EQ(op.srcp, EXC_Htons(8080));
    EXPECT_EQ(op.dsta, ulClient);
    EXPECT_EQ(op.dstp, EXC_Htons(40000));
    EXPECT_EQ(op.ulNextHopAddr, kGateway);
    EXPECT_EQ(pcrS->ucCurrentTCPState, EXC_TCPS_ESTBD);
}

/* MAC forwarding and GRE write one operation toward the server. */
TEST_F(ConnectionStartTest, MacAndGreOperations)
{
    struct Case {
        const char* pszName;
        int iKind;
        int32_t iMod;
    } cases[] = {{"MAC forwarding", kMac, MOD_NONE}, {"GRE to a remote server", kGre, MOD_GRE_ENCAP}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        Port* pp = apport[c.iKind];
        const uint32_t ulClient = EXC_WireAddr(203, 0, 113, 70);
        HPRC hprc;
        ASSERT_EQ(Send(ClientPkt(ulClient, EXC_Ntohs(pp->usPort), SYN), &hprc), EXC_PROCESS_PKT);
        ConnectionRecord* pcr = Find(ulClient, EXC_Ntohs(pp->usPort));
        ASSERT_NE(pcr, nullptr);
        ASSERT_EQ(hprc.iNumOperations, 1);
        EXPECT_EQ(hprc.asprc[0].iMod, c.iMod);
        EXPECT_EQ(hprc.asprc[0].iDst, DST_FORWARD_LAN);
        EXPECT_EQ(hprc.asprc[0].ulNextHopAddr,
                  c.iMod == MOD_NONE ? pcr->psrv->ulAddress : pcr->psrv->ulRouterAddress);
        EXPECT_EQ(0, std::memcmp(hprc.asprc[0].dstmac, pcr->psrv->ucPhysicalAddress, 6));
        Send(ClientPkt(ulClient, EXC_Ntohs(pp->usPort), RST));
    }
}

/*
 * The guard with a limit of 2: the third SYN turns it on and purges all
 * three; then every second SYN is dropped; after 60 seconds it goes off.
 */
TEST_F(ConnectionStartTest, SynFloodGuardTimeline)
{
    Port* pp = apport[kGuarded];
    auto syn = [&](uint8_t uc) { return Send(ClientPkt(EXC_WireAddr(203, 0, 113, uc), 83, SYN)); };
    auto has = [&](uint8_t uc) { return Find(EXC_WireAddr(203, 0, 113, uc), 83) != nullptr; };
    uint32_t ulCompleteBefore = 0;
    for (Server* ps = pp->pserverHead; ps != nullptr; ps = ps->pserverNext) ulCompleteBefore += ps->ulCompleteConnections;

    EXPECT_EQ(syn(1), EXC_PROCESS_PKT);
    EXPECT_EQ(syn(2), EXC_PROCESS_PKT);
    EXPECT_EQ(pp->ulNumHalfOpen, 2u);
    EXPECT_EQ(syn(3), EXC_DISCARD_PKT);
    EXPECT_FALSE(has(1) || has(2) || has(3));
    EXPECT_EQ(pp->bDiscardSYNs, 1);
    EXPECT_EQ(pp->ulNumHalfOpen, 0u);
    EXPECT_EQ(pp->ulActiveConnections, 0u);
    uint32_t ulComplete = 0;
    for (Server* ps = pp->pserverHead; ps != nullptr; ps = ps->pserverNext) ulComplete += ps->ulCompleteConnections;
    EXPECT_EQ(ulComplete, ulCompleteBefore + 3);

    struct Case {
        uint8_t ucClient;
        uint32_t ulAdvance;
        bool bThrough;
        bool bAck; /* the client completes its handshake, so it no longer counts half-open */
    } cases[] = {{4, 1, true, true}, {5, 1, false, false}, {6, 1, true, true},
                 {7, 1, false, false}, {8, 60, true, false}, {9, 0, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.ucClient));
        TH_SetTime(TH_Time() + c.ulAdvance);
        syn(c.ucClient);
        EXPECT_EQ(has(c.ucClient), c.bThrough);
        if (c.bAck) Send(ClientPkt(EXC_WireAddr(203, 0, 113, c.ucClient), 83, ACK));
    }
    EXPECT_EQ(pp->ulNumHalfOpen, 2u);
    EXPECT_EQ(pp->bDiscardSYNs, 0);
    EXPECT_EQ(pp->ulNumSYNsDiscarded, 0u);
}

/*
 * While the guard drops every second SYN, the admitted connections still
 * follow the port's weights: the dropped SYNs take no turn of the round robin.
 */
TEST_F(ConnectionStartTest, SynFloodGuardKeepsTheWeightsOfAdmittedConnections)
{
    Port* pp = apport[kGuarded];
    auto syn = [&](uint8_t uc) { return Send(ClientPkt(EXC_WireAddr(203, 0, 113, uc), 83, SYN)); };
    for (uint8_t uc = 1; uc <= 3; uc++) syn(uc);
    ASSERT_EQ(pp->bDiscardSYNs, 1);

    uint32_t aulAdmitted[2] = {0, 0};
    for (uint8_t uc = 10; uc < 30; uc++) {
        syn(uc);
        ConnectionRecord* pcr = Find(EXC_WireAddr(203, 0, 113, uc), 83);
        if (pcr == nullptr) continue;
        aulAdmitted[pcr->psrv == pp->pserverHead ? 0 : 1]++;
        Send(ClientPkt(EXC_WireAddr(203, 0, 113, uc), 83, ACK));
    }
    EXPECT_EQ(aulAdmitted[0] + aulAdmitted[1], 10u);
    EXPECT_EQ(aulAdmitted[0], 5u);
    EXPECT_EQ(aulAdmitted[1], 5u);
    EXPECT_EQ(pp->ulNumSYNsDiscarded, 10u);
}

/* The guard on a NAT port: partners go with the purge, and the server's late reply reaches no client. */
TEST_F(ConnectionStartTest, SynFloodGuardOnNatPortServerRepliesAfterPurge)
{
    Port* pp = apport[kNat];
    SetMaxHalfOpen(pp, 2);
    const uint32_t ulEphBefore = EphemeralInUse();
    const uint32_t ulPoolBefore = PoolInUse();
    ConnectionRecord acrPartner[2];
    for (uint8_t uc = 1; uc <= 2; uc++) {
        Send(ClientPkt(EXC_WireAddr(203, 0, 113, uc), 8080, SYN));
        ConnectionRecord* pcr = Find(EXC_WireAddr(203, 0, 113, uc), 8080);
        ASSERT_NE(pcr, nullptr);
        ASSERT_NE(pcr->pcrNAT, nullptr);
        acrPartner[uc - 1] = *pcr->pcrNAT;
    }
    EXPECT_EQ(Send(ClientPkt(EXC_WireAddr(203, 0, 113, 3), 8080, SYN)), EXC_DISCARD_PKT);
    EXPECT_EQ(EphemeralInUse(), ulEphBefore);
    EXPECT_EQ(PoolInUse(), ulPoolBefore);
    for (const ConnectionRecord& cr : acrPartner) {
        HPRC hprc;
        const int32_t iAnswer = Send(ServerPkt(&cr, SYN | ACK), &hprc);
        /* Not rewritten toward any client: the reply belongs to no connection any more. */
        for (int i = 0; i < hprc.iNumOperations; i++) EXPECT_NE(hprc.asprc[i].iMod, MOD_NAT);
        EXPECT_TRUE(iAnswer == EXC_DISCARD_PKT || iAnswer == EXC_PROCESS_PKT);
    }
    EXPECT_EQ(PoolInUse(), ulPoolBefore);
    for (Server* ps = pp->pserverHead; ps != nullptr; ps = ps->pserverNext) EXPECT_EQ(ps->ulActiveConnections, 0u);
}

/* The FTP rule: which new connections follow the server of the client's control connection. */
TEST_F(ConnectionStartTest, FtpRuleTable)
{
    Port* pp5000 = NewPort(5000);
    NatServer(pp5000, 60);
    Server* psFtp2 = NatServer(apport[kFtp], 61);
    const uint32_t ulClient = EXC_WireAddr(203, 0, 113, 80);
    Send(ClientPkt(ulClient, 21, SYN, 41000));
    ConnectionRecord* pcrControl = Find(ulClient, 21, 41000);
    ASSERT_NE(pcrControl, nullptr);
    Server* psControl = pcrControl->psrv;
    /* Make the other server of the control port unattractive so that a fresh choice is told apart. */
    SetWeight(psControl == psFtp2 ? apport[kFtp]->pserverHead->pserverNext : psFtp2, 0);

    struct Case {
        const char* pszName;
        uint16_t usPort;
        uint8_t f;
        bool bRecord;
        bool bFollows;
    } cases[] = {
        {"SYN-ACK to the data port", 20, SYN | ACK, true, true},
        {"SYN to the control port", 21, SYN, true, true},
        {"SYN to 1024, not defined", 1024, SYN, true, true},
        {"SYN to 40000, not defined", 40000, SYN, true, true},
        {"SYN to 1023, not defined: no port", 1023, SYN, false, false},
        {"SYN to 5000, defined by the cluster", 5000, SYN, true, false},
    };
    uint16_t usClientPort = 42000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        Send(ClientPkt(ulClient, c.usPort, c.f, usClientPort));
        ConnectionRecord* pcr = Find(ulClient, c.usPort, usClientPort);
        ASSERT_EQ(pcr != nullptr, c.bRecord);
        if (pcr != nullptr) {
            EXPECT_EQ(pcr->psrv == psControl, c.bFollows);
            Send(ClientPkt(ulClient, c.usPort, RST, usClientPort));
        }
        usClientPort++;
    }
}

/*
 * One client address holds a bounded number of FTP control records (they
 * all share one bucket): SYNs beyond 64 half-open or 1,024 in all are
 * dropped before a server is chosen, while its known connections, its other
 * ports and other clients go on; every count comes back afterwards.
 */
TEST_F(ConnectionStartTest, OneClientsFtpControlRecordsAreBounded)
{
    Port* pp = apport[kFtp];
    const uint32_t ulClient = EXC_WireAddr(203, 0, 113, 90);
    const uint32_t ulOther = EXC_WireAddr(203, 0, 113, 91);
    const uint16_t usOtherPort = EXC_Ntohs(apport[kMac]->usPort);
    const Counts before = Snapshot(pp);
    std::vector<uint16_t> open;
    auto syn = [&](uint16_t usClientPort) { return Send(ClientPkt(ulClient, 21, SYN, usClientPort)); };

    /* Established by a blind ACK each: 1,024 records, then the bound of all records. */
    for (uint16_t us = 20000; us < 20000 + 1024; us++) {
        ASSERT_EQ(syn(us), EXC_PROCESS_PKT) << us;
        Send(ClientPkt(ulClient, 21, ACK, us));
        open.push_back(us);
    }
    EXPECT_EQ(syn(30000), EXC_DISCARD_PKT);
    EXPECT_EQ(Find(ulClient, 21, 30000), nullptr);
    for (uint16_t us : open) Send(ClientPkt(ulClient, 21, RST, us));
    open.clear();

    /* Half-open: 64, then the bound; a repeated SYN of a known one still goes on. */
    for (uint16_t us = 30000; us < 30000 + 64; us++) {
        ASSERT_EQ(syn(us), EXC_PROCESS_PKT) << us;
        open.push_back(us);
    }
    EXPECT_EQ(syn(31000), EXC_DISCARD_PKT);
    EXPECT_EQ(Find(ulClient, 21, 31000), nullptr);
    EXPECT_EQ(syn(30000), EXC_PROCESS_PKT);
    EXPECT_EQ(Send(ClientPkt(ulOther, 21, SYN, 31000)), EXC_PROCESS_PKT);
    EXPECT_EQ(Send(ClientPkt(ulClient, usOtherPort, SYN, 31000)), EXC_PROCESS_PKT);
    /* One handshake completes: room for one more. */
    Send(ClientPkt(ulClient, 21, ACK, 30000));
    EXPECT_EQ(syn(31001), EXC_PROCESS_PKT);
    open.push_back(31001);

    for (uint16_t us : open) Send(ClientPkt(ulClient, 21, RST, us));
    Send(ClientPkt(ulOther, 21, RST, 31000));
    Send(ClientPkt(ulClient, usOtherPort, RST, 31000));
    EXPECT_EQ(Snapshot(pp), before) << ToText(before) << "\n" << ToText(Snapshot(pp));
}

/* On a sticky port a failed partner leaves the affinity use as it was. */
TEST_F(ConnectionStartTest, NoEphemeralPortFailsAndCounts)
{
    Port* pp = apport[kStickyNat];
    for (Server* ps = pp->pserverHead; ps != nullptr; ps = ps->pserverNext)
        ps->ulReturnAddress = EXC_WireAddr(192, 0, 2, 99);
    const uint32_t ulNoEph = pdbgTheZTDebug->CntNoEphPortAvail;
    const uint32_t ulErr = pexec->PckVECerror;
    EXPECT_EQ(Send(ClientPkt(EXC_WireAddr(203, 0, 113, 90), 8081, SYN)), EXC_DISCARD_PKT);
    EXPECT_EQ(pdbgTheZTDebug->CntNoEphPortAvail, ulNoEph + 1);
    EXPECT_EQ(pexec->PckVECerror, ulErr + 1);
    EXPECT_EQ(AffinityUses(pp), 0u);
}

/*
 * A NAT server without a registered return address fails every SYN; each
 * such server is named once in the log, however many SYNs it drops, and not
 * before the trace level lets the message in.
 */
TEST_F(ConnectionStartTest, NatServerWithoutReturnAddressLoggedOncePerServer)
{
    Port* pp = NewPort(8090);
    SetMethodNat(pp);
    for (uint32_t ulKey : {90u, 91u}) {
        Server* ps = nullptr;
        const uint8_t mac[6] = {2, 0, 0, 0, 0, static_cast<uint8_t>(ulKey)};
        ASSERT_EQ(EXC_PInsertServer(pp, "bare", ulKey, EXC_WireAddr(198, 51, 100, static_cast<uint8_t>(ulKey)),
                                    EXC_Htons(80), mac, "", "", &ps),
                  EXC_OK);
        SetWeight(ps, 10);
    }
    const uint32_t ulNoEph = pdbgTheZTDebug->CntNoEphPortAvail;
    uint8_t ucClient = 200;
    auto synsFromSix = [&] {
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(Send(ClientPkt(EXC_WireAddr(203, 0, 113, ucClient++), 8090, SYN)), EXC_DISCARD_PKT);
    };
    pexec->TraceLevel = 0;
    synsFromSix();
    EXPECT_EQ(TH_LogText(), "");
    pexec->TraceLevel = 1;
    synsFromSix();
    synsFromSix();
    EXPECT_EQ(pdbgTheZTDebug->CntNoEphPortAvail, ulNoEph + 18);
    const std::string text = TH_LogText();
    for (const char* pszAddr : {"0x5A6433C6", "0x5B6433C6"}) {
        const std::string line = std::string("NAT server ") + pszAddr +
                                 " of port 8090 has no usable return address: its SYNs are dropped\n";
        const size_t ulAt = text.find(line);
        EXPECT_NE(ulAt, std::string::npos) << text;
        EXPECT_EQ(text.find(line, ulAt + 1), std::string::npos) << text;
    }
}

/* A stray: counted on the cluster and dropped; on a proxy port with the reset setting, answered with a reset. */
TEST_F(ConnectionStartTest, StrayPackets)
{
    const uint32_t ulAcks = pclus->ACKs_Dropped;
    EXPECT_EQ(Send(ClientPkt(EXC_WireAddr(203, 0, 113, 95), 80, ACK)), EXC_DISCARD_PKT);
    EXPECT_EQ(pclus->ACKs_Dropped, ulAcks + 1);
}

/* A client's FIN moves the connection from active to finishing; its last ACK ends it. */
TEST_F(ConnectionStartTest, MacFinThenLastAckCounts)
{
    Port* pp = apport[kMac];
    const uint32_t ulClient = EXC_WireAddr(203, 0, 113, 100);
    struct Case {
        uint8_t f;
        bool bRecord;
        uint8_t ucState;
        uint32_t ulActive, ulFin, ulExecFin, ulComplete;
    } cases[] = {
        {SYN, true, EXC_TCPS_SNRCV, 1, 0, 0, 0},
        {ACK, true, EXC_TCPS_ESTBD, 1, 0, 0, 0},
        {FIN, true, EXC_TCPS_LSTAK, 0, 1, 1, 0},
        {ACK, false, 0, 0, 0, 0, 1},
    };
    Server* ps = nullptr;
    uint32_t ulComplete0 = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.f));
        Send(ClientPkt(ulClient, 80, c.f));
        ConnectionRecord* pcr = Find(ulClient, 80);
        ASSERT_EQ(pcr != nullptr, c.bRecord);
        if (ps == nullptr) {
            ps = pcr->psrv;
            ulComplete0 = ps->ulCompleteConnections;
        }
        if (pcr != nullptr) {
            EXPECT_EQ(pcr->ucCurrentTCPState, c.ucState);
        }
        EXPECT_EQ(ps->ulActiveConnections, c.ulActive);
        EXPECT_EQ(pp->ulActiveConnections, c.ulActive);
        EXPECT_EQ(ps->ulFINishedConnections, c.ulFin);
        EXPECT_EQ(pexec->ulFINConnections, c.ulExecFin);
        EXPECT_EQ(ps->ulCompleteConnections, ulComplete0 + c.ulComplete);
    }
}

/* A record made by command: its connections run uncounted and it stays, ended, however they end (short of its server). */
TEST_F(ConnectionStartTest, AllocatedRecordRunsUncountedAndStaysEnded)
{
    struct Case {
        const char* pszName;
        int iKind;
        std::vector<Step> steps;
    } cases[] = {
        {"MAC, fin and last ack", kMac, {C(SYN), C(ACK), C(FIN), C(ACK)}},
        {"MAC, reset", kMac, {C(SYN), C(RST)}},
        {"MAC, syn while closing, then reset", kMac, {C(SYN), C(ACK), C(FIN), C(SYN), C(RST)}},
        {"NAT, server reset", kNat, {C(SYN), S(SYN | ACK), C(ACK), S(RST)}},
        {"NAT, client reset", kNat, {C(SYN), S(SYN | ACK), C(RST)}},
        {"guarded, purge", kGuarded, {C(SYN), {kExpect, 0, 0, 0}}},
        {"guarded, dropped by the guard", kGuarded, {{kFlood, 0, 0, 3}, {kFlood, 0, 0, 1}, C(SYN)}},
        {"guarded NAT, refused by the server", kGuardedNat, {C(SYN), S(RST | ACK)}},
    };
    uint8_t ucClient = 150;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        const auto [pp, usPort, ulClient, ps] = CommandMadeClient(apport[c.iKind], ucClient++);
        const Counts before = Snapshot(pp);
        const uint32_t ulTotal = ps->ulTotalConnections, ulComplete = ps->ulCompleteConnections;
        ConnectionRecord crPartner{};
        for (const Step& st : c.steps) {
            if (st.a == kPkt) {
                SendStep(st, ulClient, usPort, &crPartner);
            } else if (st.a == kExpect) {
                /* Two more SYNs from others turn the guard on and purge. */
                Send(ClientPkt(EXC_WireAddr(203, 0, 113, 240), usPort, SYN));
                Send(ClientPkt(EXC_WireAddr(203, 0, 113, 241), usPort, SYN));
            } else if (st.a == kFlood) {
                Flood(usPort, st.ulArg);
            }
        }
        ConnectionRecord* pcrAfter = Find(ulClient, usPort);
        ASSERT_NE(pcrAfter, nullptr);
        EXPECT_EQ(pcrAfter->ucFlags, EXC_CRF_ENDED | EXC_CRF_ALLOCATED);
        EXPECT_EQ(pcrAfter->pcrNAT, nullptr);
        if (c.iKind != kGuarded) { /* there the others may have gone to this server */
            EXPECT_EQ(ps->ulTotalConnections, ulTotal);
            EXPECT_EQ(ps->ulCompleteConnections, ulComplete);
        }
        const Counts after = Snapshot(pp);
        /* On the guarded port the two others were ordinary connections, purged and counted out. */
        EXPECT_EQ(after, before) << ToText(before) << "\n" << ToText(after);
        /* A packet that is not a SYN for the ended record is dropped and counted. */
        const uint32_t ulDropped = pclus->PKTs_Dropped;
        EXPECT_EQ(Send(ClientPkt(ulClient, usPort, ACK)), EXC_DISCARD_PKT);
        EXPECT_EQ(pclus->PKTs_Dropped, ulDropped + 1);
        pp->bDiscardSYNs = 0;
        pp->bDropNextSYN = 0;
        ConnectionRecord* pcrDel = pcrAfter;
        EXC_LockGuard guard(&pexec->lockConnectionTable);
        EXC_CTDeleteRecord(pctTheZTConnectionTable, &pcrDel);
    }
}

/*
 * A record made by command goes with its server when the server is marked
 * down, uncounted, with its partner and whatever they held; the client's
 * next SYN is a new connection on a server that is up.
 */
TEST_F(ConnectionStartTest, AllocatedRecordGoesWithItsServerMarkedDown)
{
    struct Case {
        const char* pszName;
        int iKind;
        std::vector<Step> steps;
    } cases[] = {
        {"established", kMac, {C(SYN), C(ACK)}},
        {"guarded, half-open", kGuarded, {C(SYN)}},
        {"NAT, established", kNat, {C(SYN), S(SYN | ACK), C(ACK)}},
        {"ended, never used", kMac, {}},
    };
    uint8_t ucClient = 160;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        const auto [pp, usPort, ulClient, ps] = CommandMadeClient(apport[c.iKind], ucClient++);
        Counts before = Snapshot(pp);
        const uint32_t ulTotal = ps->ulTotalConnections, ulComplete = ps->ulCompleteConnections;
        ConnectionRecord crPartner{};
        for (const Step& st : c.steps) SendStep(st, ulClient, usPort, &crPartner);
        ASSERT_EQ(EXC_PMarkServerDown(pp, ps), EXC_OK);
        EXPECT_EQ(Find(ulClient, usPort), nullptr);
        before.ulPoolInUse--; /* the record itself is gone */
        const Counts after = Snapshot(pp);
        EXPECT_EQ(after, before) << ToText(before) << "\n" << ToText(after);
        EXPECT_EQ(ps->ulTotalConnections, ulTotal);
        EXPECT_EQ(ps->ulCompleteConnections, ulComplete);

        Send(ClientPkt(ulClient, usPort, SYN));
        ConnectionRecord* pcrNext = Find(ulClient, usPort);
        ASSERT_NE(pcrNext, nullptr);
        EXPECT_NE(pcrNext->psrv, ps);
        EXPECT_EQ(pcrNext->ucFlags & EXC_CRF_ALLOCATED, 0);
        EXPECT_GT(pp->ulActiveConnections, after.ulPortActive) << "an ordinary, counted connection";
        Send(ClientPkt(ulClient, usPort, RST));
        EXPECT_EQ(Find(ulClient, usPort), nullptr);
        EXC_PMarkServerUp(pp, ps);
    }
}

/*
 * A record made by command that expires gives back what it holds and
 * nothing else: mid-handshake on a guarded port its half-open count, on a
 * NAT port its partner's ephemeral port.
 */
TEST_F(ConnectionStartTest, ExpiredAllocatedRecordGivesBackWhatItHolds)
{
    struct Case {
        const char* pszName;
        int iKind;
        std::vector<Step> steps;
    } cases[] = {
        {"guarded, mid-handshake", kGuarded, {C(SYN)}},
        {"NAT, established", kNat, {C(SYN), S(SYN | ACK), C(ACK)}},
    };
    uint8_t ucClient = 170;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        const auto [pp, usPort, ulClient, ps] = CommandMadeClient(apport[c.iKind], ucClient++);
        Counts before = Snapshot(pp);
        const uint32_t ulComplete = ps->ulCompleteConnections;
        ConnectionRecord crPartner{};
        for (const Step& st : c.steps) SendStep(st, ulClient, usPort, &crPartner);
        const Counts during = Snapshot(pp);
        EXPECT_EQ(during.ulPortHalfOpen, before.ulPortHalfOpen + (c.iKind == kGuarded ? 1 : 0));
        EXPECT_EQ(during.ulEphemeralInUse, before.ulEphemeralInUse + (c.iKind == kNat ? 1 : 0));
        /* The partner may sit in a bucket the walk has passed: the next collection takes it. */
        Collect(301);
        Collect(30);
        EXPECT_EQ(Find(ulClient, usPort), nullptr);
        before.ulPoolInUse--; /* the record itself is gone */
        const Counts after = Snapshot(pp);
        EXPECT_EQ(after, before) << ToText(before) << "\n" << ToText(after);
        EXPECT_EQ(ps->ulCompleteConnections, ulComplete);
    }
}

/* A server's packet for a server-side record whose client record is gone is dropped, never followed. */
TEST_F(ConnectionStartTest, OrphanedServerSideRecordIsAStray)
{
    const uint32_t ulClient = EXC_WireAddr(203, 0, 113, 110);
    Send(ClientPkt(ulClient, 8080, SYN));
    ConnectionRecord* pcr = Find(ulClient, 8080);
    ASSERT_NE(pcr, nullptr);
    ConnectionRecord* pcrS = pcr->pcrNAT;
    ASSERT_NE(pcrS, nullptr);
    {
        EXC_LockGuard guard(&pexec->lockConnectionTable);
        EXC_CTDeleteRecord(pctTheZTConnectionTable, &pcr);
    }
    EXPECT_EQ(pcrS->pcrNAT, nullptr);
    HPRC hprc;
    EXPECT_EQ(Send(ServerPkt(pcrS, SYN | ACK), &hprc), EXC_DISCARD_PKT);
    EXPECT_EQ(hprc.iNumOperations, 0);
}
