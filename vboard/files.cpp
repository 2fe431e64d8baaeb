// File helpers shared by the simulator's parts and the tests.
#include "files.hpp"

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "common/layout.hpp"

namespace {

// Where an element of the register image lives in the FRAM file.
struct image_place {
    off_t offset; // of its 16-bit little-endian word
    int bit;      // within the word, -1 for a register
};

// Takes the first area in REG_AREAS that holds ref. Elements of a bit area are packed sixteen to a
// word, those of a register area take one word each. nullopt when no area holds ref.
std::optional<image_place> place_of(unsigned ref)
{
    for (const reg_area_t& a : REG_AREAS) {
        if (!a.holds(ref))
            continue;
        const unsigned i = a.address(ref);
        // The element with index 19 lies in the area's second word, at offset + 2, as bit 3.
        if (a.bits)
            return image_place{static_cast<off_t>(a.offset + (i / 16) * 2), static_cast<int>(i % 16)};
        return image_place{static_cast<off_t>(a.offset + i * 2), -1};
    }
    return std::nullopt;
}

// Reads at an absolute position, leaving the descriptor's own position alone. A read cut short by
// the end of the file counts as a failure, so half a word is never returned.
std::optional<std::uint16_t> read_word(int fd, off_t off)
{
    unsigned char w[2] = {};
    if (pread(fd, w, 2, off) != 2)
        return std::nullopt;
    return static_cast<std::uint16_t>(w[0] | (w[1] << 8));
}

} // namespace

std::string read_file(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string read_text(const std::filesystem::path& p, const std::string& fallback)
{
    std::string t = read_file(p);
    // Only the end is trimmed; blanks in front and inside stay. A file of nothing but blanks and
    // line ends therefore also gives the fallback.
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' '))
        t.pop_back();
    return t.empty() ? fallback : t;
}

bool write_text(const std::filesystem::path& p, const std::string& text)
{
    // The new file lies beside the old one, hence on the same file system, which rename needs to
    // swap them in one step.
    std::filesystem::path tmp = p;
    tmp += ".new";
    {
        // The stream lives in a block of its own so that it is flushed and closed before the
        // rename puts the file in place.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!(out << text))
            return false;
    }
    return std::rename(tmp.c_str(), p.c_str()) == 0;
}

std::uint32_t file_u32(const std::filesystem::path& p, off_t off)
{
    int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    unsigned char w[4] = {};
    ssize_t n = pread(fd, w, 4, off);
    close(fd);
    if (n != 4)
        return 0;
    // w[3] is made unsigned before the shift: as a plain int, a byte of 0x80 or more would be
    // shifted into the sign bit.
    return w[0] | (w[1] << 8) | (w[2] << 16) | (static_cast<std::uint32_t>(w[3]) << 24);
}

bool file_put_u32(const std::filesystem::path& p, off_t off, std::uint32_t v)
{
    // Without O_CREAT a missing file stays missing and the call fails. The word is written in
    // place, so a process that has the file open sees the change, unlike with write_text, which
    // puts a new file under the name.
    int fd = open(p.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    unsigned char w[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                          static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    bool ok = pwrite(fd, w, 4, off) == 4;
    close(fd);
    return ok;
}

std::optional<std::uint16_t> image_get(const std::filesystem::path& fram, unsigned ref)
{
    const std::optional<image_place> at = place_of(ref);
    if (!at)
        return std::nullopt;
    int fd = open(fram.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    const std::optional<std::uint16_t> word = read_word(fd, at->offset);
    close(fd);
    // A failed read and a register both go out as they are; only a bit still has to be picked from
    // its word.
    if (!word || at->bit < 0)
        return word;
    return static_cast<std::uint16_t>((*word >> at->bit) & 1);
}

bool image_put(const std::filesystem::path& fram, unsigned ref, std::uint16_t value)
{
    const std::optional<image_place> at = place_of(ref);
    if (!at)
        return false;
    // Open for reading too, since setting a bit needs the word it sits in.
    int fd = open(fram.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    unsigned word = value;
    // A bit shares its word with fifteen others, which must keep their values. With 0x0005 in the
    // file and bit 3 to set, 0x000D is written; clearing it gives 0x0005 again. A word that cannot
    // be read counts as 0.
    if (at->bit >= 0) {
        const unsigned mask = 1u << at->bit;
        const unsigned old = read_word(fd, at->offset).value_or(0);
        word = value ? (old | mask) : (old & ~mask);
    }
    const unsigned char w[2] = {static_cast<unsigned char>(word), static_cast<unsigned char>(word >> 8)};
    const bool ok = pwrite(fd, w, 2, at->offset) == 2;
    close(fd);
    return ok;
}
