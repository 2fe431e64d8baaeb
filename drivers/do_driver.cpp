// Digital outputs from the coils.
#include "drivers/do_driver.hpp"

#include <array>
#include <cstdint>

#include "common/layout.hpp"
#include "common/modbus.hpp"
#include "drivers/io_driver.hpp"

namespace {

// Only the main thread touches the table: start-up, then the main cycle.
constinit std::array<pio_t, IO_LINES> do_cfg = {{
    {{PIO_OUTPUT_GROUP, 0, 0}, REF_OUTPUTS + 0},
    {{PIO_OUTPUT_GROUP, 1, 0}, REF_OUTPUTS + 1},
    {{PIO_OUTPUT_GROUP, 2, 0}, REF_OUTPUTS + 2},
    {{PIO_OUTPUT_GROUP, 3, 0}, REF_OUTPUTS + 3},
}};

void drive(pio_t& line)
{
    io_write(&line, static_cast<std::uint8_t>(read_coil(line.reg_adr, 1)));
}

} // namespace

void do_init()
{
    io_open();
    for (pio_t& line : do_cfg) {
        io_config(&line);
        drive(line);
    }
}

void do_output()
{
    for (pio_t& line : do_cfg)
        drive(line);
}
