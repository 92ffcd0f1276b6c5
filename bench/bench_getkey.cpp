// Key lookup by key id and key-signature checking on a large keyring (made
// by scripts/fixtures/benchring.py; bench/getkey.sh makes the keyrings and
// runs this once per size). The keyring is the environment variable
// SRLM_BENCH_RING; its keys are looked up one after another, each once per
// round, through the index of the keyring files and, as the reference in
// the same run, by walking the keyring as a lookup without the index does.
// The check benchmark verifies every signature of the keyring and fails
// unless every one of them is good.
#include "keyring/getkey.h"
#include "keyring/ringedit.h"
#include "keys/sig-check.h"
#include "packet/packet.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

struct ring_keys {
    std::vector<std::array<uint32_t, 2>> ids;
    size_t signatures = 0;
};

const ring_keys &keys()
{
    static ring_keys k;
    static bool done;
    if (done) return k;
    done = true;
    const char *ring = std::getenv("SRLM_BENCH_RING");
    if (!ring) return k;
    log_set_name("bench_getkey");
    if (register_keyring(ring, 0, 0)) return k;
    KeyblockPos pos;
    std::memset(&pos, 0, sizeof pos);
    KeyblockNode *kb = nullptr;
    if (enum_keyblocks(KEYBLOCKS_OPEN_PUBLIC, &pos, nullptr)) return k;
    while (!enum_keyblocks(KEYBLOCKS_NEXT, &pos, &kb)) {
        for (KeyblockNode *n = kb; n; n = n->next) {
            if (n->pkt->pkttype == PKT_PUBLIC_KEY || n->pkt->pkttype == PKT_PUBLIC_SUBKEY) {
                std::array<uint32_t, 2> id;
                keyid_of_public_key(n->pkt->pkt.public_key, id.data());
                k.ids.push_back(id);
            }
            if (n->pkt->pkttype == PKT_SIGNATURE) k.signatures++;
        }
        kbnode_release_all(kb);
        kb = nullptr;
    }
    enum_keyblocks(KEYBLOCKS_CLOSE, &pos, nullptr);
    return k;
}

// One lookup per iteration; the key ids are taken with a stride prime to
// their number, so that the lookups spread over the whole keyring and a walk
// goes half way through it on average. The caches fill with the first 50
// and are off from then on, so nearly every lookup goes to the keyring.
void lookup(benchmark::State &state, int use_index)
{
    const ring_keys &k = keys();
    if (k.ids.empty()) {
        state.SkipWithError("SRLM_BENCH_RING names no keyring");
        return;
    }
    getkey_test_reset();
    getkey_test_use_index(use_index);
    size_t i = 0, found = 0;
    for (auto _ : state) {
        int rc = get_public_key(nullptr, k.ids[i].data());
        found += !rc;
        i = (i + 7919) % k.ids.size();
    }
    getkey_test_use_index(1);
    if (found != static_cast<size_t>(state.iterations()))
        state.SkipWithError("a key of the keyring was not found");
    state.counters["keys"] = static_cast<double>(k.ids.size());
}

void BM_GetPublicKeyIndexed(benchmark::State &state)
{
    lookup(state, 1);
}

void BM_GetPublicKeyWalk(benchmark::State &state)
{
    lookup(state, 0);
}

// Every signature of the keyring, checked as --check-sigs does; one
// iteration is the whole keyring.
void BM_CheckAllSignatures(benchmark::State &state)
{
    const ring_keys &k = keys();
    if (k.ids.empty()) {
        state.SkipWithError("SRLM_BENCH_RING names no keyring");
        return;
    }
    size_t good = 0, total = 0;
    for (auto _ : state) {
        getkey_test_reset();
        KeyblockPos pos;
        std::memset(&pos, 0, sizeof pos);
        KeyblockNode *kb = nullptr;
        if (enum_keyblocks(KEYBLOCKS_OPEN_PUBLIC, &pos, nullptr)) break;
        while (!enum_keyblocks(KEYBLOCKS_NEXT, &pos, &kb)) {
            for (KeyblockNode *n = kb; n; n = n->next)
                if (n->pkt->pkttype == PKT_SIGNATURE) {
                    total++;
                    good += !check_keyblock_signature(kb, n, nullptr);
                }
            kbnode_release_all(kb);
            kb = nullptr;
        }
        enum_keyblocks(KEYBLOCKS_CLOSE, &pos, nullptr);
    }
    if (!total || good != total) state.SkipWithError("not every signature checked good");
    state.counters["signatures"] = static_cast<double>(k.signatures);
    state.counters["sigs/s"] =
        benchmark::Counter(static_cast<double>(k.signatures), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_GetPublicKeyIndexed);
BENCHMARK(BM_GetPublicKeyWalk);
BENCHMARK(BM_CheckAllSignatures)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
