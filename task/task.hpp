// Service threads and the heartbeat ticker.
#pragma once

void create_task();
