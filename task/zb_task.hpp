// ZigBee radio module supervisor on serial port 4: resets the module, tests
// it about once a second with an API frame, re-initialises it through AT
// command mode when it does not answer, and publishes the outcome in
// holding register 40009 (1 answered, 255 not).
#pragma once

#include <cstdint>
#include <span>

// Thread body; never returns.
void* zb_task(void* argv);

// Pulses the module's reset line (PIO group 2, pin 0).
void zb_init();
void zb_reset();

// 1 when the module answers the AP 1 frame (two attempts), else 0.
std::uint8_t zb_api_test(int fd);
// The three AT command-mode steps; 1 when all were acknowledged, else 0.
// A refused escape ends it there; once the escape is taken, "ATCN" is sent
// whatever the settings' answer, so the module never stays in command mode.
std::uint8_t Zb_AT_Init(int fd);

// Discards what waits on the port, sends tx whole and prints it, then waits
// at most twice timeout ms for a reply, collected into rx (at most
// rx.size() bytes) until it is complete: an API frame whole (ack null), or
// the lines of the AT acknowledgement ack. Prints what came in one "recv:"
// line. Returns the number of bytes received; 0 for no reply.
std::uint16_t write_read_buf(int fd, std::span<const std::uint8_t> tx, std::span<std::uint8_t> rx, int timeout,
                             const char* ack = nullptr);
// One exchange whose reply must begin with ack. 1 when it does or when no
// reply came, else 0.
std::uint8_t write_read_data(int fd, std::span<const std::uint8_t> tx, const char* ack, int timeout);

// Reply checks, on exactly the bytes received.
// 1 for an intact AT-command response to "AP" with status 0.
std::uint8_t zb_api_reply_ok(std::span<const std::uint8_t> reply);
// 1 once the bytes received are a whole API frame by its length field, or
// can no longer begin one.
std::uint8_t zb_frame_complete(std::span<const std::uint8_t> got);
// 1 once the bytes received hold as many lines ("\r") as ack, or a whole
// line ack does not begin with.
std::uint8_t zb_text_complete(std::span<const std::uint8_t> got, const char* ack);
// 1 when reply begins with the text ack.
std::uint8_t zb_ack_match(std::span<const std::uint8_t> reply, const char* ack);
