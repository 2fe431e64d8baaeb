// An independent Modbus master for the browser test (libmodbus):
//   modbus_probe tcp PORT read REF [COUNT]    prints the values, one line
//   modbus_probe tcp PORT write REF VALUE     a coil (0xxxx) or a holding register (4xxxx)
//   modbus_probe rtu DEVICE read REF [COUNT]  over an RS-485 line, 9600 8N1, unit 1
// REF is a reference number: 00001 coils, 10001 inputs, 40001 holding registers.
// Exit status 0 when the gateway answered, 1 when it did not, 2 on bad use.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <modbus/modbus.h>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 5)
        return 2;
    const std::string kind = argv[1], op = argv[3];
    const long ref = std::strtol(argv[4], nullptr, 10);
    const long arg = argc > 5 ? std::strtol(argv[5], nullptr, 10) : 1;
    modbus_t* ctx =
        kind == "tcp" ? modbus_new_tcp("127.0.0.1", std::atoi(argv[2])) : modbus_new_rtu(argv[2], 9600, 'N', 8, 1);
    if (!ctx)
        return 2;
    modbus_set_slave(ctx, 1);
    modbus_set_response_timeout(ctx, 1, 0);
    if (modbus_connect(ctx) != 0) {
        std::fprintf(stderr, "connect: %s\n", modbus_strerror(errno));
        modbus_free(ctx);
        return 1;
    }
    int rc = -1;
    const int count = static_cast<int>(arg);
    if (op == "read" && count >= 1 && count <= 125) {
        std::vector<std::uint16_t> regs(static_cast<std::size_t>(count));
        std::vector<std::uint8_t> bits(static_cast<std::size_t>(count));
        if (ref >= 40001)
            rc = modbus_read_registers(ctx, static_cast<int>(ref - 40001), count, regs.data());
        else if (ref >= 10001)
            rc = modbus_read_input_bits(ctx, static_cast<int>(ref - 10001), count, bits.data());
        else if (ref >= 1)
            rc = modbus_read_bits(ctx, static_cast<int>(ref - 1), count, bits.data());
        for (int i = 0; rc == count && i < count; ++i)
            std::printf("%s%u", i ? " " : "",
                        ref >= 40001 ? regs[static_cast<std::size_t>(i)] : bits[static_cast<std::size_t>(i)]);
        if (rc == count)
            std::printf("\n");
    } else if (op == "write") {
        if (ref >= 40001)
            rc = modbus_write_register(ctx, static_cast<int>(ref - 40001), static_cast<std::uint16_t>(arg));
        else if (ref >= 1 && ref <= 9999)
            rc = modbus_write_bit(ctx, static_cast<int>(ref - 1), arg != 0);
    } else {
        modbus_free(ctx);
        return 2;
    }
    if (rc < 0)
        std::fprintf(stderr, "%s: %s\n", op.c_str(), modbus_strerror(errno));
    modbus_close(ctx);
    modbus_free(ctx);
    return rc < 0 ? 1 : 0;
}
