// Digital inputs into the register image.
#include "drivers/di_driver.hpp"

#include <array>
#include <cstdint>

#include "common/modbus.hpp"
#include "drivers/io_driver.hpp"

namespace {

// Only the main thread touches the table: start-up, then the main cycle.
constinit std::array<pio_t, 4> di_cfg = {{
    {{0, 0, 0}, 10001},
    {{0, 1, 0}, 10002},
    {{0, 2, 0}, 10003},
    {{0, 3, 0}, 10004},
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
        write_reg_n(static_cast<std::uint16_t>(40001 + i), value);
    }
}
