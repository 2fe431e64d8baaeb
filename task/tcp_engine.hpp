// The connection engine of the TCP servers (port 502 and the TLS port): one
// thread's epoll loop over one listening socket and a fixed table of
// connection slots. It owns listening, accept pacing, the slot table,
// eviction, timers, flush and backpressure; a transport (plain TCP, TLS)
// moves the bytes of a slot and, for TLS, runs its handshake first. The
// MBAP framing inside is task/tcp_conn's.
//
// A connection is in one of two budgets: handshakes (not yet authenticated;
// TLS only) and sessions. A server without handshakes opens every accepted
// connection as a session. Each server has an engine_t of its own, touched
// by its thread alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/epoll.h>
#include <sys/types.h>

#include "task/tcp_conn.hpp"

// Why the server refused a request or a connection, or ended one. Each is
// counted, and reported on the console at most once a minute per server.
enum class refusal_t : std::uint8_t {
    bad_frame,   // a length field no request can have
    role,        // a request the role does not permit (answered with exception 01)
    full_table,  // no room: the newcomer was closed, or not let in
    stalled,     // a handshake that made no progress gave its place to a newcomer
    deadline,    // a handshake not finished in time
    source_busy, // too many handshakes from one address at once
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

struct engine_slot_t {
    int fd;                              // 0 or less: free
    std::uint32_t gen;                   // tells a stale event from the slot's next user
    std::uint64_t last;                  // activity sequence number of the last exchange
    std::uint32_t events;                // what the epoll set waits for
    std::uint16_t kept_head;             // of the slot's kept output: sent so far
    std::uint16_t kept_len;              // of the slot's kept output: held for sending
    bool handshake;                      // in the handshake budget
    bool again;                          // the transport holds input the socket no longer shows
    bool answered;                       // has had a reply: a master, not just a connection
    bool useless;                        // authenticated without a usable role: evicted first
    int role;                            // the transport's: TLS role index, -1 none
    int hs_state;                        // the handshake's state at its last progress
    std::int64_t hs_progress;            // monotonic ms of that progress
    std::int64_t hs_deadline;            // monotonic ms by which the handshake must end
    std::array<std::uint8_t, 16> source; // the peer's address (IPv4 as mapped IPv6)
};

// A transport: how the bytes of slot i move. recv and send return the
// bytes moved, 0 when the socket (or the TLS layer) has to wait, -1 when
// the connection is gone.
struct engine_transport_t {
    // A connection was accepted into slot i (fd set): false refuses it.
    bool (*open)(std::size_t i);
    // One step of the handshake; state receives the handshake's state
    // after it, which the engine compares to tell progress.
    handshake_t (*handshake)(std::size_t i, int& state);
    ssize_t (*recv)(std::size_t i, std::span<std::uint8_t> room);
    ssize_t (*send)(std::size_t i, std::span<const std::uint8_t> bytes);
    // Input held beyond the socket (decrypted, or a record's rest).
    bool (*pending)(std::size_t i);
    // The connection ends (closed_by_server: the server ends it, so a TLS
    // transport says goodbye); the socket is closed after this.
    void (*close)(std::size_t i, bool closed_by_server);
    // Answers one request; null: the PDU processor. who is the slot.
    pdu_answer_t answer;
};

struct engine_t {
    // Set up by the server before engine_run.
    const char* name; // console prefix: "modbus tcp", "modbus tls"
    const engine_transport_t* transport;
    std::span<engine_slot_t> slots;                         // sessions + handshakes of them
    std::span<tcp_rx_t> inputs;                             // one per slot
    std::span<std::array<std::uint8_t, TCP_OUT_SIZE>> kept; // one per slot
    std::span<std::uint16_t> free_slots;                    // one per slot
    std::size_t max_sessions;
    std::size_t max_handshakes = 0; // 0: connections are sessions at once
    std::size_t per_source = 0;     // handshakes at once from one address
    int stall_ms = 0;               // a handshake this long without progress may be displaced
    int handshake_ms = 0;           // a handshake's whole time
    int listen_fd = -1;
    int epoll_fd = -1;

    // The engine's own.
    bool accept_paused = false; // out of descriptors: new masters wait until accept_resume
    bool full_paused = false;   // no handshake room: new masters wait in the queue
    bool listen_armed = false;  // the listener's EPOLLIN is in the set
    bool listen_fault = false;  // a change of it failed and was reported
    std::int64_t accept_resume = 0;
    std::uint64_t activity = 0;
    std::size_t used = 0;
    std::size_t sessions = 0;
    std::size_t handshakes = 0;
    std::size_t again_count = 0;
    std::array<std::uint32_t, REFUSAL_KINDS> refused{};
    std::uint32_t refused_total = 0; // since the last report
    std::int64_t report_at = 0;      // monotonic ms of the last report; 0 none yet
    std::array<std::uint8_t, TCP_OUT_SIZE> out{};
    std::array<epoll_event, 128> events{};
};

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
