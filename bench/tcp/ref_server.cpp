// Reference Modbus TCP server for the benchmark, built on libmodbus: one
// thread, select over the listening socket and every connection, one
// request received and answered at a time.
//
//   tcp_ref_server PORT
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    modbus_t* ctx = modbus_new_tcp("0.0.0.0", std::atoi(argv[1]));
    modbus_mapping_t* map = modbus_mapping_new(4096, 4096, 10000, 1024);
    if (ctx == nullptr || map == nullptr)
        return 1;
    int listener = modbus_tcp_listen(ctx, 128);
    if (listener < 0) {
        std::perror("listen");
        return 1;
    }
    fd_set all;
    FD_ZERO(&all);
    FD_SET(listener, &all);
    int top = listener;
    uint8_t req[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
        fd_set ready = all;
        if (select(top + 1, &ready, nullptr, nullptr, nullptr) < 0) {
            if (errno == EINTR)
                continue;
            std::perror("select");
            return 1;
        }
        for (int fd = 0; fd <= top; ++fd) {
            if (!FD_ISSET(fd, &ready))
                continue;
            if (fd == listener) {
                int s = modbus_tcp_accept(ctx, &listener);
                // As the gateway does: a reply never waits for an earlier one's
                // acknowledgement.
                int one = 1;
                if (s >= 0)
                    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                if (s >= 0 && s < FD_SETSIZE) {
                    FD_SET(s, &all);
                    top = s > top ? s : top;
                } else if (s >= 0) {
                    close(s);
                }
                continue;
            }
            modbus_set_socket(ctx, fd);
            int n = modbus_receive(ctx, req);
            if (n > 0) {
                modbus_reply(ctx, req, n, map);
            } else if (n < 0) {
                close(fd);
                FD_CLR(fd, &all);
            }
        }
    }
}
