// Where to connect, said together and kept in DIR/connect.
#include "where.hpp"

#include <array>
#include <sstream>

#include "cli.hpp"
#include "files.hpp"

namespace {

std::filesystem::path connect_file;
std::string again_text;
// Indexed by where_item, so the text comes out in the enum's order, whatever the order of
// where_set calls.
std::array<std::string, static_cast<std::size_t>(where_item::count)> items;

std::string all_items()
{
    std::string all;
    for (const std::string& t : items)
        if (!t.empty())
            all += t + "\n";
    return all;
}

} // namespace

void where_start(const std::filesystem::path& root, const std::string& again)
{
    connect_file = root / "connect";
    again_text = again;
    // Drops texts set earlier, so where_set must come after this.
    items = {};
}

void where_set(where_item item, const std::string& text)
{
    items[static_cast<std::size_t>(item)] = text;
    // Until where_start gives a path, the text stays in memory only.
    if (!connect_file.empty())
        write_text(connect_file, all_items());
}

void where_say()
{
    // One item may hold several lines, so the joined text is split to make each its own note.
    std::istringstream lines(all_items());
    for (std::string line; std::getline(lines, line);)
        note(line);
    if (!again_text.empty())
        note(again_text);
}
