// Outside masters on the virtual RS-485 lines: libmodbus's RTU master, and a
// raw port for byte sequences no master would send.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/board_fixture.hpp"
#include "support/rtu_crc.hpp"

// Waits until the gateway has opened RS-485 lines 1 .. last.
bool wait_lines_open(const test_board& b, int last = 4);

// A libmodbus RTU master on bus/rs485-N at 9600 8N1, station 1, response
// timeout 1 s; nullptr on failure.
modbus_t* rtu_master(const test_board& b, int line);

// A raw master port: writes bytes, reads what comes back within a time.
class raw_line {
public:
    raw_line(const test_board& b, int line);
    ~raw_line();
    raw_line(const raw_line&) = delete;
    raw_line& operator=(const raw_line&) = delete;
    bool ok() const { return fd_ >= 0; }
    void send(const std::vector<std::uint8_t>& bytes) const;
    // Reads until want bytes are in or the line has been quiet for quiet.
    std::vector<std::uint8_t> receive(std::size_t want, std::chrono::milliseconds quiet) const;

private:
    int fd_ = -1;
};
