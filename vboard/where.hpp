// Where to connect to a running board: the Modbus TCP and TLS listeners,
// the four RS-485 master ports and the board's page. vboard says them
// together once the gateway listens, after the gateway's own start-up lines,
// and keeps them in DIR/connect while the board runs, so that they can be
// had again at any moment (Enter on vboard's terminal, or `vboard where DIR`)
// while the console scrolls on. Used by vboard's main thread only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

enum class where_item : std::size_t { tcp, tls, lines, page, count };

// The board whose DIR/connect is kept, and the words that say how to have
// the lines again.
void where_start(const std::filesystem::path& root, const std::string& again);
// Sets what an item says (one line or several, empty for nothing) and
// rewrites DIR/connect.
void where_set(where_item item, const std::string& text);
// Says every item, each line as a note of vboard's, and how to have them again.
void where_say();
