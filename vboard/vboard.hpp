// Parts of the virtual board that bring the stand-ins to life.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

// The board's RS-485 lines, bus/rs485-1 .. bus/rs485-4.
constexpr unsigned RS485_LINES = 4;

// Stand-ins a test asked to leave out ("fram", "ttyS3", "i2c-0", ...).
using without_set = std::set<std::string>;

// Serial side: dev/ttyS1..ttyS4 joined to bus/rs485-1..4 at the gateway's
// baud rate, and dev/ttyS6. Runs in its own threads until serial_stop.
void serial_start(const std::string& root, const without_set& without);
void serial_stop();
// Sets line N's fault (ok, drop, corrupt, noise: checked by the caller);
// the reason when it cannot, else "".
std::string serial_set_fault(const std::string& root, int line, const std::string& mode);
// Frames carried so far on line N of this process's board, each way; none
// when the line is not served.
struct serial_frames {
    std::uint64_t to_gateway, from_gateway;
};
std::optional<serial_frames> serial_line_frames(int line);

// Emulated devices: the TMP100 behind dev/i2c-0, the radio behind dev/ttyS5.
void devices_start(const std::string& root, const without_set& without);
void devices_stop();
// One line describing the radio emulator, for "vboard state".
std::string devices_radio_state(const std::string& root);

// Modbus/TCP Security test credentials under etc/gateway/tls: a test CA,
// the server's certificate and key, clients/operator and clients/viewer,
// roles.conf; each made only when missing (tls.cpp).
void tls_make_credentials(const std::string& root, void (*note)(const std::string&));
