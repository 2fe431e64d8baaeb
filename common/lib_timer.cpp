// Placeholder until the time library lands.
#include "common/lib_timer.hpp"

int get_clock(TIMER* t) { return t != nullptr; }
void set_clock(TIMER*) {}
