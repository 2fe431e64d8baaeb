// Placeholder until the PIO driver lands.
#include "drivers/io_driver.hpp"
