// Seccomp filter: clock_settime, settimeofday, adjtimex, clock_adjtime and
// stime fail with EPERM; everything else is allowed.
#include "sandbox.hpp"

#include <array>
#include <cerrno>
#include <cstddef>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

namespace {

#if defined(__x86_64__)
constexpr unsigned NATIVE_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned NATIVE_ARCH = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
constexpr unsigned NATIVE_ARCH = AUDIT_ARCH_ARM;
#else
#error "no seccomp architecture for this host"
#endif

constexpr sock_filter stmt(unsigned short code, unsigned k)
{
    return sock_filter{code, 0, 0, k};
}

constexpr sock_filter refuse_if(unsigned nr)
{
    // Jump over the refusal unless the number matches.
    return sock_filter{BPF_JMP | BPF_JEQ | BPF_K, 0, 1, nr};
}

} // namespace

bool sandbox_forbid_clock_setting()
{
    constexpr sock_filter refuse = stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA));
    const std::array filter = {
        stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        // Another ABI (x32, a compat layer) could dodge the numbers below.
        sock_filter{BPF_JMP | BPF_JEQ | BPF_K, 1, 0, NATIVE_ARCH},
        stmt(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#if defined(__x86_64__)
        sock_filter{BPF_JMP | BPF_JGE | BPF_K, 0, 1, 0x40000000U}, // x32 numbers
        stmt(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
#endif
        // Each pair is one rule: the test and its refusal.
        // clang-format off
        refuse_if(SYS_clock_settime), refuse,
        refuse_if(SYS_settimeofday), refuse,
        refuse_if(SYS_adjtimex), refuse,
        refuse_if(SYS_clock_adjtime), refuse,
#ifdef SYS_stime
        refuse_if(SYS_stime), refuse,
#endif
#ifdef SYS_clock_settime64
        refuse_if(SYS_clock_settime64), refuse,
#endif
#ifdef SYS_clock_adjtime64
        refuse_if(SYS_clock_adjtime64), refuse,
#endif
        // clang-format on
        stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(filter.size()), const_cast<sock_filter*>(filter.data())};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return false;
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}
