// The layout numbers, in one place: the register image in FRAM (its areas,
// their reference numbers and byte offsets), the references the gateway
// publishes and obeys, the PIO lines it uses, and the byte layout of the
// virtual board's stand-in files. The gateway, the virtual board, the tests,
// the fuzz targets and the doc checks all take them from here; the FRAM
// layout persists from run to run, so it changes only with the docs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// ---- The register image: one 128 KiB block of FRAM, mapped shared.

inline constexpr std::size_t FRAM_SIZE = 0x20000;

// One Modbus data area: reference numbers first..last(), protocol addresses
// 0..count-1, stored from byte offset on, little-endian 16-bit words; in a
// bit area element n is bit n%16 of word n/16.
struct reg_area_t {
    std::uint16_t first; // reference number of protocol address 0
    std::uint16_t count; // elements
    std::size_t offset;  // first byte in the FRAM block
    bool bits;           // one bit per element, else one 16-bit word

    constexpr std::uint16_t last() const { return static_cast<std::uint16_t>(first + count - 1); }
    constexpr std::size_t bytes() const { return bits ? count / 8u : count * 2u; }
    constexpr std::size_t end() const { return offset + bytes(); }
    constexpr bool holds(unsigned ref) const { return ref >= first && ref <= last(); }
    // The protocol address (as carried in requests) of a reference number.
    constexpr std::uint16_t address(unsigned ref) const { return static_cast<std::uint16_t>(ref - first); }
};

inline constexpr reg_area_t COIL_AREA = {1, 4096, 0x0000, true};
inline constexpr reg_area_t STATE_AREA = {10001, 4096, 0x0200, true};  // discrete inputs
inline constexpr reg_area_t INPUT_AREA = {30001, 1024, 0x0400, false}; // input registers
inline constexpr reg_area_t HOLD_AREA = {40001, 9999, 0x0C00, false};  // holding registers
inline constexpr std::array<reg_area_t, 4> REG_AREAS = {COIL_AREA, STATE_AREA, INPUT_AREA, HOLD_AREA};

// The areas follow one another; the rest of the block is not used.
inline constexpr std::size_t REG_AREAS_END = HOLD_AREA.end();
static_assert(COIL_AREA.count % 16 == 0 && STATE_AREA.count % 16 == 0);
static_assert(STATE_AREA.offset == COIL_AREA.end() && INPUT_AREA.offset == STATE_AREA.end());
static_assert(HOLD_AREA.offset == INPUT_AREA.end() && REG_AREAS_END <= FRAM_SIZE);

// Calibration areas: byte offsets inside the holding registers, kept for
// their users; the gateway itself gives them no content.
inline constexpr std::size_t AI_CALIB_OFFSET = 0x1E00;
inline constexpr std::size_t ELE_CALIB_OFFSET = 0x1F00;
constexpr std::uint16_t hold_ref_at(std::size_t offset)
{
    return static_cast<std::uint16_t>(HOLD_AREA.first + (offset - HOLD_AREA.offset) / 2);
}
static_assert(AI_CALIB_OFFSET >= HOLD_AREA.offset && ELE_CALIB_OFFSET < HOLD_AREA.end());
static_assert(AI_CALIB_OFFSET % 2 == 0 && ELE_CALIB_OFFSET % 2 == 0);

// ---- References the gateway itself reads or writes.

inline constexpr unsigned IO_LINES = 4;                 // digital inputs and outputs
inline constexpr std::uint16_t REF_OUTPUTS = 1;         // coils 1-4 drive outputs 1-4
inline constexpr std::uint16_t REF_INPUTS = 10001;      // discrete inputs 10001-10004: inputs 1-4
inline constexpr std::uint16_t REF_INPUT_WORDS = 40001; // the same as words 0/1, 40001-40004
inline constexpr std::uint16_t REF_RADIO_STATE = 40009;
inline constexpr std::uint16_t RADIO_ANSWERED = 1; // the module answered its test
inline constexpr std::uint16_t RADIO_REINIT = 255; // it did not; initialised again
// The clock, one field a register: year (since 2000), month, day, weekday
// (0 Sunday), hour, minute, second.
inline constexpr unsigned CLOCK_FIELDS = 7;
inline constexpr std::uint16_t REF_CLOCK = 40011;       // 40011-40017, published
inline constexpr std::uint16_t REF_CLOCK_SET = 40020;   // non-zero: set the clock from 40021-40027
inline constexpr std::uint16_t REF_CLOCK_NEW = 40021;   // 40021-40027, the time to set
inline constexpr std::uint16_t REF_TEMPERATURE = 40031; // float, low word first, 40031-40032

// Holding registers that carry one value together.
struct reg_group_t {
    std::uint16_t first; // reference number
    std::uint16_t count;
    // Protocol address of the first.
    constexpr std::uint16_t address() const { return HOLD_AREA.address(first); }
};
// Published by the main cycle: a read of two or more registers of one gets
// them from one publication.
inline constexpr reg_group_t CLOCK_GROUP = {REF_CLOCK, CLOCK_FIELDS};
inline constexpr reg_group_t TEMPERATURE_GROUP = {REF_TEMPERATURE, 2};
inline constexpr std::array<reg_group_t, 2> PUBLISHED_GROUPS = {CLOCK_GROUP, TEMPERATURE_GROUP};
// Written by masters, taken by the main cycle as one request left it: the
// trigger and the time to set.
inline constexpr reg_group_t CLOCK_SETTING_GROUP = {REF_CLOCK_SET, 1 + CLOCK_FIELDS};
inline constexpr std::uint16_t GROUP_MAX_REGS = 1 + CLOCK_FIELDS;

static_assert(COIL_AREA.holds(REF_OUTPUTS + IO_LINES - 1) && STATE_AREA.holds(REF_INPUTS + IO_LINES - 1));
static_assert(HOLD_AREA.holds(REF_INPUT_WORDS) && HOLD_AREA.holds(REF_TEMPERATURE + 1));
static_assert(REF_CLOCK_SET > REF_CLOCK + CLOCK_FIELDS - 1 && REF_CLOCK_NEW == REF_CLOCK_SET + 1);
static_assert(CLOCK_GROUP.count <= GROUP_MAX_REGS && TEMPERATURE_GROUP.count <= GROUP_MAX_REGS);
static_assert(HOLD_AREA.holds(CLOCK_SETTING_GROUP.first + CLOCK_SETTING_GROUP.count - 1));

// ---- When the gateway publishes: the main cycle's pause between passes,
// and the heartbeat that blinks both LEDs (on one period, off the next).

inline constexpr unsigned MAIN_CYCLE_MS = 100;
inline constexpr unsigned HEARTBEAT_MS = 500;

// ---- PIO lines (group, pin) of the board.

struct pio_line_t {
    std::uint16_t group;
    std::uint16_t pin;
};
inline constexpr std::uint16_t PIO_INPUT_GROUP = 0;  // inputs 1-4: pins 0-3
inline constexpr std::uint16_t PIO_OUTPUT_GROUP = 1; // outputs 1-4: pins 0-3
inline constexpr pio_line_t PIO_RADIO_RESET = {2, 0};
inline constexpr unsigned PIO_GROUPS = 8;
inline constexpr unsigned PIO_PINS = 32;

// ---- Stand-in files of the virtual board.

// dev/pio: for line i = group*32 + pin, little-endian 32-bit words: the level
// at 4i, the configuration at PIO_CONFIG_AT + 4i, the count of writes at
// PIO_WRITES_AT + 4i.
inline constexpr std::size_t PIO_CONFIG_AT = 1024;
inline constexpr std::size_t PIO_WRITES_AT = 2048;
inline constexpr std::size_t PIO_FILE_SIZE = 3072;
constexpr std::size_t pio_level_at(unsigned group, unsigned pin)
{
    return 4u * (group * PIO_PINS + pin);
}
static_assert(pio_level_at(PIO_GROUPS - 1, PIO_PINS - 1) + 4 == PIO_CONFIG_AT);
static_assert(PIO_CONFIG_AT * 2 == PIO_WRITES_AT && PIO_CONFIG_AT * 3 == PIO_FILE_SIZE);
// dev/watchdog: a little-endian 32-bit count of keepalives at offset 0, and
// the timeout the gateway asked for, in seconds, at offset 4.
inline constexpr std::size_t WATCHDOG_COUNT_AT = 0;
inline constexpr std::size_t WATCHDOG_TIMEOUT_AT = 4;
// The board resets this long after the last keepalive: the gateway sets it
// at start-up, and the virtual board restarts a stalled gateway after it.
inline constexpr int WATCHDOG_TIMEOUT_S = 15;
// dev/rtc0: the set time as nine little-endian ints (sec .. isdst) at 0.
inline constexpr std::size_t RTC_RECORD_SIZE = 36;
