// PIO lines through the board's PIO driver (/dev/pio), shared by all users
// with a use count.
#pragma once

#include <cstdint>

// The driver's line record, in native byte order. The last word is the
// configuration for the configure request and the level for read and write.
struct pio_config {
    std::uint16_t group;
    std::uint16_t pin;
    std::uint32_t value;
};
static_assert(sizeof(pio_config) == 8);

// One line as the system uses it: the record, and the reference number of
// the register it is tied to (0: none).
struct pio_t {
    pio_config pio;
    std::uint16_t reg_adr;
};

// 1 when the device is open and the use count was raised; 0 when it cannot
// be opened ("open device failed.").
int io_open();
// 1 once the configure request was issued; 0 when the device is not open.
int io_config(pio_t* pio);
// The level reported by the driver as 0 or 1; the record keeps the level
// read. 0 when the device is not open.
std::uint8_t io_read(pio_t* pio);
// Drives the line to value; the record keeps it. 0 for a null pio or when
// the device is not open, else 1.
int io_write(pio_t* pio, std::uint8_t value);
void io_close();
