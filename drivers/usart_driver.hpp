// Serial ports: the port table, configuration record and opens. The first
// open of a port sets its line up with stty, later opens share the
// descriptor and apply the configuration through termios.
#pragma once

#include <array>
#include <climits>
#include <cstdint>
#include <span>
#include <termios.h>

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

inline constexpr int USART_PORTS = 7;

unsigned char usart_set_default(usart_cfg_t* cfg);
// The port's descriptor (above 0); -1 when the line cannot be set up or the
// device cannot be opened; 0 for a port number outside 0..6.
int usart_open(int id, usart_cfg_t* config);
void usart_close(int id);
unsigned char usart_set_config(int id, usart_cfg_t* cfg);

// Bits per second of a line's input speed, from the port's rate table;
// 9600 for a speed the table does not hold.
unsigned int usart_baud(const termios& t);

// Writes all of bytes to a port, continuing a write that a signal interrupts
// or that the tty takes in part. 1 when all went out, -1 on an error.
int usart_write(int fd, std::span<const std::uint8_t> bytes);

// The termios steps of a later open, in the order speed, parity, duplex.
int us_setspeed(int fd, unsigned int speed);
int us_setparity(int fd, int databits, int stopbits, int parity);
int us_setduplex(int fd, int duplex);
// The attributes us_setparity applies: 1 with opt changed, 0 for a refused
// code with opt untouched.
int us_parity_attrs(termios& opt, int databits, int stopbits, int parity);

// The stty command of a first open, as the argument vector it is run with:
// stty -F<path> <baud> <size> <parity words> <stop> -crtscts -echo cbreak raw.
// Run directly, never through a shell: the path comes from the board root.
struct usart_stty_t {
    std::array<char, PATH_MAX + 2> dev;
    std::array<char, 12> baud;
    std::array<const char*, 12> argv; // null-terminated
};
void usart_stty_args(usart_stty_t& cmd, const char* path, const usart_cfg_t& cfg);
// The command line as printed on the console, words separated by one blank.
void usart_stty_line(const usart_stty_t& cmd, std::span<char> out);
