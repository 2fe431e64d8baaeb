// Console lines: every thread's prints go into one bounded buffer that a
// thread of its own writes to standard output and error, so that no service
// thread and no main cycle ever waits for the console (a journal that
// stalls, a pipe nobody reads). While the console keeps up, lines come out
// whole, in the order they were printed, on their own streams. When the
// buffer is full, a line is dropped and counted; once the console takes
// lines again, one more says how many were lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace console {

// Room for lines not yet written, and the longest line kept whole (a longer
// one is cut, its line end kept).
inline constexpr std::size_t BUFFER_BYTES = 32 * 1024;
inline constexpr std::size_t LINE_BYTES = 1024;

// Starts the writer thread, with every signal blocked in it. Before it
// runs, lines are written straight out by whoever prints them (tools and
// unit tests that never start it). Once, on the main thread, first thing.
void start();

// The C library's calls of the same names, to the buffer: stream is stdout
// or stderr, perror adds ": " and the error text of errno.
void printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void fprintf(std::FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
void puts(const char* text);
void fputs(const char* text, std::FILE* stream);
void perror(const char* what);

// Waits until every line held has been written, or for at most timeout;
// true when written. For a gateway about to exit.
bool drain(std::chrono::milliseconds timeout);

// The line that reports dropped lines, with their count.
inline constexpr const char* DROPPED_LINE = "console: %llu lines dropped\n";

// Lines dropped since start, reported or not.
std::uint64_t dropped();

} // namespace console
