// Placeholder.
#pragma once

void* modbus_tcp_task(void* argv);
