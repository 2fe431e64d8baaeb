// Placeholder until the serial side lands.
#include "vboard.hpp"

void serial_start(const std::string&, const without_set&) {}
void serial_stop() {}
int serial_line_command(const std::string&, int, const std::string&) { return 1; }
