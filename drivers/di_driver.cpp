// Digital inputs into the register image.
#include "drivers/di_driver.hpp"

#include <array>
#include <cstdint>

#include "common/layout.hpp"
#include "common/modbus.hpp"
#include "drivers/io_driver.hpp"

namespace {

// Only the main thread touches the table: start-up, then the main cycle.
constinit std::array<pio_t, IO_LINES> di_cfg = {{
    {{PIO_INPUT_GROUP, 0, 0}, REF_INPUTS + 0},
    {{PIO_INPUT_GROUP, 1, 0}, REF_INPUTS + 1},
    {{PIO_INPUT_GROUP, 2, 0}, REF_INPUTS + 2},
    {{PIO_INPUT_GROUP, 3, 0}, REF_INPUTS + 3},
}};

} // namespace

void di_init()
{
    io_open();
    for (pio_t& line : di_cfg)
        io_config(&line);
    di_input();
}

void di_input()
{
    for (std::uint16_t i = 0; i < di_cfg.size(); ++i) {
        std::uint8_t value = io_read(&di_cfg[i]);
        write_reg_n(di_cfg[i].reg_adr, value);
        write_reg_n(static_cast<std::uint16_t>(REF_INPUT_WORDS + i), value);
    }
}
