/*
 * Waiting places of content-routing connections: 4,096 takes (one
 * connection per client address, up to the bound) and their give-backs.
 *
 * - Spread: addresses that spread over the home slots, the usual case.
 * - FixedHashCrowded: addresses that a fixed multiplicative hash puts on
 *   four home slots, as anyone could compute against an unkeyed home; under
 *   the keyed home they spread.
 * - KeyCrowded: addresses crowded on four home slots under the object's own
 *   key, what an unkeyed home allowed: the cost the key takes away.
 */
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "EXC_ConnectionRecord.h"
#include "EXC_ProxyWaiting.h"

namespace {

enum Crowding { kSpread, kFixedHashCrowded, kKeyCrowded };

inline uint32_t prv_FixedHome(uint32_t a) { return (a * 2654435761u) >> 19; }

std::vector<uint32_t> prv_Addresses(const ProxyWaiting* ppw, Crowding e)
{
    std::vector<uint32_t> out;
    for (uint32_t a = 1; out.size() < EXC_CBR_MAX_WAITING && a != 0; a++) {
        const bool bTake = e == kSpread            ? true
                           : e == kFixedHashCrowded ? prv_FixedHome(a) < 4
                                                    : EXC_PWHome(ppw, a) < 4;
        if (bTake) out.push_back(a);
    }
    return out;
}

void BM_PWTakesAndGiveBacks(benchmark::State& state)
{
    auto pw = std::make_unique<ProxyWaiting>();
    EXC_PWInit(pw.get());
    const std::vector<uint32_t> addrs = prv_Addresses(pw.get(), static_cast<Crowding>(state.range(0)));
    std::vector<ConnectionRecord> recs(addrs.size());
    for (size_t i = 0; i < recs.size(); i++) {
        std::memset(&recs[i], 0, sizeof(recs[i]));
        recs[i].clientAddr = addrs[i];
    }
    for (auto _ : state) {
        for (ConnectionRecord& r : recs) benchmark::DoNotOptimize(EXC_PWTakePlace(pw.get(), &r, 0, false));
        for (ConnectionRecord& r : recs) EXC_PWGiveBack(pw.get(), &r);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(recs.size()));
}

}  // namespace

BENCHMARK(BM_PWTakesAndGiveBacks)
    ->ArgName("crowding")
    ->Arg(kSpread)
    ->Arg(kFixedHashCrowded)
    ->Arg(kKeyCrowded)
    ->Unit(benchmark::kMicrosecond);
