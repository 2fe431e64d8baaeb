// The kernel's TCP socket tables through sock_diag, one dump a call.
#include "sockets.hpp"

#include <algorithm>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Asks the kernel over netlink for the TCP sockets in one state, first IPv4 and then IPv6, and
// picks out those with a given local port. dump sends the request and hands the reply messages to
// a callback; the two public functions differ in the state they ask for and in what their callback
// takes from a message. The port is matched in the callbacks, not by the kernel. Nothing is kept
// between calls: a dump opens and closes its own socket.
constexpr unsigned TCP_ESTABLISHED_STATE = 1, TCP_LISTEN_STATE = 10;

// Calls each(message) for every TCP socket of family in the given states;
// false when the dump cannot be had.
template <typename F>
bool dump(int family, unsigned states, F each)
{
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return false;
    struct {
        nlmsghdr h;
        inet_diag_req_v2 r;
    } req{};
    req.h.nlmsg_len = sizeof req;
    req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.r.sdiag_family = static_cast<std::uint8_t>(family);
    req.r.sdiag_protocol = IPPROTO_TCP;
    // A bit mask with bit n for state n: listeners are state 10, so their mask is 1 << 10 = 0x400.
    req.r.idiag_states = states;
    // Extension n is asked for by bit n - 1. Without this bit the replies need not carry tcp_info,
    // and the counters in tcp_connection would stay 0.
    req.r.idiag_ext = 1u << (INET_DIAG_INFO - 1);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    bool ok = sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
              static_cast<ssize_t>(sizeof req);
    alignas(nlmsghdr) char buf[32768];
    // A dump may span several datagrams, so reading goes on until a DONE or ERROR message. When
    // the request was not sent, done starts true and the loop is skipped.
    for (bool done = !ok; !done;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // The table ended before its DONE message. The callback may already have seen part of it,
        // so a caller that needs the whole table must check the result.
        if (n <= 0) {
            ok = false;
            break;
        }
        auto len = static_cast<unsigned>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                ok = false;
                done = true;
                break;
            }
            // A message too short for an inet_diag_msg is passed over, so the callbacks can read
            // the whole struct.
            if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
                each(h);
        }
    }
    close(fd);
    return ok;
}

const inet_diag_msg* message(const nlmsghdr* h)
{
    return static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
}

} // namespace

std::optional<std::vector<tcp_connection>> tcp_connections(std::uint16_t port)
{
    std::vector<tcp_connection> all;
    for (int family : {AF_INET, AF_INET6}) {
        bool ok = dump(family, 1u << TCP_ESTABLISHED_STATE, [&](const nlmsghdr* h) {
            const inet_diag_msg* m = message(h);
            // The kernel gives the port in network byte order, hence ntohs.
            if (ntohs(m->id.idiag_sport) != port)
                return;
            tcp_connection c;
            std::memcpy(&c.cookie, m->id.idiag_cookie, sizeof c.cookie);
            // The attributes after the message: the tcp_info, as long as
            // this kernel makes it (older ones stop before the later fields).
            int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
            for (auto* a = reinterpret_cast<const rtattr*>(m + 1); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
                if (a->rta_type != INET_DIAG_INFO)
                    continue;
                tcp_info info{};
                // Copies the smaller of the two sizes: fields that a shorter tcp_info lacks stay
                // 0, and the tail of a longer one is cut off.
                std::memcpy(&info, RTA_DATA(a), std::min<std::size_t>(RTA_PAYLOAD(a), sizeof info));
                c.segments_in = info.tcpi_data_segs_in;
                c.bytes_received = info.tcpi_bytes_received;
            }
            all.push_back(c);
        });
        // If either family fails the whole answer is given up, since a partial list would look as
        // if connections had closed.
        if (!ok)
            return std::nullopt;
    }
    return all;
}

std::optional<unsigned> tcp_listen_backlog(std::uint16_t port)
{
    std::optional<unsigned> backlog;
    // The result of dump is not looked at, so an empty answer means no listener was found or no
    // table was read. If both families listen on the port, the IPv6 value wins, as it is asked for
    // last.
    for (int family : {AF_INET, AF_INET6})
        dump(family, 1u << TCP_LISTEN_STATE, [&](const nlmsghdr* h) {
            const inet_diag_msg* m = message(h);
            // A listening socket's send queue is its backlog.
            if (ntohs(m->id.idiag_sport) == port)
                backlog = m->idiag_wqueue;
        });
    return backlog;
}
