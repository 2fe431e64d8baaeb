// Placeholder until the emulated devices land.
#include "vboard.hpp"

void devices_start(const std::string&, const without_set&) {}
void devices_stop() {}
std::string devices_radio_state(const std::string&) { return "not emulated"; }
