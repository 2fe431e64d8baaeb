// Placeholder until the sensor lands.
#include "drivers/tmp100_driver.hpp"

int tmp100_init() { return -1; }
float tmp100_read(int) { return 0.0f; }
