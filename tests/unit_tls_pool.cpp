// The TLS library's static pool: zeroed, aligned blocks that never overlap,
// freed blocks merged again, a refusal when full, not a crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "task/tls_pool.hpp"

namespace {

struct block {
    std::uint8_t* p;
    std::size_t n;
};

TEST(TlsPool, BlocksAreZeroedAlignedAndApart)
{
    std::mt19937 rng(7);
    std::vector<block> live;
    for (int round = 0; round < 20000; ++round) {
        if (!live.empty() && (rng() % 3 == 0 || live.size() > 200)) {
            std::size_t k = rng() % live.size();
            // What was written is still there: no other block overlapped it.
            for (std::size_t i = 0; i < live[k].n; ++i)
                ASSERT_EQ(live[k].p[i], static_cast<std::uint8_t>(k + live[k].n));
            gw_tls_free(live[k].p);
            live.erase(live.begin() + static_cast<long>(k));
            for (std::size_t j = k; j < live.size(); ++j)
                std::memset(live[j].p, static_cast<int>(j + live[j].n), live[j].n);
            continue;
        }
        std::size_t n = 1 + rng() % (rng() % 8 == 0 ? 17000 : 300);
        auto* p = static_cast<std::uint8_t*>(gw_tls_calloc(1, n));
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t), 0u);
        ASSERT_TRUE(std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; }));
        std::memset(p, static_cast<int>(live.size() + n), n);
        live.push_back({p, n});
    }
    for (block& b : live)
        gw_tls_free(b.p);
    EXPECT_EQ(tls_pool_stats().in_use, 0u);
    // Everything merged again: the whole pool in one piece.
    void* all = gw_tls_calloc(1, TLS_POOL_SIZE - 16);
    EXPECT_NE(all, nullptr);
    gw_tls_free(all);
}

TEST(TlsPool, RefusesWhatDoesNotFit)
{
    const std::size_t refused = tls_pool_stats().refused;
    EXPECT_EQ(gw_tls_calloc(1, TLS_POOL_SIZE), nullptr);
    EXPECT_EQ(gw_tls_calloc(SIZE_MAX / 2, 4), nullptr); // n * size overflows
    EXPECT_EQ(gw_tls_calloc(0, 16), nullptr);
    EXPECT_GE(tls_pool_stats().refused, refused + 1);
    std::vector<void*> taken;
    for (void* p; (p = gw_tls_calloc(1, 4096)) != nullptr;)
        taken.push_back(p);
    EXPECT_GT(taken.size(), TLS_POOL_SIZE / 4096 / 2);
    for (void* p : taken)
        gw_tls_free(p);
    gw_tls_free(nullptr);
    int outside = 0;
    gw_tls_free(&outside); // not the pool's: ignored
    EXPECT_EQ(tls_pool_stats().in_use, 0u);
}

} // namespace
