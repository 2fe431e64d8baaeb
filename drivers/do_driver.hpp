// Digital outputs 1-4 (PIO group 1, pins 0-3) driven from coils 1-4.
#pragma once

// Opens the PIO device, configures the output lines and drives them from
// the coils the register image holds.
void do_init();
// Drives every output from its coil, changed or not.
void do_output();
