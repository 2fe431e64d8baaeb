// Lists of the names a command or the page takes (stand-ins, radio modes,
// line faults): whether a word is one of them, and all of them for a message.
#pragma once

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, const std::string& word)
{
    return std::find(names.begin(), names.end(), word) != names.end();
}

template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& names, const char* sep = ", ")
{
    std::string all;
    for (std::string_view n : names)
        all += (all.empty() ? "" : sep) + std::string(n);
    return all;
}
