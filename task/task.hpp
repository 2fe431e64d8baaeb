// Service threads and the heartbeat ticker.
#pragma once

// Arms the 500 ms heartbeat and starts the TCP server, RTU server and
// ZigBee supervisor threads, detached, in that order. Called once.
void create_task();

// Arms ITIMER_REAL to expire after n_msecs and then every n_msecs (0 stops
// it). Returns setitimer's result: 0, or -1 with errno set.
int set_ticker(int n_msecs);

// One heartbeat step: both LEDs to the current state, then the state flips.
void err_led_task();
