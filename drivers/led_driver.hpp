// Run and err status LEDs, through the sysfs LED class.
#pragma once

// on_off 0 switches the LED off, any other value on. Fail silently: the
// heartbeat is their only user and has nothing to report to. Both are
// async-signal-safe (open of a precomputed path once, then one write).
void run_led_onoff(unsigned char on_off);
void err_led_onoff(unsigned char on_off);
// Opens both LED files, before the heartbeat starts, so that a process
// that runs out of descriptors later still has them.
void led_init();
// Closes both LED files; the next calls open them again. For a board whose
// root has changed (the unit tests), never while the heartbeat runs.
void led_close();
