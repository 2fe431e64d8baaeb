// Small file helpers for the board's text files and little-endian words.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/types.h>

// The file's text without trailing blanks and line ends; fallback when the
// file is missing or empty.
std::string read_text(const std::filesystem::path& p, const std::string& fallback = "");
// Replaces the file's content atomically (write a new file, rename it).
bool write_text(const std::filesystem::path& p, const std::string& text);
// A little-endian 32-bit word at off; 0 when it cannot be read.
std::uint32_t file_u32(const std::filesystem::path& p, off_t off);
bool file_put_u32(const std::filesystem::path& p, off_t off, std::uint32_t v);
