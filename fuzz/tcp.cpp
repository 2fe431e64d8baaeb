// The Modbus TCP framing of several connections at once, fed arbitrary bytes
// in arbitrary receives, with the output taken in arbitrary pieces. Checked
// against a plain reading of each connection's byte stream:
//  - every whole request is answered once, in order, with its identifiers
//    and exactly what the PDU processor answers to it (asked again on a
//    shadow image that gets the same requests in the same order);
//  - the bytes held back are exactly those after the answered requests;
//  - once the output is all sent, nothing whole is left unanswered, unless
//    the stream lost its framing, and then the connection is no longer read;
//  - nothing is read from the input buffer beyond what was received (the rest
//    is poisoned) and nothing written outside the buffers.
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "common/layout.hpp"
#include "common/modbus.hpp"
#include "task/tcp_conn.hpp"

namespace {

constexpr std::size_t CONNS = 4;

alignas(4) std::array<std::uint16_t, FRAM_SIZE / 2> fram{};
alignas(4) std::array<std::uint16_t, FRAM_SIZE / 2> shadow{};

void check(bool ok) {
  if (!ok) std::abort();
}

unsigned be16(const std::uint8_t* p) { return p[0] << 8 | p[1]; }

// Every request answered is also put to the PDU processor directly, in the
// same order, on a shadow image: its answer must be the reply's PDU byte for
// byte, and the two images stay the same.
void check_answer(std::span<const std::uint8_t> pdu, std::span<const std::uint8_t> reply) {
  std::vector<std::uint8_t> req(pdu.begin(), pdu.end());
  std::array<std::uint8_t, MODBUS_MAX_ACK> ack{};
  modbus_init(shadow.data());
  const std::uint16_t r = modbus_data(req, ack);
  modbus_init(fram.data());
  check(reply.size() == r && std::equal(reply.begin(), reply.end(), ack.begin()));
}

struct Stream {
  std::unique_ptr<tcp_conn_t> c = std::make_unique<tcp_conn_t>();
  std::vector<std::uint8_t> in;   // every byte the connection took
  std::vector<std::uint8_t> sent; // every byte taken from its output
  std::size_t checked = 0;        // output bytes already compared

  void poison() {
    ASAN_POISON_MEMORY_REGION(c->rx.data() + c->rx_len, c->rx.size() - c->rx_len);
  }
  void unpoison() { ASAN_UNPOISON_MEMORY_REGION(c->rx.data(), c->rx.size()); }
  void reset() {
    unpoison();
    tcp_conn_reset(*c);
    in.clear();
    sent.clear();
    checked = 0;
    poison();
  }
  ~Stream() { unpoison(); }
};

// Checks the connection against its stream; returns true when the stream
// has nothing whole left that could still be answered.
bool check_stream(Stream& s) {
  const tcp_conn_t& c = *s.c;
  check(c.rx_len <= TCP_BUF_SIZE && c.tx_head <= c.tx_len && c.tx_len <= TCP_BUF_SIZE);
  const auto pending = tcp_tx_pending(c);
  check(pending.size() == c.tx_len - c.tx_head);

  std::vector<std::uint8_t> out = s.sent;
  out.insert(out.end(), pending.begin(), pending.end());

  // Walk the requests and the replies side by side.
  std::size_t ip = 0, op = 0;
  while (op < out.size()) {
    check(out.size() - op >= MBAP_HEADER);
    check(s.in.size() - ip >= MBAP_HEADER);
    const unsigned len = be16(&s.in[ip + 4]);
    check(len >= MBAP_LEN_MIN && len <= MBAP_LEN_MAX && s.in.size() - ip >= MBAP_HEADER + len);
    const std::span<const std::uint8_t> pdu(&s.in[ip + MBAP_HEADER], len);
    const unsigned r = be16(&out[op + 4]);
    check(std::memcmp(&out[op], &s.in[ip], 4) == 0);
    check(r <= MODBUS_MAX_ACK && out.size() - op >= MBAP_HEADER + r);
    if (op >= s.checked) check_answer(pdu, std::span<const std::uint8_t>(&out[op + MBAP_HEADER], r));
    op += MBAP_HEADER + r;
    ip += MBAP_HEADER + len;
  }
  s.checked = op;
  // What is held back is the stream after the answered requests.
  check(c.rx_len == s.in.size() - ip);
  check(std::equal(c.rx.begin(), c.rx.begin() + c.rx_len, s.in.begin() + static_cast<std::ptrdiff_t>(ip)));

  // What comes next in the stream: nothing whole, a whole request, or a
  // length no request can have.
  bool whole = false, bad = false;
  if (s.in.size() - ip >= MBAP_HEADER) {
    const unsigned len = be16(&s.in[ip + 4]);
    bad = len < MBAP_LEN_MIN || len > MBAP_LEN_MAX;
    whole = !bad && s.in.size() - ip >= MBAP_HEADER + len;
  }
  if (c.broken) check(bad);
  const auto room = tcp_rx_room(*s.c);
  if (!pending.empty() || c.broken) {
    check(room.empty());
  } else {
    check(!whole && !bad);  // nothing left unanswered with the output idle
    check(room.data() == c.rx.data() + c.rx_len && room.size() == TCP_BUF_SIZE - c.rx_len);
  }
  return pending.empty();
}

void take_output(Stream& s, std::size_t n) {
  const auto pending = tcp_tx_pending(*s.c);
  n = std::min(n, pending.size());
  s.sent.insert(s.sent.end(), pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
  tcp_sent(*s.c, n);
  s.poison();
}

void drain(Stream& s) {
  for (int rounds = 0; !check_stream(s); ++rounds) {
    check(rounds < 1000);
    take_output(s, tcp_tx_pending(*s.c).size());
  }
}

// make_modbus_ack on its own, with input and output exactly as large as
// given: never more output than room, only whole frames consumed.
void one_round(std::span<const std::uint8_t> bytes, std::size_t room) {
  auto in = std::make_unique<std::uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), in.get());
  auto out = std::make_unique<std::uint8_t[]>(room);
  const modbus_ack_t ack = make_modbus_ack(std::span(in.get(), bytes.size()), std::span(out.get(), room));
  check(ack.consumed <= bytes.size() && ack.produced <= room);
  std::size_t ip = 0, op = 0;
  while (ip < ack.consumed) {
    const unsigned len = be16(&in[ip + 4]), r = be16(&out[op + 4]);
    check(std::memcmp(&out[op], &in[ip], 4) == 0 && r <= MODBUS_MAX_ACK);
    check(len >= MBAP_LEN_MIN && len <= MBAP_LEN_MAX && ack.consumed - ip >= MBAP_HEADER + len);
    check(ack.produced - op >= MBAP_HEADER + r);
    check_answer(std::span<const std::uint8_t>(&in[ip + MBAP_HEADER], len),
                 std::span<const std::uint8_t>(&out[op + MBAP_HEADER], r));
    ip += MBAP_HEADER + len;
    op += MBAP_HEADER + r;
  }
  check(ip == ack.consumed && op == ack.produced);
}

}  // namespace

// Input: records of an operation byte (bits 0-1 the connection, bits 2-4 what
// happens) and its arguments, until the bytes run out.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = (modbus_init(fram.data()), true);
  (void)ready;

  std::array<Stream, CONNS> streams;
  for (Stream& s : streams) s.poison();

  std::size_t at = 0;
  auto take = [&](std::size_t n) {
    n = std::min(n, size - at);
    std::span<const std::uint8_t> b(data + at, n);
    at += n;
    return b;
  };
  auto arg16 = [&]() -> std::size_t {
    auto b = take(2);
    return b.size() == 2 ? be16(b.data()) : b.empty() ? 0 : b[0];
  };

  while (at < size) {
    const std::uint8_t op = take(1)[0];
    Stream& s = streams[op & 3];
    switch (op >> 2 & 7) {
      case 1: {  // a receive straight into the connection's room
        const std::size_t len = arg16();
        const auto room = tcp_rx_room(*s.c);
        const auto bytes = take(std::min(len, room.size()));
        ASAN_UNPOISON_MEMORY_REGION(room.data(), bytes.size());
        std::copy(bytes.begin(), bytes.end(), room.begin());
        s.in.insert(s.in.end(), bytes.begin(), bytes.end());
        tcp_received(*s.c, bytes.size());
        s.poison();
        break;
      }
      case 2:  // the socket takes part of the output
        take_output(s, take(1).empty() ? 0 : data[at - 1]);
        break;
      case 3:  // the socket takes everything
        drain(s);
        break;
      case 4:  // the master goes, another comes
        s.reset();
        break;
      case 5: {  // one round of the reply builder on its own
        const std::size_t len = arg16();
        const std::size_t room = arg16() % (TCP_BUF_SIZE + 1);
        one_round(take(len), room);
        break;
      }
      default: {  // bytes arrive, as many as there is room for
        const auto bytes = take(arg16());
        const auto room = tcp_rx_room(*s.c);
        ASAN_UNPOISON_MEMORY_REGION(room.data(), std::min(room.size(), bytes.size()));
        const std::size_t n = tcp_feed(*s.c, bytes);
        check(n == std::min(room.size(), bytes.size()));
        s.in.insert(s.in.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        s.poison();
        break;
      }
    }
    check_stream(s);
  }
  for (Stream& s : streams) drain(s);
  check(std::memcmp(fram.data(), shadow.data(), REG_AREAS_END) == 0);
  return 0;
}
