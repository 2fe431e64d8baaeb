// The rules file parser on arbitrary text, then the role check on arbitrary
// requests. Input: the file, a NUL byte, then requests, each a role index
// byte, a length byte and that many bytes of unit and PDU. A file that
// parses is written out again in the file's own syntax and must parse to the
// same rules; no request is permitted to no role, to a role the file does
// not name, or for a function code no rule can name.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/layout.hpp"
#include "task/tls_roles.hpp"

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

constexpr std::uint64_t bit(unsigned fc)
{
    return std::uint64_t{1} << fc;
}
// What a rule may name: reads (43, device identification, among them) and writes.
constexpr std::uint64_t READS = bit(1) | bit(2) | bit(3) | bit(4) | bit(43);
constexpr std::uint64_t NAMEABLE = READS | bit(5) | bit(6) | bit(15) | bit(16);
constexpr unsigned BASE[] = {COIL_AREA.first, STATE_AREA.first, 0, INPUT_AREA.first, HOLD_AREA.first};

std::string render(const tls_rules_t& rules)
{
    std::string out;
    for (std::size_t i = 0; i < rules.rule_count; ++i) {
        const tls_rule_t& r = rules.rules[i];
        out += std::string_view(rules.names[r.role].text.data(), rules.names[r.role].len);
        out += (r.functions & ~READS) == 0 ? " read " : " write ";
        std::string fcs;
        for (unsigned fc = 1; fc <= 43; ++fc)
            if (r.functions & bit(fc))
                fcs += (fcs.empty() ? "" : ",") + std::to_string(fc);
        out += fcs + " ";
        if (r.every_reference) {
            out += "*";
        } else {
            for (std::size_t k = 0; k < r.range_count; ++k) {
                const tls_range_t& g = r.ranges[k];
                out += (k ? "," : "") + std::to_string(BASE[g.table] + g.first) + "-" +
                       std::to_string(BASE[g.table] + g.last);
            }
        }
        out += "\n";
    }
    return out;
}

bool same(const tls_rules_t& a, const tls_rules_t& b)
{
    if (a.role_count != b.role_count || a.rule_count != b.rule_count)
        return false;
    for (std::size_t i = 0; i < a.role_count; ++i)
        if (a.names[i].len != b.names[i].len ||
            std::memcmp(a.names[i].text.data(), b.names[i].text.data(), a.names[i].len) != 0)
            return false;
    for (std::size_t i = 0; i < a.rule_count; ++i) {
        const tls_rule_t &x = a.rules[i], &y = b.rules[i];
        if (x.role != y.role || x.functions != y.functions || x.every_reference != y.every_reference ||
            x.range_count != y.range_count)
            return false;
        for (std::size_t k = 0; k < x.range_count; ++k)
            if (x.ranges[k].table != y.ranges[k].table || x.ranges[k].first != y.ranges[k].first ||
                x.ranges[k].last != y.ranges[k].last)
                return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static auto rules = std::make_unique<tls_rules_t>();
    static auto again = std::make_unique<tls_rules_t>();
    const auto* nul = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
    const std::size_t text_len = nul ? static_cast<std::size_t>(nul - data) : size;
    tls_rules_error_t err{};
    const std::string_view text(reinterpret_cast<const char*>(data), text_len);
    if (!tls_rules_parse(text, *rules, err)) {
        check(err.reason != nullptr && rules->rule_count == 0 && rules->role_count == 0);
        return 0;
    }
    check(rules->rule_count <= TLS_RULES_MAX && rules->role_count <= TLS_ROLES_MAX);
    for (std::size_t i = 0; i < rules->rule_count; ++i) {
        const tls_rule_t& r = rules->rules[i];
        check(r.role < rules->role_count && r.functions != 0 && (r.functions & ~NAMEABLE) == 0);
        check(r.every_reference || (r.range_count > 0 && r.range_count <= TLS_RULE_RANGES_MAX));
        for (std::size_t k = 0; k < r.range_count; ++k)
            check(r.ranges[k].first <= r.ranges[k].last && r.ranges[k].last < 9999 && r.ranges[k].table != 2 &&
                  r.ranges[k].table <= 4);
    }
    const std::string written = render(*rules);
    check(tls_rules_parse(written, *again, err) && same(*rules, *again));

    std::span<const std::uint8_t> rest(data + text_len, size - text_len);
    if (!rest.empty())
        rest = rest.subspan(1);
    while (rest.size() >= 2) {
        const int role = rest[0] == 0xFF ? -1 : rest[0];
        const std::size_t n = std::min<std::size_t>(rest[1], rest.size() - 2);
        // Exactly the bytes of the request, so a read past them is caught.
        auto command = std::make_unique<std::uint8_t[]>(n);
        std::memcpy(command.get(), rest.data() + 2, n);
        const bool ok = tls_permits(*rules, role, std::span(command.get(), n));
        if (role < 0 || static_cast<std::size_t>(role) >= rules->role_count)
            check(!ok);
        if (n >= 2 && (command[1] > 43 || (bit(command[1]) & NAMEABLE) == 0))
            check(!ok);
        rest = rest.subspan(2 + n);
    }
    return 0;
}
