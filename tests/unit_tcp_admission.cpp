// The connection engine's admission decisions: tables of situations, each
// with the decision it must give.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <vector>

#include "task/tcp_admission.hpp"

namespace {

// The handshake rows below sit on both sides of the 1000: one that last moved 900 ms ago still
// counts as under way, one at 1200 ms as stalled. Changing it changes which rows expect a victim.
constexpr admission_limits_t TLS_LIMITS{4, 4, 2, 1000};
// A fixed clock handed to the decisions, so no result depends on when the tests run. It exceeds
// the largest age used, 5000 ms, so every handshake time stays positive.
constexpr std::int64_t NOW = 100000;

// Lays n out as the IPv4-mapped address ::ffff:0.0.0.n. The other bytes stay zero, so two sources
// are equal exactly when their n are equal.
source_t src(std::uint8_t n)
{
    source_t s{};
    s[10] = 0xFF;
    s[11] = 0xFF;
    s[15] = n;
    return s;
}

// A session: rank, source, last activity, answered.
place_t session(rank_t rank, std::uint8_t from, std::uint64_t last, bool answered = true)
{
    // The activity value only orders sessions: the smaller it is, the longer the session has been
    // idle. The handshake time stays 0.
    return {slot_state_t::session, rank, answered, src(from), last, 0};
}

// A handshake from a source whose state last moved ms_ago.
place_t handshake(std::uint8_t from, std::int64_t ms_ago)
{
    // The age becomes a point in time, so 400 ms ago is stored as 99600. The session activity
    // stays 0 and answered stays false.
    return {slot_state_t::handshake, rank_t::none, false, src(from), 0, NOW - ms_ago};
}

// A smaller since means an older entry. Arrivals defaults to 1 so that rows not about connection
// frequency tie on it and are decided by the other rules.
lobby_t entry(lobby_state_t state, std::uint8_t from, std::int64_t since, std::uint32_t arrivals = 1)
{
    return {state, src(from), since, since + 5000, arrivals, 3, 0, 0};
}

// Stands for an unused place, which holds only while the default values of place_t mean free.
constexpr place_t FREE{};

struct victim_case {
    const char* situation;
    std::vector<place_t> places;
    rank_t newcomer;
    std::size_t victim; // ADMIT_NONE: none may be pushed out
};

TEST(Admission, SessionVictimByRankThenSourceThenIdleness)
{
    using enum rank_t;
    // The rules apply in order, and a later one only breaks ties left by the earlier. In the row
    // with sources 7 and 8, the session of source 7 is idle longest (1), yet source 8 holds three,
    // so its own idlest (10, index 1) goes.
    const victim_case cases[] = {
        {"equal rank: the idle longest",
         {session(writer, 1, 5), session(writer, 2, 3), session(writer, 3, 9)},
         writer,
         1},
        {"a reader never pushes out a writer", {session(writer, 1, 5), session(writer, 2, 3)}, reader, ADMIT_NONE},
        {"a reader pushes out a reader, never the writer idle longer",
         {session(writer, 1, 1), session(reader, 2, 8), session(writer, 3, 2)},
         reader,
         1},
        {"lowest rank first, though busiest",
         {session(writer, 1, 1), session(reader, 2, 2), session(none, 3, 99)},
         writer,
         2},
        {"no role pushes out only no role", {session(reader, 1, 1), session(none, 2, 50)}, none, 1},
        {"no role finds only ranked sessions", {session(reader, 1, 1), session(writer, 2, 2)}, none, ADMIT_NONE},
        {"equal rank: the source holding most gives way first",
         {session(reader, 7, 1), session(reader, 8, 10), session(reader, 8, 11), session(reader, 8, 12)},
         reader,
         1},
        {"one never answered before the source holding most",
         {session(writer, 1, 1), session(writer, 1, 2), session(writer, 2, 9, false)},
         writer,
         2},
        {"handshakes and free places are not sessions", {FREE, handshake(1, 0), session(writer, 2, 4)}, writer, 2},
        {"an empty table", {FREE, FREE}, writer, ADMIT_NONE},
    };
    for (const victim_case& c : cases)
        EXPECT_EQ(admission_session_victim(c.places, c.newcomer), c.victim) << c.situation;
}

// The two results index different tables: newcomer the lobby, victim the places. A newcomer with
// no victim means a free place was there to take.
struct promotion_case {
    const char* situation;
    std::vector<place_t> places;
    std::vector<lobby_t> lobby;
    std::size_t newcomer; // ADMIT_NONE: nobody is taken now
    std::size_t victim;
};

TEST(Admission, NextHandshakeServesBurstsAndDisplacesOnlyWhenFull)
{
    using enum lobby_state_t;
    constexpr std::size_t N = ADMIT_NONE;
    // Source 1 holds every place and none has reached the stall limit. Its handshake at 400 ms,
    // index 1, is the one a different source displaces.
    const std::vector<place_t> full_of_one = {handshake(1, 10), handshake(1, 400), handshake(1, 20), handshake(1, 30)};
    // The oldest, at 900 ms, is just short of stalled, and no source holds more than one place, so
    // nobody may be displaced.
    const std::vector<place_t> busy_distinct = {handshake(1, 10), handshake(2, 900), handshake(3, 20),
                                                handshake(4, 30)};
    // Two are past the limit, 1500 and 2500 ms; the longer stalled one, index 2, must be chosen.
    const std::vector<place_t> one_stalled = {handshake(1, 10), handshake(2, 1500), handshake(3, 2500),
                                              handshake(4, 30)};
    // In the row where a source has a stalled handshake of its own, source 3 has been stalled far
    // longer (5000 ms against 1200), yet the newcomer from source 1 must take the place of source
    // 1, index 1.
    const promotion_case cases[] = {
        {"nobody ready", {FREE, FREE}, {entry(silent, 1, 1), entry(closing, 2, 2)}, N, N},
        {"room: one source's burst is taken whole, oldest first",
         {handshake(1, 0), handshake(1, 0), handshake(1, 0), FREE},
         {entry(ready, 1, 9), entry(ready, 1, 5)},
         1,
         N},
        {"room: a source holding fewer handshakes goes first",
         {handshake(1, 0), handshake(1, 0), FREE, FREE},
         {entry(ready, 1, 1), entry(ready, 2, 9)},
         1,
         N},
        {"full of one source: another's newcomer displaces its least advanced",
         full_of_one,
         {entry(ready, 2, 1)},
         0,
         1},
        {"full of one source: its own newcomer waits while none of its own is stalled",
         full_of_one,
         {entry(ready, 1, 1)},
         N,
         N},
        {"full, its own stalled: the source's newcomer takes that place",
         {handshake(1, 10), handshake(1, 1200), handshake(2, 20), handshake(3, 5000)},
         {entry(ready, 1, 1)},
         0,
         1},
        {"full of distinct sources, none stalled: waits", busy_distinct, {entry(ready, 5, 1)}, N, N},
        {"full of distinct sources: the one stalled longest", one_stalled, {entry(ready, 5, 1)}, 0, 2},
        {"full: the flooding source's newcomer waits, a stranger is taken",
         full_of_one,
         {entry(ready, 1, 1), entry(ready, 1, 2), entry(ready, 9, 3)},
         2,
         1},
    };
    for (const promotion_case& c : cases) {
        const promotion_t p = admission_next_handshake(c.places, c.lobby, TLS_LIMITS, NOW);
        EXPECT_EQ(p.newcomer, c.newcomer) << c.situation;
        EXPECT_EQ(p.victim, c.victim) << c.situation;
    }
}

TEST(Admission, LobbyVictimClosingThenSilentThenBySource)
{
    using enum lobby_state_t;
    struct lobby_case {
        const char* situation;
        std::vector<lobby_t> lobby;
        std::size_t victim;
    };
    // Each row makes the expected victim lose on a later rule, so the order of the rules is tested
    // too. With one entry per source, 90 arrivals outweigh the older entry with since 4.
    const lobby_case cases[] = {
        {"closing first", {entry(silent, 1, 1), entry(closing, 2, 9), entry(ready, 3, 0)}, 1},
        {"silent before ready", {entry(ready, 1, 1), entry(silent, 2, 9)}, 1},
        {"the source holding most, though newest",
         {entry(silent, 1, 1), entry(silent, 2, 7), entry(silent, 2, 8), entry(silent, 3, 2)},
         1},
        {"then the source connecting most often lately",
         {entry(silent, 1, 5, 2), entry(silent, 2, 4, 2), entry(silent, 3, 6, 90)},
         2},
        {"then the oldest", {entry(silent, 1, 5), entry(silent, 2, 4), entry(silent, 3, 6)}, 1},
        {"empty", {entry(free, 0, 0)}, ADMIT_NONE},
    };
    for (const lobby_case& c : cases)
        EXPECT_EQ(admission_lobby_victim(c.lobby), c.victim) << c.situation;
}

TEST(Admission, OutOfDescriptorsNeverCostsASessionForTheUnauthenticated)
{
    using enum lobby_state_t;
    const std::vector<place_t> sessions = {session(rank_t::writer, 1, 4), session(rank_t::writer, 2, 2)};
    // Holds one free entry instead of being empty, so a free entry must not be mistaken for a
    // connection that can be dropped.
    const std::vector<lobby_t> none = {entry(free, 0, 0)};
    const std::vector<lobby_t> some = {entry(free, 0, 0), entry(silent, 3, 1)};
    // Passed with the same sessions and lobby that give nothing under TLS_LIMITS, these limits
    // must give up a session.
    constexpr admission_limits_t PLAIN{2, 0, 0, 0};

    reclaim_t r = admission_reclaim(sessions, some, TLS_LIMITS, NOW);
    EXPECT_EQ(r.where, room_t::lobby);
    // Index 0 is free, so the silent entry at 1 is the one to drop.
    EXPECT_EQ(r.index, 1U);
    // The TLS port: a session is never ended for a connection yet to
    // authenticate; a stalled handshake is.
    EXPECT_EQ(admission_reclaim(sessions, none, TLS_LIMITS, NOW).where, room_t::none);
    // A copy, because the last call below needs the sessions without handshakes.
    std::vector<place_t> with_stall = sessions;
    with_stall.push_back(handshake(4, 100));
    // Only this one is past 1000 ms. It follows two sessions and a moving handshake, hence index
    // 3.
    with_stall.push_back(handshake(5, 3000));
    r = admission_reclaim(with_stall, none, TLS_LIMITS, NOW);
    EXPECT_EQ(r.where, room_t::place);
    EXPECT_EQ(r.index, 3U);
    // Port 502: the session idle longest.
    r = admission_reclaim(sessions, none, PLAIN, NOW);
    EXPECT_EQ(r.where, room_t::place);
    EXPECT_EQ(r.index, 1U);
}

sockaddr_storage addr6(const char* text)
{
    sockaddr_storage ss{};
    auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
    in6.sin6_family = AF_INET6;
    // EXPECT and not ASSERT, since a fatal assertion can only be used in a function returning
    // void.
    EXPECT_EQ(inet_pton(AF_INET6, text, &in6.sin6_addr), 1) << text;
    return ss;
}

sockaddr_storage addr4(const char* text)
{
    sockaddr_storage ss{};
    auto& in4 = reinterpret_cast<sockaddr_in&>(ss);
    in4.sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text, &in4.sin_addr), 1) << text;
    return ss;
}

TEST(Admission, SourcesAreIPv4AddressesAndIPv6Prefixes)
{
    // One /64 is one source, whatever its host half.
    EXPECT_EQ(admission_source(addr6("2001:db8:1:2::1")), admission_source(addr6("2001:db8:1:2:ffff:1:2:3")));
    // The fourth group, 2 against 3, lies inside the first 64 bits, so these are two sources.
    EXPECT_NE(admission_source(addr6("2001:db8:1:2::1")), admission_source(addr6("2001:db8:1:3::1")));
    // IPv4, plain or mapped, is the whole address.
    EXPECT_EQ(admission_source(addr4("192.0.2.7")), admission_source(addr6("::ffff:192.0.2.7")));
    EXPECT_NE(admission_source(addr4("192.0.2.7")), admission_source(addr4("192.0.2.8")));
}

} // namespace
