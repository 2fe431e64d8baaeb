// The ports vboard gives the gateway's servers, and how it sees that the
// gateway listens on them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

// The port the gateway gets for a server: the one its variable names, which
// must be had (else a refusal), or the server's own, or else a free port,
// saying why. addr empty: every interface.
std::uint16_t choose_port(const char* var, std::optional<std::uint16_t> asked, std::uint16_t own,
                          const std::string& addr);
// Why port cannot be had on addr (empty: every interface) now, as
// choose_port says it; empty when it can.
std::string port_unavailable(const std::string& addr, std::uint16_t port);
// True once the process holds a socket listening on port (from the
// kernel's socket tables, without connecting to it).
bool process_listens(pid_t pid, std::uint16_t port);
// The address in words: empty is "every interface".
std::string where(const std::string& addr);
