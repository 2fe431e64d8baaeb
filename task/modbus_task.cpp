// Placeholder.
#include "task/modbus_task.hpp"
