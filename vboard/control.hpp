// What a person sees and sets on a board: one set of functions behind both
// the vboard commands and the board's page, so that the two always agree,
// in what they show, in what they take and in the words they refuse with.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "common/layout.hpp"
#include "vboard.hpp"

// A whole decimal number in [lo, hi], or nothing.
std::optional<long> whole_number(const std::string& text, long lo, long hi);

// Reference numbers of the register image (the areas of REG_AREAS).
bool is_reference(unsigned ref);
// One element of the register image in dev/fram; none for a number that
// is no reference or a board without dev/fram.
std::optional<std::uint16_t> read_register(const std::filesystem::path& root, unsigned ref);

// True while a vboard (or the gateway it started) holds the board's lock.
bool board_running(const std::filesystem::path& root);
// The pid in a pid file, -1 when there is none.
pid_t pid_file(const std::filesystem::path& p);

// Why a value is refused, or "" when it is taken. The setters check the
// same, then set the stand-in on the board at root, and say why they did not.
std::string check_input(const std::string& n, const std::string& value);
std::string check_temperature(const std::string& celsius);
std::string check_radio(const std::string& mode);
std::string check_line_fault(const std::string& n, const std::string& fault);
std::string set_input(const std::filesystem::path& root, const std::string& n, const std::string& value);
std::string set_temperature(const std::filesystem::path& root, const std::string& celsius);
std::string set_radio(const std::filesystem::path& root, const std::string& mode);
std::string set_line_fault(const std::filesystem::path& root, const std::string& n, const std::string& fault);

// Each setting taken is logged in the board's settings.log: when, from
// where, what. From where is "command line" unless this process says else
// (the page's server says "page").
void set_setting_source(const std::string& source);
// The log's last lines, oldest first.
std::vector<std::string> settings_log(const std::filesystem::path& root, std::size_t most);

// The board as its files show it now.
struct board_state {
    bool vboard_running = false;
    pid_t vboard_pid = -1, gateway_pid = -1;
    bool gateway_running = false;
    std::string watchdog_restarts; // as vboard counts them
    std::string tcp_port, tls_port;
    bool has_watchdog = false, has_pio = false, has_fram = false;
    std::uint32_t watchdog_feeds = 0;
    std::optional<double> feed_age; // seconds since the last keepalive
    std::string led_run, led_err;   // "0", "1", or "-" when missing
    std::array<bool, IO_LINES> inputs{}, outputs{};
    std::uint32_t radio_reset_level = 0, radio_reset_writes = 0;
    std::string temperature; // the sensor's, as set
    std::string radio_mode, radio_state;
    std::array<std::string, RS485_LINES> line_faults;
    long long clock_offset = 0; // board clock = host clock + this
    // Published by the gateway.
    std::array<std::uint16_t, IO_LINES> reg_inputs{};    // from REF_INPUT_WORDS
    std::uint16_t reg_radio = 0;                         // REF_RADIO_STATE
    std::array<std::uint16_t, CLOCK_FIELDS> reg_clock{}; // REF_CLOCK: yy mm dd weekday hh mm ss
    std::uint16_t reg_trigger = 0;                       // REF_CLOCK_SET
    float reg_temperature = 0;                           // REF_TEMPERATURE
};
board_state read_board(const std::filesystem::path& root);
