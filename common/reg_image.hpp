// The register image in FRAM: its four areas, the groups the main cycle
// publishes as one, and the clock setting masters leave for the main cycle.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/layout.hpp"

// Calibration areas inside the holding registers (42305 and 42433 on); set
// by modbus_init.
extern std::uint8_t* AI_CALIB_ADDR;
extern std::uint8_t* ELE_CALIB_ADDR;

// Points the four areas into the mapped block (128 KiB, 2-byte
// aligned). Once, before any other call and before any thread starts.
void modbus_init(std::uint16_t* addr);
// Writes zero over the four areas, and nothing else of the block.
void modbus_reset();

// Area access. reg_type 1: the number is a reference number (coil 1,
// discrete input 10001, input register 30001, holding register 40001);
// any other value: a protocol address within the area. Out of range reads
// give 0 and writes are dropped; on_off other than 0 or 1 changes nothing.
// These store as they are told, published groups included: the gateway's
// own modules use them, never for a published group.
std::uint16_t read_coil(std::uint16_t coil_addr, std::uint16_t reg_type);
void write_coil(std::uint16_t coil_addr, std::uint16_t on_off, std::uint16_t reg_type);
std::uint16_t read_state(std::uint16_t state_addr, std::uint16_t reg_type);
void write_state(std::uint16_t state_addr, std::uint16_t on_off, std::uint16_t reg_type);
std::uint16_t read_input(std::uint16_t input_addr, std::uint16_t reg_type);
void write_input(std::uint16_t input_addr, std::uint16_t data, std::uint16_t reg_type);
std::uint16_t read_hold(std::uint16_t hold_address, std::uint16_t reg_type);
void write_hold(std::uint16_t hold_address, std::uint16_t data, std::uint16_t reg_type);

// Any area by reference number; numbers outside every area read 0.
std::uint16_t read_reg_n(std::uint16_t reg_address);
void write_reg_n(std::uint16_t reg_address, std::uint16_t data);

// 32-bit values in an input or holding register and the one after it.
// swap 1: the first register holds the high-order half; otherwise the low.
float read_reg_f(std::uint16_t reg_address, std::uint8_t swap);
void write_reg_f(std::uint16_t reg_address, float data, std::uint8_t swap);
std::uint32_t read_reg_ln(std::uint16_t reg_address, std::uint8_t swap);
void write_reg_ln(std::uint16_t reg_address, std::uint32_t data, std::uint8_t swap);

// ---- What a master's request reads and writes, in wire order. index is
// the request's protocol address, n its quantity; items past an area's end
// read 0 and are not written, and addresses wrap at 65536 as single
// accesses do. The PDU processor has checked that the bytes are there.

// n items of the coils (coils true) or discrete inputs, packed least
// significant first into (n + 7) / 8 bytes of out.
void image_bits_to_wire(bool coils, std::uint16_t index, std::uint16_t n, std::span<std::uint8_t> out);
// n coils from packed data ((n + 7) / 8 bytes).
void image_coils_from_wire(std::uint16_t index, std::uint16_t n, std::span<const std::uint8_t> data);
// n input registers, big-endian, to out (2n bytes).
void image_inputs_to_wire(std::uint16_t index, std::uint16_t n, std::span<std::uint8_t> out);
// n holding registers, big-endian, to out (2n bytes); two or more registers
// of a published group come from one publication.
void image_holds_to_wire(std::uint16_t index, std::uint16_t n, std::span<std::uint8_t> out);
// n holding registers from big-endian in (2n bytes). The registers of a
// published group are the main cycle's: a master's write into them is
// answered as any other and stores nothing there. A write into the clock
// setting is stored whole before the main cycle can take it.
void image_holds_from_wire(std::uint16_t index, std::uint16_t n, std::span<const std::uint8_t> in);

// ---- The main cycle's side.

// Publishes a group of PUBLISHED_GROUPS (the clock, the temperature) as
// one: a request that reads two or more of its registers gets them all from
// this publication or all from another, and never waits for this call to
// end. values holds group.count registers. The main thread's alone: it is
// the groups' one writer.
void publish_regs(const reg_group_t& group, std::span<const std::uint16_t> values);

// A clock setting as requests left it: the trigger 40020, then the time
// 40021-40027, each register as one request wrote it.
struct clock_setting_t {
    std::array<std::uint16_t, CLOCK_SETTING_GROUP.count> regs;
    std::uint32_t writes; // requests that had written the setting when it was taken
};
// The setting, when its trigger is non-zero; false, and nothing taken,
// otherwise. The trigger stays set until clear_clock_setting.
[[nodiscard]] bool take_clock_setting(clock_setting_t& out);
// Clears the trigger of a setting taken, unless a request has written any
// of the setting since: that setting stays for the next pass. True when
// cleared.
bool clear_clock_setting(const clock_setting_t& taken);
