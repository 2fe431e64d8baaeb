// Admission decisions of the connection engine: pure functions over its
// tables (see task/tcp_admission.hpp).
#include "task/tcp_admission.hpp"

#include <cstring>
#include <netinet/in.h>

namespace {

// The state is tested along with the source, so an address held in a free or session place is not
// counted. Each call scans the whole table, and callers run it inside loops of their own, so their
// cost grows with the square of the places.
std::size_t handshakes_of(std::span<const place_t> places, const source_t& source)
{
    std::size_t n = 0;
    for (const place_t& p : places)
        if (p.state == slot_state_t::handshake && p.source == source)
            ++n;
    return n;
}

std::size_t sessions_of(std::span<const place_t> places, const source_t& source)
{
    std::size_t n = 0;
    for (const place_t& p : places)
        if (p.state == slot_state_t::session && p.source == source)
            ++n;
    return n;
}

// Entries being closed count too, so a source stays charged for connections that are still
// draining.
std::size_t lobby_of(std::span<const lobby_t> lobby, const source_t& source)
{
    std::size_t n = 0;
    for (const lobby_t& l : lobby)
        if (l.state != lobby_state_t::free && l.source == source)
            ++n;
    return n;
}

// The handshake that has made no progress for longest, among those of one
// source when given, and stalled (stall_ms without progress) when asked.
std::size_t oldest_handshake(std::span<const place_t> places, const source_t* source, bool stalled,
                             const admission_limits_t& limits, std::int64_t now)
{
    std::size_t victim = ADMIT_NONE;
    for (std::size_t i = 0; i < places.size(); ++i) {
        const place_t& p = places[i];
        // A handshake counts as stalled from exactly stall_ms on: with stall_ms 5000 and progress
        // 1000 it is passed over at now 5999 and eligible at 6000.
        if (p.state != slot_state_t::handshake || (source != nullptr && p.source != *source) ||
            (stalled && now - p.progress < limits.stall_ms))
            continue;
        // The strict comparison leaves the lowest index as victim when two made progress at the
        // same time.
        if (victim == ADMIT_NONE || p.progress < places[victim].progress)
            victim = i;
    }
    return victim;
}

// The source holding the most handshakes, and how many; null when none.
const source_t* greediest(std::span<const place_t> places, std::size_t& most)
{
    most = 0;
    const source_t* greedy = nullptr;
    for (const place_t& p : places) {
        if (p.state != slot_state_t::handshake)
            continue;
        const std::size_t n = handshakes_of(places, p.source);
        // On a tie the source met first in the table stays. The pointer goes into places, so it
        // holds only while the table is unchanged.
        if (n > most) {
            most = n;
            greedy = &p.source;
        }
    }
    return greedy;
}

// The handshake a newcomer from source, whose source holds held of them,
// displaces in a full budget.
std::size_t displaced_by(std::span<const place_t> places, const source_t& source, std::size_t held,
                         const source_t* greedy, std::size_t most, const admission_limits_t& limits, std::int64_t now)
{
    // With per_source 4, a newcomer whose source holds 4 can displace only a stalled handshake of
    // that source. One whose source holds 1 takes the oldest handshake of a source holding 6,
    // stalled or not; if the largest holder has just 4, it needs a stalled one, from whatever
    // source.
    if (held >= limits.per_source)
        return oldest_handshake(places, &source, true, limits, now);
    if (greedy != nullptr && most > limits.per_source)
        return oldest_handshake(places, greedy, false, limits, now);
    return oldest_handshake(places, nullptr, true, limits, now);
}

} // namespace

source_t admission_source(const sockaddr_storage& addr)
{
    // An address of any other family leaves this all zero, so all such peers count as one source.
    source_t a{};
    if (addr.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
        std::memcpy(a.data(), &in6.sin6_addr, a.size());
        // Mapped addresses are kept whole because their first 8 bytes are all zero: cut to a /64,
        // every IPv4 peer would become the same source.
        if (!IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr))
            std::memset(a.data() + 8, 0, 8); // a /64: one host may change the rest at will
    } else if (addr.ss_family == AF_INET) {
        const auto& in4 = reinterpret_cast<const sockaddr_in&>(addr);
        // Builds the mapped form, so an IPv4 peer compares equal whether it came in on an IPv4 or
        // a dual-stack IPv6 socket.
        a[10] = 0xFF;
        a[11] = 0xFF;
        std::memcpy(a.data() + 12, &in4.sin_addr, 4);
    }
    return a;
}

promotion_t admission_next_handshake(std::span<const place_t> places, std::span<const lobby_t> lobby,
                                     const admission_limits_t& limits, std::int64_t now)
{
    std::size_t in_use = 0;
    for (const place_t& p : places)
        in_use += p.state == slot_state_t::handshake ? 1 : 0;
    // With a budget of 0 there is never room and no handshake to displace, so nobody is taken.
    const bool room = in_use < limits.handshakes;
    std::size_t most = 0;
    // Worked out once, as it is the same for every candidate; with room left, nothing reads it.
    const source_t* greedy = room ? nullptr : greediest(places, most);
    // The ready ones in the order they would be taken; the first that may
    // be taken now is.
    std::size_t best = ADMIT_NONE;
    std::size_t best_victim = ADMIT_NONE;
    std::size_t best_held = 0;
    for (std::size_t k = 0; k < lobby.size(); ++k) {
        const lobby_t& l = lobby[k];
        if (l.state != lobby_state_t::ready)
            continue;
        const std::size_t held = handshakes_of(places, l.source);
        // Compared only with the best candidate that can really be taken. With equal holdings the
        // smaller since wins, and an exact tie keeps the lower index.
        if (best != ADMIT_NONE && (held > best_held || (held == best_held && l.since >= lobby[best].since)))
            continue;
        const std::size_t victim = room ? ADMIT_NONE : displaced_by(places, l.source, held, greedy, most, limits, now);
        // One that finds no victim does not block those behind it: with per_source 4, a source
        // holding 4 moving handshakes is passed over for one holding 5 of which one has stalled.
        if (!room && victim == ADMIT_NONE)
            continue;
        best = k;
        best_victim = victim;
        best_held = held;
    }
    return {best, best_victim};
}

std::size_t admission_session_victim(std::span<const place_t> places, rank_t newcomer)
{
    std::size_t victim = ADMIT_NONE;
    std::size_t victim_held = 0;
    for (std::size_t i = 0; i < places.size(); ++i) {
        const place_t& p = places[i];
        // Relies on rank_t being declared from lowest to highest. Equal rank is allowed, so a
        // writer can push out another writer.
        if (p.state != slot_state_t::session || p.rank > newcomer)
            continue;
        const std::size_t held = sessions_of(places, p.source);
        bool before = victim == ADMIT_NONE;
        if (!before) {
            const place_t& v = places[victim];
            // Each test decides only when all before it tie. Of two answered readers, the one
            // whose source holds 3 sessions goes before one whose source holds 1, even if it was
            // active more recently.
            if (p.rank != v.rank)
                before = p.rank < v.rank;
            else if (p.answered != v.answered)
                before = !p.answered;
            else if (held != victim_held)
                before = held > victim_held;
            else
                before = p.last < v.last;
        }
        if (before) {
            victim = i;
            victim_held = held;
        }
    }
    return victim;
}

std::size_t admission_lobby_victim(std::span<const lobby_t> lobby)
{
    // Closing first, then silent, then ready.
    auto order = [](lobby_state_t s) { return s == lobby_state_t::closing ? 0 : s == lobby_state_t::silent ? 1 : 2; };
    std::size_t victim = ADMIT_NONE;
    std::size_t victim_held = 0;
    for (std::size_t k = 0; k < lobby.size(); ++k) {
        const lobby_t& l = lobby[k];
        if (l.state == lobby_state_t::free)
            continue;
        const std::size_t held = lobby_of(lobby, l.source);
        bool before = victim == ADMIT_NONE;
        if (!before) {
            const lobby_t& v = lobby[victim];
            // State outweighs everything else: a silent entry from a source holding 1 goes before
            // a ready one from a source holding 10. Arrivals matter only between sources holding
            // equally many.
            if (order(l.state) != order(v.state))
                before = order(l.state) < order(v.state);
            else if (held != victim_held)
                before = held > victim_held;
            else if (l.arrivals != v.arrivals)
                before = l.arrivals > v.arrivals;
            else
                before = l.since < v.since;
        }
        if (before) {
            victim = k;
            victim_held = held;
        }
    }
    return victim;
}

reclaim_t admission_reclaim(std::span<const place_t> places, std::span<const lobby_t> lobby,
                            const admission_limits_t& limits, std::int64_t now)
{
    const std::size_t k = admission_lobby_victim(lobby);
    // Any entry in use ends the search here, even a ready one, before a handshake is considered.
    if (k != ADMIT_NONE)
        return {room_t::lobby, k};
    // Both outcomes return from this branch, so a server with handshakes gets none rather than
    // losing a session. The index 0 beside none names no place.
    if (limits.handshakes != 0) {
        const std::size_t i = oldest_handshake(places, nullptr, true, limits, now);
        return i == ADMIT_NONE ? reclaim_t{room_t::none, 0} : reclaim_t{room_t::place, i};
    }
    // No rank is above writer, so this finds a victim whenever there is a session at all.
    const std::size_t i = admission_session_victim(places, rank_t::writer);
    return i == ADMIT_NONE ? reclaim_t{room_t::none, 0} : reclaim_t{room_t::place, i};
}
