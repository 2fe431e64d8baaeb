// The board directory's files as the virtual board and the tests read and
// write them: text files, little-endian words of the stand-ins, and the
// register image in dev/fram by reference number. One library, linked by
// vboard and by the tests' support.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

// The whole of a file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& p);
// The file's text without trailing blanks and line ends; fallback when the
// file is missing or empty.
std::string read_text(const std::filesystem::path& p, const std::string& fallback = "");
// Replaces the file's content atomically (write a new file, rename it).
bool write_text(const std::filesystem::path& p, const std::string& text);
// A little-endian 32-bit word at off; 0 when it cannot be read.
std::uint32_t file_u32(const std::filesystem::path& p, off_t off);
bool file_put_u32(const std::filesystem::path& p, off_t off, std::uint32_t v);

// One element of the register image in the FRAM file, by reference number
// (coils 1-, discrete inputs 10001-, input registers 30001-, holding
// registers 40001-); nullopt outside the areas or when it cannot be read.
std::optional<std::uint16_t> image_get(const std::filesystem::path& fram, unsigned ref);
// Sets one element (a bit to value != 0); false outside the areas or on a
// failed write.
bool image_put(const std::filesystem::path& fram, unsigned ref, std::uint16_t value);
