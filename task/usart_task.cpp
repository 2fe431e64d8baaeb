// Placeholder.
#include "task/usart_task.hpp"

void* usart_task(void*) { return nullptr; }
