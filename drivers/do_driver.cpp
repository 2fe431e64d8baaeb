// Placeholder until digital I/O lands.
#include "drivers/do_driver.hpp"

void do_init() {}
void do_output() {}
