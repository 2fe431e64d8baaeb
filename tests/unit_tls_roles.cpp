// Role extension and rules file of the Modbus/TCP Security server: what a
// certificate's extensions yield, which rules files are refused and at which
// line, and which requests each role may make.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "task/tls_roles.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;

// Builds DER extension lists by hand for the role lookup, and rules texts for the parser, whose
// result is then asked about single requests. tlv and cat nest to form the encodings, role_ext
// makes one role extension from them, and role_of runs the lookup and checks its outcome. On the
// rules side, parsed holds the rules together with the verdict and the error, and tls_permits
// takes the role index looked up in those rules.
bytes tlv(std::uint8_t tag, const bytes& value)
{
    bytes out = {tag};
    if (value.size() < 128) {
        out.push_back(static_cast<std::uint8_t>(value.size()));
    } else {
        // 0x82 announces two length bytes, high byte first: 300 gives 0x82 0x01 0x2C.
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(value.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(value.size()));
    }
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes all;
    for (const bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

const bytes ROLE_OID(TLS_ROLE_OID.begin(), TLS_ROLE_OID.end());
// keyUsage, critical, digitalSignature: an extension the role lookup skips.
const bytes KEY_USAGE =
    tlv(0x30, cat({tlv(0x06, {0x55, 0x1D, 0x0F}), tlv(0x01, {0xFF}), tlv(0x04, tlv(0x03, {0x07, 0x80}))}));

// The string sits inside an OCTET STRING (0x04), as X.509 wraps extension values. The default tag
// is UTF8String; a case can pass another tag and leave everything else as it was.
bytes role_ext(const std::string& role, std::uint8_t string_tag = 0x0C)
{
    return tlv(0x30, cat({tlv(0x06, ROLE_OID), tlv(0x04, tlv(string_tag, bytes(role.begin(), role.end())))}));
}

// The outcomes are compared as integers so that a failure prints them. The name comes back as a
// copy, independent of what the view points at, and is empty unless the role was found, so callers
// expecting absent or malformed can ignore it.
std::string role_of(const bytes& ext, role_ext_t expect)
{
    std::string_view role;
    role_ext_t got = tls_role_from_extensions(ext, role);
    EXPECT_EQ(static_cast<int>(got), static_cast<int>(expect));
    return got == role_ext_t::found ? std::string(role) : "";
}

TEST(TlsRoleExtension, FoundAmongOthers)
{
    EXPECT_EQ(role_of(tlv(0x30, cat({KEY_USAGE, role_ext("operator")})), role_ext_t::found), "operator");
    EXPECT_EQ(role_of(tlv(0x30, cat({role_ext("viewer"), KEY_USAGE})), role_ext_t::found), "viewer");
    // Long-form lengths, as a certificate with many extensions has.
    bytes many = KEY_USAGE;
    // KEY_USAGE is 16 bytes long, so 21 copies make 336 bytes and the outer sequence needs the
    // two-byte length. The role comes after all of them.
    for (int i = 0; i < 20; ++i)
        many = cat({many, KEY_USAGE});
    EXPECT_EQ(role_of(tlv(0x30, cat({many, role_ext("operator")})), role_ext_t::found), "operator");
}

TEST(TlsRoleExtension, AbsentOrMalformed)
{
    role_of(tlv(0x30, KEY_USAGE), role_ext_t::absent);
    role_of(tlv(0x30, {}), role_ext_t::absent);
    struct bad {
        const char* what;
        bytes ext;
    };
    const bytes good = tlv(0x30, role_ext("operator"));
    // The case with an overlong length swaps good's first two bytes for 0x30 0x82 0x00 and size
    // minus 2. It relies on good having a one-byte length, so good's content must stay under 128
    // bytes.
    const std::vector<bad> cases = {
        {"empty", {}},
        {"not a sequence", tlv(0x31, role_ext("operator"))},
        {"bytes after the sequence", cat({good, {0x00}})},
        {"cut short", bytes(good.begin(), good.end() - 1)},
        {"length past the end", {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"role as PrintableString", tlv(0x30, role_ext("operator", 0x13))},
        {"empty role", tlv(0x30, role_ext(""))},
        {"role too long", tlv(0x30, role_ext(std::string(TLS_ROLE_NAME_MAX + 1, 'a')))},
        {"two roles", tlv(0x30, cat({role_ext("viewer"), role_ext("operator")}))},
        {"extension without value", tlv(0x30, tlv(0x30, tlv(0x06, ROLE_OID)))},
        {"role's length in long form",
         tlv(0x30, tlv(0x30, cat({tlv(0x06, ROLE_OID), tlv(0x04, {0x0C, 0x83, 0x00, 0x00, 0x02, 'o', 'p'})})))},
        {"sequence's length in more bytes than it needs",
         cat({{0x30, 0x82, 0x00}, {static_cast<std::uint8_t>(good.size() - 2)}, bytes(good.begin() + 2, good.end())})},
        {"bytes after the role",
         tlv(0x30, tlv(0x30, cat({tlv(0x06, ROLE_OID), tlv(0x04, cat({tlv(0x0C, {'a'}), {0x00}}))})))},
    };
    for (const bad& c : cases) {
        // role_of does the checking, so a failure would point at its line for every case; the
        // trace adds which case it was.
        SCOPED_TRACE(c.what);
        role_of(c.ext, role_ext_t::malformed);
    }
}

// The members initialise in the order declared, so rules is allocated before the initialiser of ok
// parses into it.
struct parsed {
    std::unique_ptr<tls_rules_t> rules = std::make_unique<tls_rules_t>();
    bool ok;
    tls_rules_error_t err;
    explicit parsed(std::string_view text) : ok(tls_rules_parse(text, *rules, err)) { }
};

TEST(TlsRulesFile, BadLinesAreNamed)
{
    struct bad {
        const char* text;
        unsigned line;
    };
    const std::vector<bad> cases = {
        {"viewer read *\n", 1},
        {"# comment\n\nviewer read * * extra\n", 3},
        {"viewer rw * *\n", 1},
        {"viewer read 6 *\n", 1}, // a write code under read
        {"viewer write 3 *\n", 1},
        {"viewer read 17 *\n", 1},
        {"viewer read 42 *\n", 1},
        {"viewer write 43 *\n", 1}, // device identification only reads
        {"viewer read 64 *\n", 1},
        {"viewer read 3, *\n", 1}, // an empty item
        {"viewer read 3 40001-\n", 1},
        {"viewer read 3 0\n", 1},
        {"viewer read 3 20001\n", 1}, // no table 2
        {"viewer read 3 50001\n", 1},
        {"viewer read 3 40010-40001\n", 1}, // downwards
        {"viewer read 3 39999-40001\n", 1}, // across tables
        {"viewer read 3 400001\n", 1},
        {"vie/wer read 3 *\n", 1},
        {"ok read 3 *\nviewer read 3 4x\n", 2},
    };
    for (const bad& c : cases) {
        SCOPED_TRACE(c.text);
        parsed p(c.text);
        EXPECT_FALSE(p.ok);
        EXPECT_EQ(p.err.line, c.line);
        EXPECT_NE(p.err.reason, nullptr);
        EXPECT_EQ(p.rules->rule_count, 0u);
    }
    std::string big(TLS_RULES_FILE_MAX + 1, '#');
    parsed p(big);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.err.line, 0u);
    EXPECT_FALSE(parsed(std::string(TLS_RULES_LINE_MAX + 1, ' ') + "\n").ok);
    std::string many;
    // The <= makes one line more than the maximum. Each line is valid by itself, so the error has
    // to fall on the first one beyond the limit.
    for (std::size_t i = 0; i <= TLS_RULES_MAX; ++i)
        many += "viewer read 3 *\n";
    EXPECT_EQ(parsed(many).err.line, TLS_RULES_MAX + 1);
}

// {role, request from the unit byte on, permitted}
struct ask {
    const char* role;
    std::vector<std::uint8_t> command;
    bool permitted;
};

TEST(TlsRules, EachRoleGetsWhatItsRulesSay)
{
    // The text also mixes in a CRLF ending, a comment after a rule and a blank line, which the
    // parser has to accept.
    parsed p("# test rules\n"
             "operator read * *\r\n"
             "operator write * *   # all of it\n"
             "viewer read 3,4 40001-40100,30001-30010\n"
             "viewer read 1 1-16\n"
             "clock write 16 40020-40027\n"
             "asset read 43 40001\n"
             "\n");
    ASSERT_TRUE(p.ok) << p.err.line << ": " << p.err.reason;
    // operator and viewer have two lines each but count once; clock and asset make four.
    EXPECT_EQ(p.rules->role_count, 4u);
    // Commands start with the unit byte and the function code. Addresses in them count from 0
    // while references count from 1: start 0x13 is 19, so reference 40020, and 8 registers end at
    // 40027 while 9 reach 40028. A range must lie wholly inside what the rule names.
    const std::vector<ask> cases = {
        {"operator", {1, 3, 0x00, 0x00, 0x00, 0x7D}, true},
        {"operator", {1, 16, 0x27, 0x0F, 0x00, 0x01, 0x02, 0x00, 0x01}, true},
        {"operator", {1, 5, 0xFF, 0xFF, 0xFF, 0x00}, true},
        {"operator", {1, 8, 0x00, 0x00, 0x00, 0x00}, false}, // a code no rule can name
        // Device identification is a read that names no reference: "read *"
        // has it, a rule must name 43 to give it, and its references do not
        // matter.
        {"operator", {1, 0x2B, 0x0E, 0x01, 0x00}, true},
        {"viewer", {1, 0x2B, 0x0E, 0x01, 0x00}, false},
        {"asset", {1, 0x2B, 0x0E, 0x04, 0x02}, true},
        {"asset", {1, 0x2B, 0x0E, 0x01, 0x00, 0x00, 0x00}, true}, // its length is the answer's to judge
        {"asset", {1, 3, 0x00, 0x00, 0x00, 0x01}, false},
        {"operator", {1, 0x2C, 0x0E, 0x01, 0x00}, false},
        {"viewer", {1, 3, 0x00, 0x00, 0x00, 0x64}, true},  // 40001-40100
        {"viewer", {1, 3, 0x00, 0x00, 0x00, 0x65}, false}, // one past
        {"viewer", {1, 3, 0x00, 0x63, 0x00, 0x01}, true},  // 40100
        {"viewer", {1, 3, 0x00, 0x64, 0x00, 0x01}, false}, // 40101
        {"viewer", {1, 3, 0x00, 0x00, 0x00, 0x00}, true},  // quantity 0: its start counts
        {"viewer", {1, 4, 0x00, 0x09, 0x00, 0x01}, true},  // 30010
        {"viewer", {1, 4, 0x00, 0x0A, 0x00, 0x01}, false},
        {"viewer", {1, 1, 0x00, 0x00, 0x00, 0x10}, true},  // coils 1-16
        {"viewer", {1, 2, 0x00, 0x00, 0x00, 0x01}, false}, // no discrete inputs
        {"viewer", {1, 6, 0x00, 0x00, 0x00, 0x01}, false}, // no writes
        {"viewer", {1, 3, 0xFF, 0xFF, 0x00, 0x02}, false}, // past 65535
        {"viewer", {1, 3}, true},                          // too short: the processor drops it
        {"viewer", {1, 6}, false},
        {"clock", {1, 16, 0x00, 0x13, 0x00, 0x08, 0x10}, true}, // 40020-40027
        {"clock", {1, 16, 0x00, 0x13, 0x00, 0x09, 0x12}, false},
        {"clock", {1, 6, 0x00, 0x13, 0x00, 0x01}, false},
        {"clock", {1, 3, 0x00, 0x13, 0x00, 0x01}, false},
        {"nobody", {1, 3, 0x00, 0x00, 0x00, 0x01}, false},
    };
    for (const ask& c : cases) {
        // Reads the function code, so each row needs at least two bytes, even the ones that test
        // short requests.
        SCOPED_TRACE(std::string(c.role) + " fc " + std::to_string(c.command[1]));
        EXPECT_EQ(tls_permits(*p.rules, tls_role_index(*p.rules, c.role), c.command), c.permitted);
    }
    // Index -1 is refused even for a read that both operator and viewer may make.
    EXPECT_FALSE(tls_permits(*p.rules, -1, std::vector<std::uint8_t>{1, 3, 0, 0, 0, 1}));
}

} // namespace
