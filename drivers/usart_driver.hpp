// Serial ports: the port table, configuration record and opens.
#pragma once

#include <cstdint>

struct usart_cfg_t {
    std::uint8_t station;
    std::uint8_t protocol;
    std::uint8_t state;
    std::uint8_t duplex;
    std::uint32_t baud;
    std::uint8_t parity;
    std::uint8_t data_bits;
    std::uint8_t stop_bits;
    std::uint8_t port_type;
    std::uint16_t time_out;
    std::uint16_t time_delay;
};

unsigned char usart_set_default(usart_cfg_t* cfg);
int usart_open(int id, usart_cfg_t* config);
