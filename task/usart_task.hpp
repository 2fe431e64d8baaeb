// RS-485 Modbus RTU server: one thread serving the register image on serial
// ports 0 to 3 (rs485-1 .. rs485-4).
#pragma once

// The thread's entry (argv unused); returns only when no epoll set can be made.
void* usart_task(void* argv);
