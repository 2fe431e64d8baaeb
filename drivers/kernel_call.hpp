// System calls made straight to the kernel, for the few calls every request
// makes. The C library's wrappers of recv, send and epoll_wait are
// cancellation points that switch asynchronous cancellation on and off
// around each call, and its generic syscall() shuffles every argument and
// reports a failure through errno (a call of its own to find it): together
// about 90 instructions a request. No thread of this program is ever
// cancelled.
//
// kernel_call gives what the kernel gives: the result, or -errno on failure.
// A sanitizer build goes through the C library's calls instead, whose
// wrappers the sanitizers watch (the bounds of what a receive writes, the
// order between threads).
#pragma once

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define GATEWAY_KERNEL_CALL_LIBC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define GATEWAY_KERNEL_CALL_LIBC 1
#endif
#endif

[[gnu::always_inline]] inline long kernel_call(long nr, long a0, long a1, long a2, long a3, long a4, long a5)
{
#if defined(GATEWAY_KERNEL_CALL_LIBC)
    long r = 0;
    switch (nr) {
    case SYS_sendto:
        r = ::sendto(static_cast<int>(a0), reinterpret_cast<const void*>(a1), static_cast<std::size_t>(a2),
                     static_cast<int>(a3), reinterpret_cast<const sockaddr*>(a4), static_cast<socklen_t>(a5));
        break;
    case SYS_recvfrom:
        r = ::recvfrom(static_cast<int>(a0), reinterpret_cast<void*>(a1), static_cast<std::size_t>(a2),
                       static_cast<int>(a3), reinterpret_cast<sockaddr*>(a4), reinterpret_cast<socklen_t*>(a5));
        break;
    case SYS_epoll_pwait:
        r = ::epoll_pwait(static_cast<int>(a0), reinterpret_cast<epoll_event*>(a1), static_cast<int>(a2),
                          static_cast<int>(a3), reinterpret_cast<const sigset_t*>(a4));
        break;
    default:
        r = syscall(nr, a0, a1, a2, a3, a4, a5);
        break;
    }
    return r < 0 ? -errno : r;
#elif defined(__x86_64__)
    long r;
    register long r10 asm("r10") = a3;
    register long r8 asm("r8") = a4;
    register long r9 asm("r9") = a5;
    asm volatile("syscall"
                 : "=a"(r)
                 : "a"(nr), "D"(a0), "S"(a1), "d"(a2), "r"(r10), "r"(r8), "r"(r9)
                 : "rcx", "r11", "memory");
    return r;
#elif defined(__arm__) && defined(__ARM_EABI__)
    // The call number goes in r7, which a Thumb build may keep as its frame
    // pointer: it is saved in ip around the call.
    register long r0 asm("r0") = a0;
    register long r1 asm("r1") = a1;
    register long r2 asm("r2") = a2;
    register long r3 asm("r3") = a3;
    register long r4 asm("r4") = a4;
    register long r5 asm("r5") = a5;
    asm volatile("mov ip, r7\n\tmov r7, %[nr]\n\tsvc #0\n\tmov r7, ip"
                 : "+r"(r0)
                 : [nr] "r"(nr), "r"(r1), "r"(r2), "r"(r3), "r"(r4), "r"(r5)
                 : "ip", "memory");
    return r0;
#else
    const long r = syscall(nr, a0, a1, a2, a3, a4, a5);
    return r < 0 ? -errno : r;
#endif
}
