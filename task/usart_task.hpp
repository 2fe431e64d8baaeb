// Placeholder.
#pragma once

void* usart_task(void* argv);
