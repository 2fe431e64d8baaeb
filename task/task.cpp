// Placeholder until the threads land.
#include "task/task.hpp"

void create_task() {}
