// Placeholder.
#include "task/zb_task.hpp"

void* zb_task(void*) { return nullptr; }
