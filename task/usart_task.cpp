// Placeholder.
#include "task/usart_task.hpp"
