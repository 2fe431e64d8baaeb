// Placeholder.
#include "task/zb_task.hpp"
