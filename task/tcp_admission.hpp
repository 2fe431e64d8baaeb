// Who gets a place on a TCP server, and at whose cost: the decisions of the
// connection engine (task/tcp_engine) as pure functions over what its
// tables hold now, with no sockets in them. The engine carries them out.
//
// A server has places (its authenticated sessions and, on the TLS port, its
// handshakes) and a lobby: a descriptor and a timer for each connection
// that has not yet sent a byte (no TLS context, no buffers), and for each
// connection the server is closing while its last replies drain. A
// newcomer enters the lobby and is taken into a handshake place once its
// first bytes have come, so only a handshake that has begun ever displaces
// another.
//
// Rank: a session whose role may write ranks above one whose role may only
// read, which ranks above one with no usable role. A newcomer pushes out
// only a session of its own rank or lower: lowest rank first, then one
// never answered (port 502's connections that never sent a request; a TLS
// session has been answered by its handshake), then the source holding
// the most sessions, then the one idle longest. Sources are counted per IPv4 address and per IPv6 /64.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/socket.h>

enum class slot_state_t : std::uint8_t {
    free,
    handshake, // in the handshake budget, not yet authenticated
    session,   // authenticated (port 502: every connection)
};

enum class lobby_state_t : std::uint8_t {
    free,
    silent,  // accepted, nothing received yet
    ready,   // its first bytes have come: waits for a handshake place
    closing, // ended by the server: output sent, input drained until the peer's FIN
};

enum class rank_t : std::uint8_t {
    none,   // authenticated without a usable role
    reader, // its role may only read
    writer, // its role may write
};

// A connection's source: an IPv4 address (as mapped IPv6) or an IPv6 /64.
using source_t = std::array<std::uint8_t, 16>;

struct place_t {
    slot_state_t state;
    rank_t rank;           // sessions only
    bool answered;         // has had a reply: a master, not just a connection
    source_t source;       //
    std::uint64_t last;    // activity sequence number of the last exchange
    std::int64_t progress; // handshakes: monotonic ms of the state's last move
};

struct lobby_t {
    lobby_state_t state;
    source_t source;
    std::int64_t since;     // monotonic ms it entered the lobby
    std::int64_t deadline;  // monotonic ms it is dropped at
    std::uint32_t arrivals; // its source's recent connections (engine_t::arrivals), as of now
    int fd;                 // the engine's
    std::uint32_t gen;      // the engine's: tells a stale event from the entry's next user
    std::uint16_t bucket;   // the engine's: its source's in engine_t::arrivals
};

struct admission_limits_t {
    std::size_t sessions;   // places for sessions
    std::size_t handshakes; // places for handshakes; 0: connections are sessions at once
    std::size_t per_source; // handshakes one source keeps while the budget is full
    int stall_ms;           // a handshake this long without progress may be displaced
};

inline constexpr std::size_t ADMIT_NONE = static_cast<std::size_t>(-1);

// The source of a peer's address: IPv4 (plain or mapped) whole, IPv6 its
// first 64 bits.
[[nodiscard]] source_t admission_source(const sockaddr_storage& addr);

// The lobby's next connection to take into a handshake place, and the
// handshake it displaces (ADMIT_NONE: a place is free). newcomer is
// ADMIT_NONE when nobody ready may be taken now.
//
// Among those ready, the one whose source holds the fewest handshakes goes
// first, then the one waiting longest, so a source opening connection
// after connection waits behind everyone else. While the budget has room,
// anyone is taken, however many handshakes its source has (a host opening
// 8 at once is served on all 8). Once it is full, a newcomer whose source
// has fewer than per_source handshakes displaces a handshake of the source
// holding the most, when that is more than per_source, else the one stalled
// longest; a newcomer whose source has per_source or more displaces only
// its own source's stalled handshake. Otherwise it waits.
struct promotion_t {
    std::size_t newcomer; // lobby index
    std::size_t victim;   // place index
};
[[nodiscard]] promotion_t admission_next_handshake(std::span<const place_t> places, std::span<const lobby_t> lobby,
                                                   const admission_limits_t& limits, std::int64_t now);

// The session an authenticated newcomer of this rank pushes out of a full
// table; ADMIT_NONE when every session outranks it.
[[nodiscard]] std::size_t admission_session_victim(std::span<const place_t> places, rank_t newcomer);

// The lobby entry a newcomer to a full lobby takes the place of: one
// closing, else one silent, else one ready; among those the source holding
// the most entries, then the one whose source had connected most often
// lately (a flood from many addresses, each holding one entry, gives way
// before a master connecting now and then), then the oldest. ADMIT_NONE
// for an empty lobby.
[[nodiscard]] std::size_t admission_lobby_victim(std::span<const lobby_t> lobby);

// Out of descriptors: what to end so that the next master can be
// accepted. The lobby first (lobby_victim), then a stalled handshake, then,
// on a server without handshakes, the session admission_session_victim
// names for a newcomer of the highest rank. A connection yet to
// authenticate never costs an authenticated session its place.
enum class room_t : std::uint8_t { none, lobby, place };
struct reclaim_t {
    room_t where;
    std::size_t index;
};
[[nodiscard]] reclaim_t admission_reclaim(std::span<const place_t> places, std::span<const lobby_t> lobby,
                                          const admission_limits_t& limits, std::int64_t now);
