// Digital inputs 1-4 (PIO group 0, pins 0-3) into discrete inputs
// 10001-10004 and holding registers 40001-40004.
#pragma once

// Opens the PIO device, configures the input lines and samples them once.
void di_init();
// Copies the four input levels into the register image.
void di_input();
