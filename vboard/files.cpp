// File helpers shared by the simulator's parts.
#include "files.hpp"

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

std::string read_text(const std::filesystem::path& p, const std::string& fallback)
{
    std::ifstream in(p, std::ios::binary);
    if (!in)
        return fallback;
    std::stringstream s;
    s << in.rdbuf();
    std::string t = s.str();
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' '))
        t.pop_back();
    return t.empty() ? fallback : t;
}

bool write_text(const std::filesystem::path& p, const std::string& text)
{
    std::filesystem::path tmp = p;
    tmp += ".new";
    {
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
    return w[0] | (w[1] << 8) | (w[2] << 16) | (static_cast<std::uint32_t>(w[3]) << 24);
}

bool file_put_u32(const std::filesystem::path& p, off_t off, std::uint32_t v)
{
    int fd = open(p.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    unsigned char w[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                          static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    bool ok = pwrite(fd, w, 4, off) == 4;
    close(fd);
    return ok;
}
