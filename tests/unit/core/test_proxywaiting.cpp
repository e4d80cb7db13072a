/*
 * The waiting places of content-routing connections against a plain model:
 * random takes and give-backs by client addresses crowded on a few home
 * slots (inside the table and across its end) and spread, with the bounds in
 * all and per address reached, and holders leaving their address's share and
 * coming back to it; the holders' order, in all and per address;
 * the keyed home slot.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "EXC_ConnectionRecord.h"
#include "EXC_ProxyWaiting.h"
#include "EXC_SipHash.h"

namespace {

constexpr EXC_SipKey kKey{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};

/* n addresses whose home slot is one of homes, found by walking the address space from 1. */
std::vector<uint32_t> CrowdedOn(const ProxyWaiting* ppw, const std::set<uint32_t>& homes, uint32_t n)
{
    std::vector<uint32_t> out;
    for (uint32_t a = 1; out.size() < n && a != 0; a++)
        if (homes.count(EXC_PWHome(ppw, a)) != 0) out.push_back(a);
    return out;
}

/*
 * The model: places per address (its share), the holders in the order they
 * took their places, and those that left their share but keep their place.
 */
struct Model {
    std::map<uint32_t, uint32_t> counts;
    std::map<uint32_t, uint32_t> held; /* in the share and out of it */
    std::deque<const ConnectionRecord*> order;
    std::set<const ConnectionRecord*> outOfShare;
    /* A holder gives its place back. */
    void Forget(const ConnectionRecord* pcr)
    {
        if (outOfShare.erase(pcr) == 0) counts[pcr->clientAddr]--;
        held[pcr->clientAddr]--;
        order.erase(std::find(order.begin(), order.end(), pcr));
    }
};

class ProxyWaitingModel : public ::testing::TestWithParam<std::set<uint32_t>> {
protected:
    void SetUp() override
    {
        pw = std::make_unique<ProxyWaiting>();
        EXC_PWInit(pw.get());
        pw->keyHome = kKey;
    }
    /* Whether the object says what the model says, for every address and the whole order. */
    void ExpectAgrees(const Model& m, const std::vector<uint32_t>& addrs, uint32_t step)
    {
        uint32_t total = static_cast<uint32_t>(m.outOfShare.size());
        for (uint32_t a : addrs) {
            const auto it = m.counts.find(a);
            const uint32_t want = it == m.counts.end() ? 0 : it->second;
            total += want;
            ASSERT_EQ(EXC_PWClientCount(pw.get(), a), want) << "address " << a << " after step " << step;
            const auto itHeld = m.held.find(a);
            ASSERT_EQ(EXC_PWClientHeld(pw.get(), a), itHeld == m.held.end() ? 0 : itHeld->second)
                << "address " << a << " after step " << step;
            const auto itOldest = std::find_if(m.order.begin(), m.order.end(), [&m, a](const ConnectionRecord* pcr) {
                return pcr->clientAddr == a && m.outOfShare.count(pcr) == 0;
            });
            ASSERT_EQ(EXC_PWOldestOf(pw.get(), a), itOldest == m.order.end() ? nullptr : *itOldest)
                << "the oldest holder of address " << a << " after step " << step;
        }
        ASSERT_EQ(pw->ulTotal, total) << "after step " << step;
        const ConnectionRecord* p = EXC_PWOldest(pw.get());
        for (const ConnectionRecord* pWant : m.order) {
            ASSERT_EQ(p, pWant) << "holder order after step " << step;
            p = p->pcrWaitNewer;
        }
        ASSERT_EQ(p, nullptr) << "after step " << step;
    }
    std::unique_ptr<ProxyWaiting> pw;
};

/*
 * Phases that fill (most steps take) and drain (most give back) so that
 * both bounds are met and addresses often drop to no place, emptying slots
 * in the middle of crowded runs. Some give-backs are by the oldest holder,
 * as the proxy's eviction does; some are by records holding nothing.
 */
TEST_P(ProxyWaitingModel, AgreesWithTheModel)
{
    constexpr uint32_t kAddrs = 80; /* 80 x 64 places: more than the bound in all */
    constexpr uint32_t kPerAddr = EXC_CBR_MAX_WAITING_PER_CLIENT + 6;
    const std::vector<uint32_t> addrs = GetParam().empty() ? std::vector<uint32_t>()
                                                           : CrowdedOn(pw.get(), GetParam(), kAddrs);
    std::vector<uint32_t> all = addrs;
    for (uint32_t a = 0; all.size() < kAddrs; a++) all.push_back(0x0A000000u + a * 977u); /* spread */
    ASSERT_EQ(all.size(), kAddrs);

    /* Record j of address k is recs[k * kPerAddr + j]. */
    std::vector<ConnectionRecord> recs(kAddrs * kPerAddr);
    for (size_t i = 0; i < recs.size(); i++) {
        std::memset(&recs[i], 0, sizeof(recs[i]));
        recs[i].clientAddr = all[i / kPerAddr];
    }
    Model m;
    std::vector<ConnectionRecord*> holders;
    std::mt19937 rng(12345);
    bool bSawAllTaken = false, bSawClientFull = false;
    constexpr uint32_t kSteps = 64000;
    for (uint32_t step = 0; step < kSteps; step++) {
        const bool bFill = (step / 16000) % 2 == 0;
        const uint32_t r = rng() % 100;
        if (r < (bFill ? 94u : 25u)) {
            /* The low addresses are asked more often, so some reach their share before the bound in all. */
            const uint32_t k = rng() % 2 == 0 ? rng() % kAddrs : std::min(rng() % kAddrs, rng() % kAddrs);
            ConnectionRecord* pcr = &recs[k * kPerAddr + rng() % kPerAddr];
            if (EXC_PWHolds(pw.get(), pcr)) continue;
            /*
             * The share bounds an address once places run short, unless the place is taken out of it (a whole
             * request); when all are taken, its places in all count.
             */
            EXC_PWTake want = EXC_PWTake::Taken;
            const bool bOut = rng() % 8 == 0;
            const bool bShort = m.order.size() >= EXC_CBR_PLACES_SHORT;
            const bool bAll = m.order.size() >= EXC_CBR_MAX_WAITING;
            if (!bOut && bShort && m.counts[pcr->clientAddr] >= EXC_CBR_MAX_WAITING_PER_CLIENT)
                want = EXC_PWTake::ClientFull;
            else if (bAll)
                want = m.held[pcr->clientAddr] >= EXC_CBR_MAX_WAITING_PER_CLIENT ? EXC_PWTake::ClientFull
                                                                                   : EXC_PWTake::AllTaken;
            ASSERT_EQ(EXC_PWTakePlace(pw.get(), pcr, step, bOut), want) << "step " << step;
            bSawAllTaken |= want == EXC_PWTake::AllTaken;
            bSawClientFull |= want == EXC_PWTake::ClientFull;
            if (want == EXC_PWTake::Taken) {
                if (bOut)
                    m.outOfShare.insert(pcr);
                else
                    m.counts[pcr->clientAddr]++;
                m.held[pcr->clientAddr]++;
                m.order.push_back(pcr);
                holders.push_back(pcr);
            }
        } else if (r < 96 || holders.empty()) {
            if (holders.empty()) continue;
            const size_t k = rng() % holders.size();
            ConnectionRecord* pcr = holders[k];
            holders[k] = holders.back();
            holders.pop_back();
            EXC_PWGiveBack(pw.get(), pcr);
            m.Forget(pcr);
        } else if (r < 97) {
            /*
             * A holder's request waits for its server: it leaves its address's
             * share, keeping its place; or its server answered with client
             * bytes still held behind the request, and it counts there again.
             */
            ConnectionRecord* pcr = holders[rng() % holders.size()];
            if (rng() % 2 == 0) {
                EXC_PWLeaveShare(pw.get(), pcr);
                if (m.outOfShare.insert(pcr).second) m.counts[pcr->clientAddr]--;
            } else {
                EXC_PWJoinShare(pw.get(), pcr);
                if (m.outOfShare.erase(pcr) != 0) m.counts[pcr->clientAddr]++;
            }
        } else if (r < 98) {
            /* An address's own oldest holder gives way, as the proxy's eviction at a full share does. */
            const uint32_t a = all[rng() % kAddrs];
            ConnectionRecord* pcr = EXC_PWOldestOf(pw.get(), a);
            if (pcr == nullptr) continue;
            const auto it = std::find(m.order.begin(), m.order.end(), pcr);
            ASSERT_NE(it, m.order.end());
            ASSERT_EQ(std::find_if(m.order.begin(), it,
                                   [&m, a](const ConnectionRecord* p) {
                                       return p->clientAddr == a && m.outOfShare.count(p) == 0;
                                   }),
                      it)
                << "no older holder of the address in its share, step " << step;
            EXC_PWGiveBack(pw.get(), pcr);
            m.Forget(pcr);
            holders.erase(std::find(holders.begin(), holders.end(), pcr));
        } else if (r < 99) {
            ConnectionRecord* pcr = EXC_PWOldest(pw.get());
            ASSERT_EQ(pcr, m.order.front());
            EXC_PWGiveBack(pw.get(), pcr);
            m.Forget(pcr);
            holders.erase(std::find(holders.begin(), holders.end(), pcr));
        } else {
            /* A record that holds no place gives nothing back. */
            ConnectionRecord* pcr = &recs[rng() % recs.size()];
            if (!EXC_PWHolds(pw.get(), pcr)) EXC_PWGiveBack(pw.get(), pcr);
        }
        if (step % 97 == 0 || step + 1 == kSteps) ExpectAgrees(m, all, step);
        if (HasFatalFailure()) return;
    }
    EXPECT_TRUE(bSawAllTaken);
    EXPECT_TRUE(bSawClientFull);
    /* Everything goes back. */
    for (ConnectionRecord* pcr : holders) EXC_PWGiveBack(pw.get(), pcr);
    EXPECT_EQ(pw->ulTotal, 0u);
    EXPECT_EQ(EXC_PWOldest(pw.get()), nullptr);
    for (uint32_t i = 0; i < EXC_PW_SLOTS; i++) ASSERT_EQ(pw->ausCount[i], 0u) << "slot " << i;
    for (uint32_t a : all) ASSERT_EQ(EXC_PWOldestOf(pw.get(), a), nullptr);
    /* Every place is free again: the whole bound can be taken once more, by as many addresses as it needs. */
    for (uint32_t k = 0; k < EXC_CBR_MAX_WAITING; k++) {
        const uint32_t ulAddr = k / EXC_CBR_MAX_WAITING_PER_CLIENT;
        ConnectionRecord* pcr = &recs[ulAddr * kPerAddr + k % EXC_CBR_MAX_WAITING_PER_CLIENT];
        ASSERT_EQ(EXC_PWTakePlace(pw.get(), pcr, 0, false), EXC_PWTake::Taken) << "place " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(HomeSlots, ProxyWaitingModel,
                         ::testing::Values(std::set<uint32_t>{100, 101, 103}, /* crowded inside the table */
                                           std::set<uint32_t>{EXC_PW_SLOTS - 2, EXC_PW_SLOTS - 1, 1}, /* across the end */
                                           std::set<uint32_t>{}));                        /* spread */

/*
 * The home slot is SipHash-1-3 of the address's four wire bytes under the
 * object's key, drawn at init: addresses that a fixed multiplicative hash
 * puts on one slot spread, and another key moves them.
 */
TEST(ProxyWaiting, HomeSlotIsTheKeyedHashOfTheAddress)
{
    auto pw = std::make_unique<ProxyWaiting>();
    EXC_PWInit(pw.get());
    EXPECT_TRUE(pw->keyHome.ullK0 != 0 || pw->keyHome.ullK1 != 0) << "the key is drawn at init";
    auto pwOther = std::make_unique<ProxyWaiting>();
    EXC_PWInit(pwOther.get());
    pwOther->keyHome = kKey;

    std::vector<uint32_t> oneFibonacciSlot;
    for (uint32_t a = 1; oneFibonacciSlot.size() < 512; a++)
        if (((a * 2654435761u) >> 19) == 7) oneFibonacciSlot.push_back(a);
    std::set<uint32_t> homes, homesOther;
    uint32_t ulMoved = 0;
    for (uint32_t a : oneFibonacciSlot) {
        uint8_t auc[4];
        std::memcpy(auc, &a, 4);
        ASSERT_EQ(EXC_PWHome(pw.get(), a), static_cast<uint32_t>(EXC_SipHash<1, 3>(pw->keyHome, auc, 4)) &
                                               (EXC_PW_SLOTS - 1));
        homes.insert(EXC_PWHome(pw.get(), a));
        homesOther.insert(EXC_PWHome(pwOther.get(), a));
        ulMoved += EXC_PWHome(pw.get(), a) != EXC_PWHome(pwOther.get(), a) ? 1 : 0;
    }
    EXPECT_GT(homes.size(), 400u);
    EXPECT_GT(homesOther.size(), 400u);
    EXPECT_GT(ulMoved, 400u);
}

/* A record takes one place at most, gives it back once, and the oldest holder is the first that took one. */
TEST(ProxyWaiting, HoldersKeepTheirOrder)
{
    auto pw = std::make_unique<ProxyWaiting>();
    EXC_PWInit(pw.get());
    ConnectionRecord a{}, b{}, c{};
    a.clientAddr = b.clientAddr = 1;
    c.clientAddr = 2;
    EXPECT_EQ(EXC_PWOldest(pw.get()), nullptr);
    for (ConnectionRecord* p : {&a, &b, &c}) ASSERT_EQ(EXC_PWTakePlace(pw.get(), p, 0, false), EXC_PWTake::Taken);
    EXPECT_EQ(EXC_PWOldest(pw.get()), &a);
    EXC_PWGiveBack(pw.get(), &a);
    EXC_PWGiveBack(pw.get(), &a);
    EXPECT_FALSE(EXC_PWHolds(pw.get(), &a));
    EXPECT_EQ(EXC_PWClientCount(pw.get(), 1), 1u) << "a second give-back by the same record is ignored";
    EXPECT_EQ(EXC_PWOldest(pw.get()), &b);
    ASSERT_EQ(EXC_PWTakePlace(pw.get(), &a, 0, false), EXC_PWTake::Taken);
    EXC_PWGiveBack(pw.get(), &c);
    EXPECT_EQ(EXC_PWOldest(pw.get()), &b);
    EXPECT_EQ(b.pcrWaitNewer, &a);
    EXPECT_EQ(pw->pcrNewest, &a);
    EXPECT_EQ(pw->ulTotal, 2u);
}

/*
 * An address's oldest holder, as holders of several addresses come and go
 * in between: the first of its own that is left, whatever the others did.
 */
TEST(ProxyWaiting, TheOldestHolderOfAnAddressIsItsFirstLeft)
{
    auto pw = std::make_unique<ProxyWaiting>();
    EXC_PWInit(pw.get());
    ConnectionRecord r[6]{};
    const uint32_t aulAddr[6] = {7, 9, 7, 9, 7, 8};
    for (int i = 0; i < 6; i++) {
        r[i].clientAddr = aulAddr[i];
        ASSERT_EQ(EXC_PWTakePlace(pw.get(), &r[i], 0, false), EXC_PWTake::Taken);
    }
    struct Step {
        int iGive;       /* the record that gives its place back */
        int iOldest7;    /* then the oldest of address 7 (-1 none) */
        int iOldest9;
    } const asteps[] = {
        {1, 0, 3}, /* another address's oldest leaves */
        {2, 0, 3}, /* a middle one of address 7 */
        {0, 4, 3}, /* address 7's oldest: the next of its own, past others */
        {4, -1, 3},
        {3, -1, -1},
    };
    for (const Step& st : asteps) {
        EXC_PWGiveBack(pw.get(), &r[st.iGive]);
        EXPECT_EQ(EXC_PWOldestOf(pw.get(), 7), st.iOldest7 < 0 ? nullptr : &r[st.iOldest7]) << "after " << st.iGive;
        EXPECT_EQ(EXC_PWOldestOf(pw.get(), 9), st.iOldest9 < 0 ? nullptr : &r[st.iOldest9]) << "after " << st.iGive;
    }
    EXPECT_EQ(EXC_PWOldestOf(pw.get(), 8), &r[5]);
    EXPECT_EQ(EXC_PWOldestOf(pw.get(), 1), nullptr);
    /* A place given back is taken again: the newcomer is its address's newest. */
    ASSERT_EQ(EXC_PWTakePlace(pw.get(), &r[0], 0, false), EXC_PWTake::Taken);
    ASSERT_EQ(EXC_PWTakePlace(pw.get(), &r[2], 0, false), EXC_PWTake::Taken);
    EXPECT_EQ(EXC_PWOldestOf(pw.get(), 7), &r[0]);
}

/*
 * A holder may give way once it has held its place for the hold time, by the
 * clock it was taken at (wrapping), whether or not it is in its share.
 */
TEST(ProxyWaiting, AHolderMayGiveWayOnlyAfterItsHoldTime)
{
    auto pw = std::make_unique<ProxyWaiting>();
    EXC_PWInit(pw.get());
    ConnectionRecord a{}, b{};
    a.clientAddr = b.clientAddr = 1;
    const uint32_t ulThen = 0xFFFFFFFFu;
    ASSERT_EQ(EXC_PWTakePlace(pw.get(), &a, ulThen, false), EXC_PWTake::Taken);
    EXPECT_FALSE(EXC_PWMayGiveWay(pw.get(), &a, ulThen));
    EXPECT_FALSE(EXC_PWMayGiveWay(pw.get(), &a, ulThen + EXC_CBR_PLACE_HOLD_TICKS - 1));
    EXPECT_TRUE(EXC_PWMayGiveWay(pw.get(), &a, ulThen + EXC_CBR_PLACE_HOLD_TICKS));
    EXC_PWLeaveShare(pw.get(), &a);
    EXPECT_TRUE(EXC_PWOutOfShare(pw.get(), &a));
    EXPECT_TRUE(EXC_PWMayGiveWay(pw.get(), &a, ulThen + EXC_CBR_PLACE_HOLD_TICKS));
    EXPECT_EQ(EXC_PWClientCount(pw.get(), 1), 0u);
    EXPECT_EQ(EXC_PWClientHeld(pw.get(), 1), 1u) << "its place stays the address's, out of its share";
    EXPECT_FALSE(EXC_PWMayGiveWay(pw.get(), &b, ulThen + 100)) << "a record without a place has none to give";
    EXC_PWGiveBack(pw.get(), &a);
    EXPECT_EQ(EXC_PWClientHeld(pw.get(), 1), 0u);
}

}  // namespace
