// Outside masters on the virtual RS-485 lines: libmodbus's RTU master, and a
// raw port for byte sequences no master would send.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/board_fixture.hpp"
#include "support/rtu_crc.hpp"

// Waits until the gateway has opened RS-485 lines 1 .. last.
bool wait_lines_open(const test_board& b, int last = 4);

// A libmodbus RTU master on bus/rs485-N at 9600 8N1, station 1, response
// timeout 1 s; nullptr on failure.
modbus_t* rtu_master(const test_board& b, int line);

// One request of a master (a libmodbus call on ctx, giving what it gives),
// sent again while it gets no answer at all (ETIMEDOUT), at most attempts
// times in all, as a master does whose request a line gap lost: on a busy
// host the virtual line can split a request or run it into the bytes before
// it. What is left of a late answer goes before each resend. A wrong answer
// is never sent again. Returns the last call's result.
int with_resend(modbus_t* ctx, const std::function<int()>& request, int attempts = 3);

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
