// The connection engine of the TCP servers (port 502 and the TLS port): one
// thread's epoll loop over one listening socket and a fixed table of
// connection slots. It owns listening, accept pacing, the slot table,
// eviction, timers, flush and backpressure; a transport (plain TCP, TLS)
// moves the bytes of a slot and, for TLS, runs its handshake first. The
// MBAP framing inside is task/tcp_conn's.
//
// A connection is in one of two budgets: handshakes (not yet authenticated;
// TLS only) and sessions, or in the lobby (see task/tcp_admission, which
// makes every decision of who gets a place). A server without handshakes
// opens every accepted connection as a session. Each server has an engine_t of its own, touched
// by its thread alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/epoll.h>
#include <sys/types.h>

#include "task/tcp_admission.hpp"
#include "task/tcp_conn.hpp"

// Why the server refused a request or a connection, or ended one. Each is
// counted, and reported on the console at most once a minute per server.
enum class refusal_t : std::uint8_t {
    bad_frame,   // a length field no request can have
    role,        // a request the role does not permit (answered with exception 01)
    full_table,  // no room: the newcomer was closed, or not let in, or gave its lobby place
    stalled,     // a handshake that made no progress, or a newcomer that sent nothing, gave its place
    deadline,    // a handshake not finished in time
    source_busy, // a handshake of the source holding the most gave its place to another source's
    handshake,   // a handshake failed: no or a refused certificate, bad records, limits
    evicted,     // a session closed to make room for a newcomer
    no_memory,   // the transport had no memory for the connection (the TLS pool)
    count_
};
inline constexpr std::size_t REFUSAL_KINDS = static_cast<std::size_t>(refusal_t::count_);
// At most one console line of refusals a minute per server.
inline constexpr int REFUSAL_REPORT_MS = 60000;

// What a transport's handshake step asks for.
enum class handshake_t : std::uint8_t { done, want_read, want_write, failed, no_memory };

// The engine's own of a place; who it is and what it may claim is in the
// place_t beside it (task/tcp_admission).
struct engine_slot_t {
    int fd;                   // 0 or less: free
    std::uint32_t gen;        // tells a stale event from the slot's next user
    std::uint32_t events;     // what the epoll set waits for
    std::uint16_t kept_head;  // of the slot's kept output: sent so far
    std::uint16_t kept_len;   // of the slot's kept output: held for sending
    bool again;               // the transport holds input the socket no longer shows
    int hs_state;             // the handshake's state at its last progress
    std::int64_t hs_deadline; // monotonic ms by which the handshake must end
};

// A transport: how the bytes of slot i move. recv and send return the
// bytes moved, 0 when the socket (or the TLS layer) has to wait, -1 when
// the connection is gone; recv returns ENGINE_WANT_WRITE when the layer
// must send output of its own before it reads on.
inline constexpr ssize_t ENGINE_WANT_WRITE = -2;
struct engine_transport_t {
    // A connection was taken into slot i (fd set): false refuses it, and
    // close is then not called for it.
    bool (*open)(std::size_t i);
    // One step of the handshake; state receives the handshake's state
    // after it, which the engine compares to tell progress, and rank, once
    // done, the session's rank.
    handshake_t (*handshake)(std::size_t i, int& state, rank_t& rank);
    ssize_t (*recv)(std::size_t i, std::span<std::uint8_t> room);
    ssize_t (*send)(std::size_t i, std::span<const std::uint8_t> bytes);
    // Input held beyond the socket (decrypted, or a record's rest).
    bool (*pending)(std::size_t i);
    // The connection ends (goodbye: a session the server ends, so a TLS
    // transport says so); the socket is closed after this.
    void (*close)(std::size_t i, bool goodbye);
    // Answers one request; null: the PDU processor. who is the slot.
    pdu_answer_t answer;
};

struct engine_t {
    // Set up by the server before engine_run.
    const char* name; // console prefix: "modbus tcp", "modbus tls"
    const engine_transport_t* transport;
    std::span<engine_slot_t> slots;                         // sessions + handshakes of them
    std::span<place_t> places;                              // one per slot
    std::span<tcp_rx_t> inputs;                             // one per slot
    std::span<std::array<std::uint8_t, TCP_OUT_SIZE>> kept; // one per slot
    std::span<std::uint16_t> free_slots;                    // one per slot
    std::span<lobby_t> lobby;                               // newcomers yet silent, connections closing
    std::size_t max_sessions;
    std::size_t max_handshakes = 0; // 0: connections are sessions at once
    std::size_t per_source = 0;     // handshakes one source keeps while the budget is full
    int stall_ms = 0;               // a handshake this long without progress may be displaced
    int handshake_ms = 0;           // a handshake's whole time, the lobby's included
    int listen_fd = -1;
    int epoll_fd = -1;

    // The engine's own.
    bool accept_paused = false; // out of descriptors: new masters wait until accept_resume
    bool listen_armed = false;  // the listener's EPOLLIN is in the set
    bool listen_fault = false;  // a change of it failed and was reported
    bool promote_due = false;   // a handshake place may be had: the lobby is looked at
    std::int64_t accept_resume = 0;
    std::int64_t stall_seen = 0; // stalls up to this time were looked at
    std::uint64_t activity = 0;
    std::size_t used = 0;
    std::size_t sessions = 0;
    std::size_t handshakes = 0;
    std::size_t in_lobby = 0;
    std::size_t ready = 0; // lobby entries waiting for a handshake place
    std::size_t again_count = 0;
    std::array<std::uint32_t, REFUSAL_KINDS> refused{};
    std::uint32_t refused_total = 0; // since the last report
    std::int64_t report_at = 0;      // monotonic ms of the last report; 0 none yet
    // Recent connections by source, hashed: each second halves them.
    std::array<std::uint16_t, 1024> arrivals{};
    std::uint32_t arrivals_seed = 0;
    std::int64_t arrivals_decay = 0;
    std::array<std::uint8_t, TCP_OUT_SIZE> out{};
    std::array<epoll_event, 128> events{};
};

// Kernel send buffer of every accepted connection, both ports: a master
// that never reads its replies holds this much of the kernel's memory at
// most (the kernel doubles the figure for its own overhead), not the
// megabytes the kernel's own sizing grows to.
inline constexpr int ENGINE_SNDBUF = 16384;
// A newcomer that has sent nothing this long after it was accepted is
// dropped from the lobby.
inline constexpr int ENGINE_SILENT_MS = 2000;
// A connection the server ended drains its input this long at most, so
// that its last replies are not lost to a reset.
inline constexpr int ENGINE_CLOSE_MS = 1000;

// Creates the epoll set over the listening socket (listen_fd, listening
// already). False with errno when the system refuses.
[[nodiscard]] bool engine_setup(engine_t& e);

// Serves for ever.
[[noreturn]] void engine_run(engine_t& e);

// The slot of a who handed to the transport's answer.
[[nodiscard]] std::size_t engine_slot_of(const engine_t& e, const void* who);

// Counts a refusal the transport made (a request its role does not permit).
void engine_refused(engine_t& e, refusal_t why);

// The console line of refusals as it would be printed now, for tests: the
// counts since the last report, by reason; empty when there are none.
[[nodiscard]] std::size_t engine_report_text(const engine_t& e, std::span<char> line);

// Monotonic milliseconds.
[[nodiscard]] std::int64_t engine_now_ms();
