// A first-fit pool in one static array, for the TLS library. Blocks are
// 16-byte units, each headed by one unit that holds its length and whether it
// is taken; neighbouring free blocks merge while a search walks over them.
// A handshake's big-number arithmetic takes and gives back thousands of
// small blocks: those go onto a list per length when freed and are taken
// from there again, without a walk. When a walk finds no room, the lists are
// given back to the pool first.
#include "task/tls_pool.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <pthread.h>

namespace {

constexpr std::size_t UNIT = 16;
constexpr std::size_t UNITS = TLS_POOL_SIZE / UNIT;
// Blocks of up to this many units (header included) are kept on lists.
constexpr std::size_t LISTED_UNITS = 33;
constexpr std::uint32_t TAKEN = 1;
constexpr std::uint32_t LISTED = 2; // freed onto a list: not merged
// A taken block's owner + 1 is kept above its state, in used.
constexpr std::uint32_t STATE = 0xFF;
constexpr unsigned OWNER_SHIFT = 8;
static_assert(TLS_POOL_SIZE % UNIT == 0 && UNITS < (std::size_t{1} << 31));

struct alignas(UNIT) block_t {
    std::uint32_t units; // this block's length, header included
    std::uint32_t used;
};
static_assert(sizeof(block_t) == UNIT && alignof(block_t) >= alignof(std::max_align_t));

// Guarded by pool_lock; the TLS thread is the library's only caller today,
// the lock keeps the pool sound for any other.
constinit pthread_mutex_t pool_lock = PTHREAD_MUTEX_INITIALIZER;
constinit std::array<block_t, UNITS> pool{};
constinit bool pool_ready = false;
constinit tls_pool_stats_t stats{};
// Per length in units: first listed block's index + 1 (0: none); each listed
// block holds the next one's the same way in its first payload word.
constinit std::array<std::uint32_t, LISTED_UNITS + 1> lists{};
// Bytes each owner holds, headers included; the server's share unbounded.
constinit std::array<std::size_t, TLS_POOL_OWNERS + 1> charged{};
constinit std::size_t owner_now = TLS_POOL_SERVER;

std::uint32_t& next_of(std::size_t at)
{
    return pool[at + 1].units;
}

void give_back_lists()
{
    for (std::uint32_t& head : lists) {
        while (head != 0) {
            const std::size_t at = head - 1;
            head = next_of(at);
            pool[at].used = 0;
        }
    }
}

void merge_free_after(std::size_t at)
{
    for (std::size_t next = at + pool[at].units; next < UNITS && !pool[next].used; next = at + pool[at].units)
        pool[at].units += pool[next].units;
}

void* first_fit(std::size_t need)
{
    for (std::size_t at = 0; at < UNITS; at += pool[at].units) {
        if (pool[at].used)
            continue;
        merge_free_after(at);
        if (pool[at].units < need)
            continue;
        if (pool[at].units - need >= 2) {
            pool[at + need] = {static_cast<std::uint32_t>(pool[at].units - need), 0};
            pool[at].units = static_cast<std::uint32_t>(need);
        }
        pool[at].used = TAKEN;
        return &pool[at];
    }
    return nullptr;
}

void* take(std::size_t bytes)
{
    if (!pool_ready) {
        pool[0] = {static_cast<std::uint32_t>(UNITS), 0};
        pool_ready = true;
    }
    if (bytes > TLS_POOL_SIZE) {
        ++stats.refused;
        return nullptr;
    }
    const std::size_t need = 1 + (bytes + UNIT - 1) / UNIT;
    if (owner_now != TLS_POOL_SERVER && charged[owner_now] + need * UNIT > TLS_POOL_QUOTA) {
        ++stats.refused;
        ++stats.over_quota;
        return nullptr;
    }
    block_t* b = nullptr;
    if (need <= LISTED_UNITS && lists[need] != 0) {
        const std::size_t at = lists[need] - 1;
        lists[need] = next_of(at);
        pool[at].used = TAKEN;
        b = &pool[at];
    } else {
        b = static_cast<block_t*>(first_fit(need));
        if (b == nullptr) {
            give_back_lists();
            b = static_cast<block_t*>(first_fit(need));
        }
    }
    if (b == nullptr) {
        ++stats.refused;
        return nullptr;
    }
    b->used = TAKEN | static_cast<std::uint32_t>(owner_now + 1) << OWNER_SHIFT;
    charged[owner_now] += b->units * UNIT;
    stats.in_use += b->units * UNIT;
    if (stats.in_use > stats.peak)
        stats.peak = stats.in_use;
    return b + 1;
}

} // namespace

tls_pool_stats_t tls_pool_stats()
{
    pthread_mutex_lock(&pool_lock);
    tls_pool_stats_t s = stats;
    pthread_mutex_unlock(&pool_lock);
    return s;
}

void tls_pool_charge(std::size_t owner)
{
    pthread_mutex_lock(&pool_lock);
    owner_now = owner < TLS_POOL_OWNERS ? owner : TLS_POOL_SERVER;
    pthread_mutex_unlock(&pool_lock);
}

std::size_t tls_pool_charged(std::size_t owner)
{
    pthread_mutex_lock(&pool_lock);
    const std::size_t n = owner <= TLS_POOL_OWNERS ? charged[owner] : 0;
    pthread_mutex_unlock(&pool_lock);
    return n;
}

extern "C" void* gw_tls_calloc(std::size_t n, std::size_t size)
{
    if (n == 0 || size == 0 || n > TLS_POOL_SIZE / size)
        return nullptr;
    pthread_mutex_lock(&pool_lock);
    void* p = take(n * size);
    pthread_mutex_unlock(&pool_lock);
    if (p != nullptr)
        std::memset(p, 0, n * size);
    return p;
}

extern "C" void gw_tls_free(void* p)
{
    auto* b = static_cast<block_t*>(p);
    // Only what the pool handed out is given back; anything else is ignored
    // rather than corrupting the pool.
    if (b == nullptr || b <= pool.data() || b >= pool.data() + UNITS)
        return;
    pthread_mutex_lock(&pool_lock);
    block_t& h = b[-1];
    if ((h.used & STATE) == TAKEN) {
        const std::size_t owner = (h.used >> OWNER_SHIFT) - 1;
        if (owner < charged.size())
            charged[owner] -= h.units * UNIT;
        stats.in_use -= h.units * UNIT;
        if (h.units <= LISTED_UNITS) {
            const auto at = static_cast<std::size_t>(&h - pool.data());
            h.used = LISTED;
            next_of(at) = lists[h.units];
            lists[h.units] = static_cast<std::uint32_t>(at + 1);
        } else {
            h.used = 0;
        }
    }
    pthread_mutex_unlock(&pool_lock);
}
