// Placeholder until the LEDs land.
#include "drivers/led_driver.hpp"
