// Outside masters on the virtual RS-485 lines.
#include "support/rtu_line.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

// Gives tests two ways onto a virtual line: a libmodbus master for proper requests and a raw port
// for arbitrary bytes. The gateway's console messages show when its side is open, and the wait
// ends at the first line whose message does not come. Requests made through a master can be
// wrapped in with_resend, which repeats only those left unanswered.
bool wait_lines_open(const test_board& b, int last)
{
    for (int n = 1; n <= last; ++n)
        if (!b.wait_console("rs485-" + std::to_string(n) + " open device successful."))
            return false;
    return true;
}

modbus_t* rtu_master(const test_board& b, int line)
{
    const std::string path = (b.root() / ("bus/rs485-" + std::to_string(line))).string();
    modbus_t* ctx = modbus_new_rtu(path.c_str(), 9600, 'N', 8, 1);
    if (ctx == nullptr)
        return nullptr;
    modbus_set_slave(ctx, 1);
    modbus_set_response_timeout(ctx, 1, 0);
    if (modbus_connect(ctx) != 0) {
        modbus_free(ctx);
        return nullptr;
    }
    return ctx;
}

int with_resend(modbus_t* ctx, const std::function<int()>& request, int attempts)
{
    int rc = request();
    // The first request is outside the loop, so 3 attempts mean at most 2 resends. errno is
    // consulted only after a -1.
    for (int k = 1; k < attempts && rc == -1 && errno == ETIMEDOUT; ++k) {
        modbus_flush(ctx);
        rc = request();
    }
    return rc;
}

raw_line::raw_line(const test_board& b, int line)
{
    const fs::path path = b.root() / ("bus/rs485-" + std::to_string(line));
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0)
        return;
    termios t{};
    tcgetattr(fd_, &t);
    // Raw mode keeps the terminal layer from echoing or translating bytes, which would corrupt
    // binary frames.
    cfmakeraw(&t);
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    tcsetattr(fd_, TCSANOW, &t);
    tcflush(fd_, TCIOFLUSH);
}

raw_line::~raw_line()
{
    if (fd_ >= 0)
        close(fd_);
}

void raw_line::send(const std::vector<std::uint8_t>& bytes) const
{
    std::size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = write(fd_, bytes.data() + at, bytes.size() - at);
        if (n <= 0)
            return;
        at += static_cast<std::size_t>(n);
    }
}

std::vector<std::uint8_t> raw_line::receive(std::size_t want, std::chrono::milliseconds quiet) const
{
    std::vector<std::uint8_t> got;
    while (got.size() < want) {
        pollfd p{fd_, POLLIN, 0};
        // The quiet time starts again after every chunk, and the last chunk may bring more than
        // want bytes.
        if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0)
            break;
        std::uint8_t buf[512];
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0)
            break;
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}
