// What the TLS library's record ciphers cost on this processor (bench
// only): the time to seal one record, for each AEAD the gateway offers, at
// the sizes of port 802's records under the bench loads: the request
// record of 8 masters' rounds at depth 8 (8 requests of 12 bytes), their
// reply record (8 replies of 29 bytes), and one request and one reply.
// Opening a record costs the same as sealing it. Each figure is the median
// of five runs on the calling thread; pin it to a core of its own.
//
//   record_cipher [RECORDS]      (records per run, 200000)
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <mbedtls/cipher.h>

namespace {

struct aead_t {
    const char* name;
    mbedtls_cipher_type_t type;
};

// In the gateway's order of preference.
constexpr std::array AEADS = {
    aead_t{"ChaCha20-Poly1305", MBEDTLS_CIPHER_CHACHA20_POLY1305},
    aead_t{"AES-128-GCM", MBEDTLS_CIPHER_AES_128_GCM},
    aead_t{"AES-256-GCM", MBEDTLS_CIPHER_AES_256_GCM},
};

constexpr std::array<std::size_t, 4> SIZES = {12, 29, 96, 232};
constexpr std::size_t TAG = 16;
constexpr int RUNS = 5;

// Nanoseconds per record sealed, median of RUNS runs of records each.
double seal_ns(mbedtls_cipher_context_t& c, std::size_t len, long records)
{
    std::array<unsigned char, 12> iv{};
    std::array<unsigned char, 13> ad{}; // sequence number, type, version, length
    std::array<unsigned char, 256> in{};
    std::array<unsigned char, 256 + TAG> out{};
    std::array<double, RUNS> ns{};
    for (double& r : ns) {
        const auto start = std::chrono::steady_clock::now();
        for (long k = 0; k < records; ++k) {
            iv[11] = static_cast<unsigned char>(k); // the nonce moves on each record, as a record's does
            std::size_t n = 0;
            if (mbedtls_cipher_auth_encrypt_ext(&c, iv.data(), iv.size(), ad.data(), ad.size(), in.data(), len,
                                                out.data(), out.size(), &n, TAG) != 0) {
                std::fprintf(stderr, "record_cipher: sealing failed\n");
                std::exit(1);
            }
        }
        r = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
            static_cast<double>(records);
    }
    std::sort(ns.begin(), ns.end());
    return ns[RUNS / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const long records = argc > 1 ? std::atol(argv[1]) : 200000;
    if (records < 1) {
        std::fprintf(stderr, "usage: record_cipher [RECORDS]\n");
        return 2;
    }
    std::printf("%-20s", "ns to seal a record");
    for (std::size_t len : SIZES)
        std::printf(" %9zu B", len);
    std::printf("\n");
    for (const aead_t& a : AEADS) {
        mbedtls_cipher_context_t c;
        mbedtls_cipher_init(&c);
        const std::array<unsigned char, 32> key{1};
        const mbedtls_cipher_info_t* info = mbedtls_cipher_info_from_type(a.type);
        if (info == nullptr || mbedtls_cipher_setup(&c, info) != 0 ||
            mbedtls_cipher_setkey(&c, key.data(), mbedtls_cipher_get_key_bitlen(&c), MBEDTLS_ENCRYPT) != 0) {
            std::printf("%-20s not in this library\n", a.name);
            mbedtls_cipher_free(&c);
            continue;
        }
        std::printf("%-20s", a.name);
        for (std::size_t len : SIZES)
            std::printf(" %11.0f", seal_ns(c, len, records));
        std::printf("\n");
        mbedtls_cipher_free(&c);
    }
    return 0;
}
