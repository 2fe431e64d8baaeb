// Role extension and rules file: both come from outside the gateway (a
// client's certificate, a file an operator wrote), so every byte is read
// within what was given and anything unexpected refuses rather than guesses.
#include "task/tls_roles.hpp"

#include <algorithm>

#include "common/device_id.hpp"
#include "common/layout.hpp"
#include "common/modbus.hpp"

namespace {

// DER identifier bytes of the pieces an X.509 extension list is built from. der_take compares the
// whole byte, so any other tag in one of their places refuses the input.
constexpr std::uint8_t DER_BOOLEAN = 0x01;
constexpr std::uint8_t DER_OCTET_STRING = 0x04;
constexpr std::uint8_t DER_OID = 0x06;
constexpr std::uint8_t DER_UTF8_STRING = 0x0C;
constexpr std::uint8_t DER_SEQUENCE = 0x30;

// One tag-length-value: reads it off the front of in. A length is taken
// only in its one DER form: the long form for 128 and more, in as few
// bytes as it needs.
bool der_take(std::span<const std::uint8_t>& in, std::uint8_t tag, std::span<const std::uint8_t>& value)
{
    // On any false return both in and value are left as they were; in moves on only after the
    // whole element has proved to fit.
    if (in.size() < 2 || in[0] != tag)
        return false;
    std::size_t len = in[1];
    std::size_t head = 2;
    // The top bit marks the long form, its low seven bits the count of length bytes. 82 01 2C
    // gives bytes = 2, len = 0x012C = 300 and head = 4. A count of 0 is BER's indefinite length,
    // which DER forbids, and a leading zero byte would be a longer form than needed.
    if (len & 0x80) {
        const std::size_t bytes = len & 0x7F;
        if (bytes == 0 || bytes > 3 || in.size() < 2 + bytes || in[2] == 0)
            return false;
        len = 0;
        for (std::size_t i = 0; i < bytes; ++i)
            len = len << 8 | in[2 + i];
        // 81 7F is refused here: 127 fits the short form.
        if (len < 0x80)
            return false;
        head += bytes;
    }
    // head is at most in.size() by now, so the subtraction cannot wrap; adding head to len instead
    // would need an overflow argument of its own.
    if (in.size() - head < len)
        return false;
    value = in.subspan(head, len);
    in = in.subspan(head + len);
    return true;
}

// Function codes by access: those of the image from the function code
// table, and device identification (43), which reads what the device is,
// not the image.
constexpr std::uint64_t fc_bit(unsigned fc)
{
    // fc must be below 64 or the shift is undefined. Codes read at run time are therefore tested
    // against 63 before they get here, in parse_functions and tls_permits.
    return std::uint64_t{1} << fc;
}
constexpr std::uint64_t functions_of(modbus_access_t access)
{
    std::uint64_t m = 0;
    for (unsigned fc = 0; fc <= MODBUS_FC_LAST; ++fc)
        if (MODBUS_FC[fc].access == access)
            m |= fc_bit(fc);
    return m;
}
// Code 43 is added by hand because its access is none, so functions_of finds it for neither set.
constexpr std::uint64_t READ_FUNCTIONS = functions_of(modbus_access_t::read) | fc_bit(FC_ENCAPSULATED);
constexpr std::uint64_t WRITE_FUNCTIONS = functions_of(modbus_access_t::write);
static_assert(READ_FUNCTIONS == (fc_bit(1) | fc_bit(2) | fc_bit(3) | fc_bit(4) | fc_bit(43)) &&
                  WRITE_FUNCTIONS == (fc_bit(5) | fc_bit(6) | fc_bit(15) | fc_bit(16)),
              "roles.conf documents these codes for read and write");
// tls_permits relies on this: access none makes it skip the reference check, so a role that has
// code 43 may use it whatever references its rule lists.
static_assert(FC_ENCAPSULATED < 64 && modbus_fc(FC_ENCAPSULATED).access == modbus_access_t::none,
              "device identification reaches no area of the image");

// Carriage return counts as space, so a file with CRLF line ends parses the same.
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

bool is_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// Splits off the next whitespace-separated field.
std::string_view next_field(std::string_view& line)
{
    // An empty result means the line has no field left. The space after a field stays at the front
    // of line and is skipped by the next call.
    std::size_t b = 0;
    while (b < line.size() && is_space(line[b]))
        ++b;
    std::size_t e = b;
    while (e < line.size() && !is_space(line[e]))
        ++e;
    std::string_view f = line.substr(b, e - b);
    line.remove_prefix(e);
    return f;
}

// Splits off the next comma-separated item; empty items are an error.
std::string_view next_item(std::string_view& list)
{
    // "1,2" gives "1" and leaves "2". A trailing comma leaves an empty list just as the last item
    // does, so callers must test for one before their loop; an empty item in the middle comes back
    // empty and fails in number.
    std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    return item;
}

// A decimal number of at most 5 digits.
bool number(std::string_view s, unsigned& out)
{
    // Five digits reach 99999 at most, so the sum below cannot overflow. Leading zeros are
    // accepted: "00003" is 3.
    if (s.empty() || s.size() > 5)
        return false;
    out = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        out = out * 10 + static_cast<unsigned>(c - '0');
    }
    return true;
}

// Each table's first reference number, by its leading digit (0: none).
constexpr std::array<std::uint16_t, 5> TABLE_FIRST = {COIL_AREA.first, STATE_AREA.first, 0, INPUT_AREA.first,
                                                      HOLD_AREA.first};
static_assert(TABLE_FIRST[0] == 1 && TABLE_FIRST[1] == 10001 && TABLE_FIRST[3] == 30001 && TABLE_FIRST[4] == 40001,
              "a reference's leading digit names its table");

// A reference number of the five-digit form: its table and protocol address.
bool reference(std::string_view s, std::uint8_t& table, std::uint16_t& addr)
{
    unsigned n = 0;
    // 40001 has leading digit 4 and becomes table 4, address 0; plain 1 becomes table 0, address
    // 0. The size test must come before TABLE_FIRST is indexed, as 99999 would give 9.
    if (!number(s, n) || n / 10000 >= TABLE_FIRST.size())
        return false;
    table = static_cast<std::uint8_t>(n / 10000);
    // The zero entry refuses 2xxxx, which names no table; 40000 is refused as lying below its
    // table's first number.
    if (TABLE_FIRST[table] == 0 || n < TABLE_FIRST[table] || n % 10000 == 0)
        return false;
    addr = static_cast<std::uint16_t>(n - TABLE_FIRST[table]);
    return true;
}

// Returns null on success or a fixed reason text. "*" stands for everything the line's access
// allows, so for read it includes code 43.
const char* parse_functions(std::string_view list, std::uint64_t allowed, std::uint64_t& out)
{
    if (list == "*") {
        out = allowed;
        return nullptr;
    }
    out = 0;
    if (list.ends_with(','))
        return "bad function code";
    while (!list.empty()) {
        unsigned fc = 0;
        // The order matters: fc_bit runs only once fc is known to be at most 63. Codes in neither
        // set stop here, while a known code of the other access, such as 3 on a write line, gets
        // the more exact reason below.
        if (!number(next_item(list), fc) || fc > 63 || (fc_bit(fc) & (READ_FUNCTIONS | WRITE_FUNCTIONS)) == 0)
            return "bad function code";
        if ((fc_bit(fc) & allowed) == 0)
            return "function code does not have this access";
        out |= fc_bit(fc);
    }
    return out == 0 ? "bad function code" : nullptr;
}

// Fills r's ranges with protocol addresses, both ends included: "40001-40010" becomes table 4,
// first 0, last 9. r must arrive cleared, since ranges are appended at range_count.
const char* parse_references(std::string_view list, tls_rule_t& r)
{
    if (list == "*") {
        r.every_reference = true;
        return nullptr;
    }
    if (list.ends_with(','))
        return "bad reference";
    while (!list.empty()) {
        if (r.range_count == TLS_RULE_RANGES_MAX)
            return "too many ranges";
        std::string_view item = next_item(list);
        std::size_t dash = item.find('-');
        tls_range_t range{};
        std::uint8_t last_table = 0;
        // Without a dash, find gives npos and substr takes the whole item, so a single reference
        // becomes a range of one.
        if (!reference(item.substr(0, dash), range.table, range.first))
            return "bad reference";
        range.last = range.first;
        last_table = range.table;
        if (dash != std::string_view::npos && !reference(item.substr(dash + 1), last_table, range.last))
            return "bad reference";
        if (last_table != range.table || range.last < range.first)
            return "range must go upwards within one table";
        r.ranges[r.range_count++] = range;
    }
    return r.range_count == 0 ? "bad reference" : nullptr;
}

// One line that is not blank or a comment.
const char* parse_rule(std::string_view line, tls_rules_t& out)
{
    std::string_view role = next_field(line);
    std::string_view access = next_field(line);
    std::string_view functions = next_field(line);
    std::string_view refs = next_field(line);
    // Fields are taken in order, so an empty fourth one covers every shorter line as well.
    if (refs.empty())
        return "expected: role access functions references";
    if (!next_field(line).empty())
        return "more than four fields";
    if (role.size() > TLS_ROLE_NAME_MAX || !std::all_of(role.begin(), role.end(), is_name_char))
        return "bad role name";
    std::uint64_t allowed = 0;
    if (access == "read")
        allowed = READ_FUNCTIONS;
    else if (access == "write")
        allowed = WRITE_FUNCTIONS;
    else
        return "access must be read or write";
    if (out.rule_count == TLS_RULES_MAX)
        return "too many rules";
    // The rule is built in place but counts only when rule_count goes up at the end, so a line
    // that fails on the way adds no rule.
    tls_rule_t& r = out.rules[out.rule_count];
    r = tls_rule_t{};
    if (const char* e = parse_functions(functions, allowed, r.functions))
        return e;
    if (const char* e = parse_references(refs, r))
        return e;
    // Lines with the same role share one name entry; a new name is added only after the rest of
    // the line has parsed.
    int index = tls_role_index(out, role);
    if (index < 0) {
        if (out.role_count == TLS_ROLES_MAX)
            return "too many roles";
        tls_role_name_t& n = out.names[out.role_count];
        n.len = static_cast<std::uint8_t>(role.size());
        std::copy(role.begin(), role.end(), n.text.begin());
        index = static_cast<int>(out.role_count++);
    }
    r.role = static_cast<std::uint8_t>(index);
    ++out.rule_count;
    return nullptr;
}

// Big-endian, as Modbus sends its words: 01 2C is 300. There is no bounds check, so the caller
// must have tested the length.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at)
{
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

} // namespace

// role is a view into the bytes of ext, valid only as long as they are, and it has meaning only
// when the result is found: it may already be set when a later entry turns out malformed.
role_ext_t tls_role_from_extensions(std::span<const std::uint8_t> ext, std::string_view& role)
{
    std::span<const std::uint8_t> list;
    if (!der_take(ext, DER_SEQUENCE, list) || !ext.empty())
        return role_ext_t::malformed;
    role_ext_t result = role_ext_t::absent;
    // The walk goes on after the role is found, so a second role or a broken entry further on
    // still refuses the whole list.
    while (!list.empty()) {
        std::span<const std::uint8_t> one, oid, flag, value;
        if (!der_take(list, DER_SEQUENCE, one) || !der_take(one, DER_OID, oid))
            return role_ext_t::malformed;
        // The optional critical flag is stepped over; its value has no influence on the result.
        if (!one.empty() && one[0] == DER_BOOLEAN && !der_take(one, DER_BOOLEAN, flag))
            return role_ext_t::malformed;
        if (!der_take(one, DER_OCTET_STRING, value) || !one.empty())
            return role_ext_t::malformed;
        if (!std::equal(oid.begin(), oid.end(), TLS_ROLE_OID.begin(), TLS_ROLE_OID.end()))
            continue;
        // A second role would leave the client's rights ambiguous.
        std::span<const std::uint8_t> text;
        // The octet string must hold exactly one UTF8String, with nothing after it and a length
        // from 1 to TLS_ROLE_NAME_MAX.
        if (result == role_ext_t::found || !der_take(value, DER_UTF8_STRING, text) || !value.empty() || text.empty() ||
            text.size() > TLS_ROLE_NAME_MAX)
            return role_ext_t::malformed;
        role = std::string_view(reinterpret_cast<const char*>(text.data()), text.size());
        result = role_ext_t::found;
    }
    return result;
}

bool tls_rules_parse(std::string_view text, tls_rules_t& out, tls_rules_error_t& err)
{
    out.role_count = 0;
    out.rule_count = 0;
    err = {0, nullptr};
    if (text.size() > TLS_RULES_FILE_MAX)
        err.reason = "file too large";
    for (unsigned n = 1; err.reason == nullptr && !text.empty(); ++n) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        err.line = n;
        if (line.size() > TLS_RULES_LINE_MAX) {
            err.reason = "line too long";
        } else if (line.find('\0') != std::string_view::npos) {
            err.reason = "NUL byte";
        } else {
            line = line.substr(0, line.find('#'));
            // Probing a copy leaves line whole for parse_rule; blank and comment-only lines are
            // passed over but still counted.
            std::string_view probe = line;
            if (!next_field(probe).empty())
                err.reason = parse_rule(line, out);
        }
    }
    if (err.reason == nullptr) {
        err.line = 0;
        return true;
    }
    out.role_count = 0;
    out.rule_count = 0;
    return false;
}

// Exact, case-sensitive match. The -1 for an unknown role can be handed straight to tls_permits
// and tls_role_access, which grant it nothing.
int tls_role_index(const tls_rules_t& rules, std::string_view role)
{
    for (std::size_t i = 0; i < rules.role_count; ++i)
        if (std::string_view(rules.names[i].text.data(), rules.names[i].len) == role)
            return static_cast<int>(i);
    return -1;
}

// Rules add up, but one range must cover the whole request: with addresses 0-9 and 10-19 listed
// separately, a request for 5-14 is refused. command[1] is the function code, and the references
// start at byte 2.
bool tls_permits(const tls_rules_t& rules, int role, std::span<const std::uint8_t> command)
{
    if (role < 0 || command.size() < 2 || command[1] > 63)
        return false;
    const unsigned fc = command[1];
    const modbus_fc_t f = modbus_fc(command[1]);
    // A request too short to name its references is permitted when the
    // role has the function at all: the framing answers such a request
    // with the header alone before asking (the PDU processor would drop
    // it). Device identification names none.
    const bool sized = command.size() >= MODBUS_REQ_HEAD && f.access != modbus_access_t::none;
    std::uint32_t first = 0, last = 0;
    if (sized) {
        first = be16(command, 2);
        // A single-reference function has no count in its request. A count of 0 is treated as 1,
        // which keeps last from falling below first.
        std::uint32_t count = f.single ? 1 : std::max<std::uint16_t>(be16(command, 4), 1);
        // 32 bits keep the sum from wrapping: first 65535 with count 2 gives last 65536, beyond
        // any 16-bit range end, so it is refused.
        last = first + count - 1;
    }
    for (std::size_t i = 0; i < rules.rule_count; ++i) {
        const tls_rule_t& r = rules.rules[i];
        if (r.role != role || (r.functions & fc_bit(fc)) == 0)
            continue;
        if (r.every_reference || !sized)
            return true;
        for (std::size_t k = 0; k < r.range_count; ++k) {
            const tls_range_t& g = r.ranges[k];
            if (g.table == f.table && first >= g.first && last <= g.last)
                return true;
        }
    }
    return false;
}

// Sums up a role over all its rules, by function code and without regard to references. A role
// with code 43 alone therefore shows as having read access.
tls_access_t tls_role_access(const tls_rules_t& rules, int role)
{
    tls_access_t a{false, false};
    if (role < 0)
        return a;
    for (std::size_t k = 0; k < rules.rule_count; ++k) {
        const tls_rule_t& r = rules.rules[k];
        if (r.role != role)
            continue;
        a.read = a.read || (r.functions & READ_FUNCTIONS) != 0;
        a.write = a.write || (r.functions & WRITE_FUNCTIONS) != 0;
    }
    return a;
}
