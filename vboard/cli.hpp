// How vboard's commands speak: a note on standard error, and the two ways a
// command ends early.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>

inline void note(const std::string& text)
{
    std::fprintf(stderr, "vboard: %s\n", text.c_str());
}

// A wrong command line: said in one line, status 2, nothing created.
struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A command that cannot be done (no board, a board already running, a port
// that cannot be had): said in one line, status 1.
struct refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};
