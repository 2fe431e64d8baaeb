// Placeholder until digital I/O lands.
#include "drivers/di_driver.hpp"

void di_init() {}
void di_input() {}
