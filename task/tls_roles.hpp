// Roles of Modbus/TCP Security clients: the role a client certificate
// carries, and what the rules file (roles.conf) lets each role do.
//
// roles.conf, one rule per line, '#' starts a comment:
//   ROLE  ACCESS  FUNCTIONS  REFERENCES
//   operator  read   1,2,3,4      *
//   viewer    read   3            40001-40100,40200
// ACCESS is read (function codes 1 2 3 4, and 43, device identification)
// or write (5 6 15 16); FUNCTIONS a list of those codes or * for all of them; REFERENCES a list of reference
// numbers and ranges (coil 1-9999, discrete input 10001-19999, input
// register 30001-39999, holding register 40001-49999), or * for every
// address of every table. A request is permitted when one rule of its role
// has its function code and one range of that rule holds every reference it
// names (device identification names none); anything else is refused.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

inline constexpr std::size_t TLS_ROLES_MAX = 16;
inline constexpr std::size_t TLS_ROLE_NAME_MAX = 64;
inline constexpr std::size_t TLS_RULES_MAX = 64;
inline constexpr std::size_t TLS_RULE_RANGES_MAX = 16;
inline constexpr std::size_t TLS_RULES_FILE_MAX = 16384;
inline constexpr std::size_t TLS_RULES_LINE_MAX = 255;

// The role extension's object identifier, 1.3.6.1.4.1.50316.802.1, DER.
inline constexpr std::array<std::uint8_t, 11> TLS_ROLE_OID = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x83,
                                                              0x89, 0x0C, 0x86, 0x22, 0x01};

enum class role_ext_t {
    found,     // role holds the extension's UTF8String
    absent,    // no role extension
    malformed, // the extensions or the role in them are not well-formed DER
};

// Finds the role among a certificate's extensions: ext is the DER of the
// Extensions SEQUENCE (what follows the [3] tag of the certificate). The
// role is a view into ext.
[[nodiscard]] role_ext_t tls_role_from_extensions(std::span<const std::uint8_t> ext, std::string_view& role);

struct tls_range_t {
    std::uint8_t table;        // 0 coils, 1 discrete inputs, 3 input registers, 4 holding registers
    std::uint16_t first, last; // protocol addresses
};

struct tls_rule_t {
    std::uint8_t role;       // index into tls_rules_t::names
    std::uint64_t functions; // bit n: function code n (1..16, 43)
    bool every_reference;    // REFERENCES was *
    std::uint8_t range_count;
    std::array<tls_range_t, TLS_RULE_RANGES_MAX> ranges;
};

struct tls_role_name_t {
    std::uint8_t len;
    std::array<char, TLS_ROLE_NAME_MAX> text;
};

struct tls_rules_t {
    std::size_t role_count;
    std::array<tls_role_name_t, TLS_ROLES_MAX> names;
    std::size_t rule_count;
    std::array<tls_rule_t, TLS_RULES_MAX> rules;
};

struct tls_rules_error_t {
    unsigned line;      // 1-based; 0 for the file as a whole
    const char* reason; // static text
};

// Parses a whole rules file into out. False with err set at the first bad
// line; out is then empty.
[[nodiscard]] bool tls_rules_parse(std::string_view text, tls_rules_t& out, tls_rules_error_t& err);

// Index of a role in rules, -1 when no rule names it.
[[nodiscard]] int tls_role_index(const tls_rules_t& rules, std::string_view role);

// Whether a role (index, or -1 for none) may make a request: command holds
// the unit byte and the PDU as received.
[[nodiscard]] bool tls_permits(const tls_rules_t& rules, int role, std::span<const std::uint8_t> command);

// What a role (index, or -1 for none) may do at all: some reads, some
// writes. A session's rank on the TLS port follows from it.
struct tls_access_t {
    bool read;
    bool write;
};
[[nodiscard]] tls_access_t tls_role_access(const tls_rules_t& rules, int role);
