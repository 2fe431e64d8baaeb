// Service threads and the heartbeat: a 500 ms SIGALRM blinks the run and err
// LEDs together as the board's sign of life.
#include "task/task.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sys/time.h>

#include "common/console.hpp"
#include "common/layout.hpp"
#include "drivers/led_driver.hpp"
#include "task/modbus_task.hpp"
#if GATEWAY_TLS
#include "task/tls_clock.hpp"
#include "task/tls_task.hpp"
#endif
#include "task/usart_task.hpp"
#include "task/zb_task.hpp"

namespace {

// The state the next tick writes. The tick may land on any thread, so the
// flip is atomic (lock-free, hence safe in the handler).
constinit std::atomic<unsigned char> led_timer_cnt{0};
static_assert(std::atomic<unsigned char>::is_always_lock_free);

// Written once by create_task on the main thread and not read after: the
// threads are detached and run for the life of the process.
constinit pthread_t net_thread{};
constinit pthread_t usr_thread{};
constinit pthread_t zb_thread{};
#if GATEWAY_TLS
constinit pthread_t tls_thread{};
#endif

struct service {
    void* (*entry)(void*);
    pthread_t* handle;
    const char* failure; // printf format, %s = error text
};

constexpr service SERVICES[] = {
    {modbus_tcp_task, &net_thread, "can not create modbus task: %s\n"},
    {usart_task, &usr_thread, "can not create us rx task:%s\n"},
    {zb_task, &zb_thread, "can not create us rx task:%s\n"},
#if GATEWAY_TLS
    {modbus_tls_task, &tls_thread, "can not create modbus tls task: %s\n"},
#endif
};

// The signal interrupts whatever its thread was doing, perhaps between a
// failed call and the look at errno; the LED writes must not change it.
void timer_task(int)
{
    int saved = errno;
    err_led_task();
    errno = saved;
}

} // namespace

void err_led_task()
{
    unsigned char on_off = led_timer_cnt.load(std::memory_order_relaxed);
    run_led_onoff(on_off);
    err_led_onoff(on_off);
    led_timer_cnt.store(on_off == 0 ? 1 : 0, std::memory_order_relaxed);
}

int set_ticker(int n_msecs)
{
    itimerval tick{};
    tick.it_value.tv_sec = n_msecs / 1000;
    tick.it_value.tv_usec = (n_msecs % 1000) * 1000;
    tick.it_interval = tick.it_value;
    return setitimer(ITIMER_REAL, &tick, nullptr);
}

void create_task()
{
    pthread_attr_t attr;
    sched_param param{};
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
    pthread_attr_getschedparam(&attr, &param);

    led_init();
    std::signal(SIGALRM, timer_task);
    if (set_ticker(HEARTBEAT_MS) == -1)
        console::perror("set_ticker");

#if GATEWAY_TLS
    tls_clock_start();
#endif
    for (const service& s : SERVICES) {
        pthread_attr_setschedparam(&attr, &param);
        int rc = pthread_create(s.handle, &attr, s.entry, nullptr);
        if (rc != 0)
            console::fprintf(stderr, s.failure, std::strerror(rc));
    }
    pthread_attr_destroy(&attr);
}
