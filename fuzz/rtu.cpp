// One RS-485 line: arbitrary bytes arriving in arbitrary pieces with
// arbitrary gaps go through the frame delimiter, and every frame it gives
// is served as the RTU server does (CRC checked, then modbus_data_rtu).
// Checked: frames are runs of the bytes received, in order, none longer than
// the buffer, and bytes are dropped only when a frame grew too long or a short
// request held over a silence was given up; a whole request with its CRC, on
// a quiet line, comes out as exactly that frame; replies fit their buffer,
// carry a right CRC and are what the PDU processor answers to the request
// without its CRC.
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
#include "task/rtu_frame.hpp"

namespace {

alignas(4) std::array<std::uint16_t, FRAM_SIZE / 2> fram{};
alignas(4) std::array<std::uint16_t, FRAM_SIZE / 2> shadow{};

constexpr std::array<unsigned, 8> BAUDS = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

void check(bool ok) {
  if (!ok) std::abort();
}

struct Line {
  rtu_rx_t rx{};
  std::vector<std::uint8_t> stream;  // every byte received
  std::size_t framed = 0;            // stream bytes up to the end of the last frame
  bool may_drop = false;             // a short request was held or a frame overran since
  std::vector<std::vector<std::uint8_t>> frames;
};

// Length of a whole request with this start, CRC included, as the protocol
// has it; 0 when the function code does not say.
std::size_t request_length(std::span<const std::uint8_t> b) {
  if (b.size() < 2) return 0;
  if (b[1] >= 1 && b[1] <= 6) return 8;
  if ((b[1] == 15 || b[1] == 16) && b.size() >= 7) return 9u + b[6];
  return 0;
}

void serve(std::span<const std::uint8_t> got) {
  auto frame = std::make_unique<std::uint8_t[]>(got.size());
  std::copy(got.begin(), got.end(), frame.get());
  const std::uint16_t len = static_cast<std::uint16_t>(got.size());
  if (len <= 4 || CRC16(frame.get(), len) != 0) return;
  auto ack = std::make_unique<std::uint8_t[]>(MODBUS_MAX_ACK_RTU);
  const std::uint16_t n = modbus_data_rtu(std::span(frame.get(), len), std::span(ack.get(), MODBUS_MAX_ACK_RTU));
  check(n <= MODBUS_MAX_ACK_RTU);
  if (n) check(n >= 5 && CRC16(ack.get(), n) == 0);

  // The same request without its CRC, put to the PDU processor on a shadow
  // image that gets every request served: the same answer, the same image.
  std::vector<std::uint8_t> pdu(got.begin(), got.end() - 2);
  std::array<std::uint8_t, MODBUS_MAX_ACK> want{};
  modbus_init(shadow.data());
  const std::uint16_t r = modbus_data(pdu, want);
  modbus_init(fram.data());
  check(n == (r ? r + 2 : 0) && std::equal(want.begin(), want.begin() + r, ack.get()));
  check(std::memcmp(fram.data(), shadow.data(), REG_AREAS_END) == 0);
}

// A frame is ready. It ends with the last byte received (a frame ends at the
// byte that completes it, or at a silence), and it starts where the last one
// ended, unless a held short request or an overlong frame was given up
// between them.
void take_frame(Line& l) {
  check(l.rx.ready);
  const auto f = rtu_rx_frame(l.rx);
  check(f.data() == l.rx.buf.data() && f.size() == l.rx.len && f.size() <= RTU_MAX_FRAME);
  check(!f.empty());
  const std::size_t end = l.stream.size();
  check(end - l.framed >= f.size());
  check(std::equal(f.begin(), f.end(), l.stream.end() - static_cast<std::ptrdiff_t>(f.size())));
  if (!l.may_drop) check(end - l.framed == f.size());
  l.framed = end;
  l.may_drop = false;
  l.frames.emplace_back(f.begin(), f.end());
  serve(f);
}

}  // namespace

// Input: one byte picking the line speed, then records of a gap (two bytes,
// microseconds), a flag byte and a length byte followed by that many bytes.
// Flag bit 0: the bytes get their CRC appended. Bit 1: the server found the
// line quiet at the end of the gap. Bit 2: the bytes arrive one read each.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = (modbus_init(fram.data()), true);
  (void)ready;
  if (size == 0) return 0;

  Line l;
  const std::uint32_t silence = rtu_silence_us(BAUDS[data[0] & 7], data[0] & 8 ? 11 : 10);
  check(silence > 0);
  rtu_rx_init(l.rx, silence);
  std::int64_t now = 1'000'000;
  std::size_t at = 1;

  while (size - at >= 4) {
    const std::uint32_t gap = static_cast<std::uint32_t>(data[at] << 8 | data[at + 1]);
    const std::uint8_t flags = data[at + 2];
    const std::size_t len = std::min<std::size_t>(data[at + 3], size - at - 4);
    std::vector<std::uint8_t> bytes(data + at + 4, data + at + 4 + len);
    at += 4 + len;
    if (flags & 1) {
      const std::uint16_t crc = CRC16(bytes.data(), static_cast<std::uint16_t>(bytes.size()));
      bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
      bytes.push_back(static_cast<std::uint8_t>(crc));
    }

    const std::int64_t deadline = rtu_rx_deadline(l.rx);
    check(deadline < 0 || deadline >= l.rx.last_us + static_cast<std::int64_t>(l.rx.silence_us));
    now += gap;
    bool idle = deadline < 0;
    if (flags & 2) {
      const bool discarding = l.rx.discarding;
      const bool got = rtu_rx_expire(l.rx, now);
      check(got == l.rx.ready);
      if (deadline < 0 || now < deadline) check(!got && rtu_rx_deadline(l.rx) == deadline);
      if (l.rx.held) l.may_drop = true;
      if (got) take_frame(l);
      if (discarding && !l.rx.discarding) {  // the overlong frame is gone with the silence
        check(!got && rtu_rx_deadline(l.rx) < 0);
        l.framed = l.stream.size();
        l.may_drop = false;
      }
      idle = rtu_rx_deadline(l.rx) < 0;
    }

    const std::size_t frames_before = l.frames.size();
    std::span<const std::uint8_t> rest(bytes);
    while (!rest.empty()) {
      const std::span<const std::uint8_t> piece = flags & 4 ? rest.first(1) : rest;
      const std::size_t used = rtu_rx_feed(l.rx, piece, now);
      check(used >= 1 && used <= piece.size());
      l.stream.insert(l.stream.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(used));
      if (l.rx.discarding) l.may_drop = true;
      if (l.rx.ready) take_frame(l);
      rest = rest.subspan(used);
    }

    // A whole request with its CRC, on a quiet line, is one frame at once.
    if (idle && !bytes.empty() && request_length(bytes) == bytes.size() &&
        CRC16(bytes.data(), static_cast<std::uint16_t>(bytes.size())) == 0 && bytes.size() <= RTU_MAX_FRAME) {
      check(l.frames.size() == frames_before + 1 && l.frames.back() == bytes);
    }
  }
  return 0;
}
