// The gateway's console, passed on unchanged to vboard's standard output and
// error, with its last lines kept for the board's page.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Makes the pipes the gateway writes its console into and starts passing
// them on. Without it (or when it fails) the gateway writes to vboard's own
// descriptors directly.
void console_start();
void console_stop();
// In the gateway's process, between fork and exec: its standard output and
// error become the pipes.
void console_attach_child();

struct console_line {
    std::uint64_t seq; // counts every line since the start
    bool error;        // from standard error
    std::string text;
};
// A line of vboard's own about the gateway (started, ended, restarted),
// kept among the gateway's lines as "vboard: TEXT" so that the page shows
// it where the gateway's last words are; vboard's terminal has it already.
void console_keep_note(const std::string& text);
// The lines after seq (at most the last kept, CONSOLE_KEPT).
std::vector<console_line> console_lines_after(std::uint64_t seq);
constexpr std::size_t CONSOLE_KEPT = 200;
