// Placeholder.
#include "task/modbus_task.hpp"

void* modbus_tcp_task(void*) { return nullptr; }
