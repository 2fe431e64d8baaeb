// Processor time a process has taken, for the load generators: a server's
// cost per request on a machine too busy for its rate to say much.
#pragma once

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

// Seconds of processor time process pid has taken so far, all its threads,
// user and system; 0 when it cannot be read.
inline double proc_cpu_seconds(long pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size())
        return 0;
    // From the state (third field) on: utime and stime are the 14th and 15th.
    unsigned long utime = 0, stime = 0;
    if (std::sscanf(stat.c_str() + name_end + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                    &stime) != 2)
        return 0;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}
