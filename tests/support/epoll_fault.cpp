// Makes the gateway's epoll_ctl fail on its listening socket. Preloaded
// (LD_PRELOAD) into vboard and everything it starts, it acts only in the
// process named "gateway", as EPOLL_FAULT says:
//   add    every EPOLL_CTL_ADD of a listening socket fails
//   mod    the first disarming and the first arming EPOLL_CTL_MOD of a
//          listening socket fail, later ones go through
// Failures are ENOMEM, as a kernel short of memory gives.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <sys/epoll.h>
#include <sys/socket.h>

extern "C" {
extern char* program_invocation_short_name;
}

namespace {

using epoll_ctl_fn = int (*)(int, int, int, epoll_event*);

std::atomic<bool> disarm_failed{false};
std::atomic<bool> arm_failed{false};

bool listening(int fd)
{
    int on = 0;
    socklen_t len = sizeof on;
    return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) == 0 && on != 0;
}

bool fails(int op, int fd, const epoll_event* ev)
{
    const char* fault = std::getenv("EPOLL_FAULT");
    if (fault == nullptr || std::strcmp(program_invocation_short_name, "gateway") != 0 || !listening(fd))
        return false;
    if (std::strcmp(fault, "add") == 0)
        return op == EPOLL_CTL_ADD;
    if (std::strcmp(fault, "mod") == 0 && op == EPOLL_CTL_MOD && ev != nullptr)
        return !(ev->events & EPOLLIN ? arm_failed : disarm_failed).exchange(true);
    return false;
}

} // namespace

extern "C" int epoll_ctl(int epfd, int op, int fd, epoll_event* ev)
{
    static const auto real = reinterpret_cast<epoll_ctl_fn>(dlsym(RTLD_NEXT, "epoll_ctl"));
    if (fails(op, fd, ev)) {
        errno = ENOMEM;
        return -1;
    }
    return real(epfd, op, fd, ev);
}
