// The listening ports: a probe bind before the gateway starts, and the
// kernel's socket tables once it runs.
#include "ports.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

#include "cli.hpp"

namespace fs = std::filesystem;

namespace {

// Binds a probe socket to addr (empty: every interface) and port (0: any
// free one); 0 and the port got, or the errno of the failure.
int try_bind(const std::string& addr, std::uint16_t port, std::uint16_t* got)
{
    // Large enough for either family; a6 and a4 are two views of this one storage, so ss.ss_family
    // reads back whichever family was written.
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto& a6 = reinterpret_cast<sockaddr_in6&>(ss);
    auto& a4 = reinterpret_cast<sockaddr_in&>(ss);
    // An empty addr skips the parsing and leaves the zeroed address, which is the IPv6 wildcard.
    // Only numeric addresses pass: a host name fits neither family and ends as EINVAL.
    if (addr.empty() || inet_pton(AF_INET6, addr.c_str(), &a6.sin6_addr) == 1) {
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(port);
        len = sizeof a6;
    } else if (inet_pton(AF_INET, addr.c_str(), &a4.sin_addr) == 1) {
        a4.sin_family = AF_INET;
        a4.sin_port = htons(port);
        len = sizeof a4;
    } else {
        return EINVAL;
    }
    int s = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0 && errno == EAFNOSUPPORT && addr.empty()) {
        // A kernel without IPv6: the gateway listens on IPv4 alone.
        ss = {};
        a4.sin_family = AF_INET;
        a4.sin_port = htons(port);
        len = sizeof a4;
        s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    if (s < 0)
        return errno;
    int one = 1;
    // Connections of an earlier run still in TIME_WAIT would otherwise make the bind fail; a
    // socket listening on the port still does.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // errno is saved at once, since getsockname and close may overwrite it.
    int err = bind(s, reinterpret_cast<sockaddr*>(&ss), len) == 0 ? 0 : errno;
    // For port 0 the kernel picks the number during bind, so it has to be read back from the
    // socket.
    if (err == 0 && got != nullptr && getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
        *got = ntohs(ss.ss_family == AF_INET6 ? a6.sin6_port : a4.sin_port);
    // Gives the port back so that the gateway can bind it itself; the result therefore tells only
    // of this moment.
    close(s);
    return err;
}

std::string bind_failure(int err)
{
    switch (err) {
    case EADDRINUSE:
        return "in use";
    case EACCES:
        return "no permission (ports below 1024 need privileges)";
    case EADDRNOTAVAIL:
        return "the address is not one of this machine's";
    default:
        return std::strerror(err);
    }
}

} // namespace

std::string where(const std::string& addr)
{
    return addr.empty() ? "every interface" : addr;
}

std::string port_unavailable(const std::string& addr, std::uint16_t port)
{
    const int err = try_bind(addr, port, nullptr);
    return err == 0 ? std::string() : bind_failure(err);
}

std::uint16_t choose_port(const char* var, std::optional<std::uint16_t> asked, std::uint16_t own,
                          const std::string& addr)
{
    if (asked) {
        if (int err = try_bind(addr, *asked, nullptr); err != 0)
            throw refusal(std::string(var) + "=" + std::to_string(*asked) + " cannot be had on " + where(addr) + ": " +
                          bind_failure(err));
        return *asked;
    }
    // Kept apart from err2 below, because the note gives this first failure as the reason for the
    // move: with own 502 and EACCES, it says "no permission" and names the free port.
    int err = try_bind(addr, own, nullptr);
    if (err == 0)
        return own;
    std::uint16_t got = 0;
    if (int err2 = try_bind(addr, 0, &got); err2 != 0)
        throw refusal("cannot listen on " + where(addr) + ": " + bind_failure(err2));
    note("port " + std::to_string(own) + " cannot be had on " + where(addr) + ": " + bind_failure(err) +
         "; using free port " + std::to_string(got) + " instead (" + var + "=N chooses one)");
    return got;
}

// Works in two steps: collect the inodes of all sockets listening on port, then look for one of
// them among the descriptors of pid.
bool process_listens(pid_t pid, std::uint16_t port)
{
    std::set<std::string> sockets;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        // The first line holds the column titles.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            auto colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos)
                continue;
            // Address and port are in hex: a local field of 0100007F:01F6 is port 502.
            if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port)
                sockets.insert("socket:[" + inode + "]");
        }
    }
    if (sockets.empty())
        return false;
    std::error_code ec;
    // A socket's descriptor links to "socket:[inode]", the form stored above. If the directory
    // cannot be opened, as when the process is gone, the loop has no entries and the answer is
    // false.
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        fs::path target = fs::read_symlink(e.path(), ec);
        if (!ec && sockets.count(target.string()))
            return true;
    }
    return false;
}
