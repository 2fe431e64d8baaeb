// Placeholder until the serial driver lands.
#include "drivers/usart_driver.hpp"

unsigned char usart_set_default(usart_cfg_t* cfg) { return cfg != nullptr; }
int usart_open(int, usart_cfg_t*) { return -1; }
