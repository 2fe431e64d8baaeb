// What a person sees and sets on a board: one set of functions behind both
// the vboard commands and the board's page, so that the two always agree.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/layout.hpp"

// One element of the register image in dev/fram, by reference number (the
// areas of REG_AREAS); none for any other number.
std::optional<std::uint16_t> read_register(const std::filesystem::path& root, unsigned ref);

// Each setter returns the reason it refused, or "" when it did it.
std::string set_input(const std::filesystem::path& root, int n, const std::string& value);
std::string set_temperature(const std::filesystem::path& root, const std::string& celsius);
std::string set_radio(const std::filesystem::path& root, const std::string& mode);
std::string set_line_fault(const std::filesystem::path& root, int n, const std::string& mode);

// The board as its files show it now.
struct board_state {
    std::string led_run, led_err; // "0", "1", or "-" when missing
    std::array<bool, IO_LINES> inputs{}, outputs{};
    std::uint32_t radio_reset_level = 0, radio_reset_writes = 0;
    std::string temperature; // the sensor's, as set
    std::string radio_mode, radio_state;
    std::array<std::string, 4> line_faults;
    std::uint32_t watchdog_feeds = 0;
    int gateway_pid = -1;
    bool gateway_running = false;
    long long clock_offset = 0; // board clock = host clock + this
    // Published by the gateway.
    std::array<std::uint16_t, IO_LINES> reg_inputs{}; // from REF_INPUT_WORDS
    std::uint16_t reg_radio = 0;                      // REF_RADIO_STATE
    std::array<std::uint16_t, CLOCK_FIELDS> reg_clock{}; // REF_CLOCK: yy mm dd weekday hh mm ss
    std::uint16_t reg_trigger = 0;                    // REF_CLOCK_SET
    float reg_temperature = 0;                        // REF_TEMPERATURE
};
board_state read_board(const std::filesystem::path& root);
