// The fleet poller's logic: its requests, how it judges a reply, the write
// ledger that tells a lost write from an unanswered one, the connection
// count the half-open figure comes from, and the summary's figures.
#include <gtest/gtest.h>

#include <vector>

#include "bench/fleet/fleet.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;

const poll_request& step_of(const poll_plan& p, poll_step s)
{
    for (std::size_t i = 0; i < p.count; ++i)
        if (p.steps[i].step == s)
            return p.steps[i];
    ADD_FAILURE() << "no such step";
    return p.steps[0];
}

TEST(FleetPoller, RequestsAddressThePublishedRegisters)
{
    const poll_plan read = fleet_plan(false, 0);
    ASSERT_EQ(read.count, 4u);
    const poll_plan write = fleet_plan(true, 0x1234);
    ASSERT_EQ(write.count, 6u);
    struct row {
        poll_step step;
        bytes frame;
    } rows[] = {
        {poll_step::inputs, {0, 7, 0, 0, 0, 6, 1, 2, 0, 0, 0, 4}},        // 10001-10004
        {poll_step::radio, {0, 7, 0, 0, 0, 6, 1, 3, 0, 8, 0, 1}},         // 40009
        {poll_step::clock, {0, 7, 0, 0, 0, 6, 1, 3, 0, 10, 0, 7}},        // 40011-40017
        {poll_step::temperature, {0, 7, 0, 0, 0, 6, 1, 3, 0, 30, 0, 2}},  // 40031-40032
        {poll_step::write, {0, 7, 0, 0, 0, 6, 1, 6, 0, 100, 0x12, 0x34}}, // 40101
        {poll_step::readback, {0, 7, 0, 0, 0, 6, 1, 3, 0, 100, 0, 1}},
    };
    for (const row& r : rows) {
        std::array<std::uint8_t, FLEET_REQUEST_SIZE> out{};
        fleet_request(out, 7, step_of(write, r.step));
        EXPECT_EQ(bytes(out.begin(), out.end()), r.frame) << static_cast<int>(r.step);
    }
    // The write comes before its read-back.
    EXPECT_EQ(write.steps[4].step, poll_step::write);
    EXPECT_EQ(write.steps[5].step, poll_step::readback);
}

TEST(FleetPoller, RepliesAreJudgedWholeAndAgainstTheirRequest)
{
    const poll_plan p = fleet_plan(true, 0x1234);
    const poll_request& clock = step_of(p, poll_step::clock);
    const poll_request& inputs = step_of(p, poll_step::inputs);
    const poll_request& write = step_of(p, poll_step::write);
    const poll_request& back = step_of(p, poll_step::readback);
    const bytes clock_ok = {0, 9, 0, 0, 0, 17, 1, 3, 14, 0, 26, 0, 12, 0, 25, 0, 5, 0, 23, 0, 59, 0, 60};
    struct row {
        const char* what;
        const poll_request& rq;
        bytes rx;
        reply_verdict verdict;
    } rows[] = {
        {"a clock read", clock, clock_ok, reply_verdict::ok},
        {"header in part", clock, bytes(clock_ok.begin(), clock_ok.begin() + 5), reply_verdict::incomplete},
        {"body in part", clock, bytes(clock_ok.begin(), clock_ok.end() - 1), reply_verdict::incomplete},
        // A length no reply of the poll has is wrong at once, not a wait
        // for bytes that never come.
        {"length beyond any reply", clock, {0, 9, 0, 0, 0x01, 0x00, 1}, reply_verdict::wrong},
        {"length too short", clock, {0, 9, 0, 0, 0, 1, 1}, reply_verdict::wrong},
        {"another transaction", clock,
         [&] {
             bytes b = clock_ok;
             b[1] = 8;
             return b;
         }(),
         reply_verdict::wrong},
        {"another protocol", clock,
         [&] {
             bytes b = clock_ok;
             b[3] = 1;
             return b;
         }(),
         reply_verdict::wrong},
        {"another unit", clock,
         [&] {
             bytes b = clock_ok;
             b[6] = 2;
             return b;
         }(),
         reply_verdict::wrong},
        {"month 13", clock,
         [&] {
             bytes b = clock_ok;
             b[12] = 13;
             return b;
         }(),
         reply_verdict::wrong},
        {"byte count not the quantity", clock,
         [&] {
             bytes b = clock_ok;
             b[8] = 12;
             return b;
         }(),
         reply_verdict::wrong},
        {"exception", clock, {0, 9, 0, 0, 0, 3, 1, 0x83, 2}, reply_verdict::wrong},
        {"inputs", inputs, {0, 9, 0, 0, 0, 4, 1, 2, 1, 0x0B}, reply_verdict::ok},
        {"an input bit past the fourth", inputs, {0, 9, 0, 0, 0, 4, 1, 2, 1, 0x1B}, reply_verdict::wrong},
        {"write echoed", write, {0, 9, 0, 0, 0, 6, 1, 6, 0, 100, 0x12, 0x34}, reply_verdict::ok},
        {"write echoed with another value", write, {0, 9, 0, 0, 0, 6, 1, 6, 0, 100, 0x12, 0x35}, reply_verdict::wrong},
        {"read-back", back, {0, 9, 0, 0, 0, 5, 1, 3, 2, 0xAB, 0xCD}, reply_verdict::ok},
    };
    for (const row& r : rows) {
        reply_t got = fleet_reply(r.rx, 9, r.rq);
        EXPECT_EQ(got.verdict, r.verdict) << r.what << ": " << got.why;
        if (r.verdict == reply_verdict::ok) {
            EXPECT_EQ(got.length, r.rx.size()) << r.what;
        }
    }
    EXPECT_EQ(fleet_reply(rows[15].rx, 9, back).value, 0xABCD);
}

TEST(FleetPoller, LedgerCountsOnlyAcknowledgedWritesLost)
{
    write_ledger l;
    l.acknowledged(5);
    EXPECT_TRUE(l.read_back(5));
    // A write that went unanswered may have been done, or not.
    l.unanswered(6);
    EXPECT_TRUE(l.read_back(6));
    l.unanswered(7);
    EXPECT_TRUE(l.read_back(6));
    // An acknowledged value gone: lost once, and not again on the next read.
    l.acknowledged(8);
    EXPECT_FALSE(l.read_back(6));
    EXPECT_TRUE(l.read_back(6));
    // An acknowledgement settles what the unanswered ones left open.
    l.unanswered(9);
    l.acknowledged(10);
    EXPECT_FALSE(l.read_back(9));
    EXPECT_EQ(l.acknowledged_count(), 3u);
}

TEST(FleetPoller, EstablishedCountIsReadFromTheNamespacesTcpCounters)
{
    // The names line, then the values line; CurrEstab found by its name.
    const char* snmp = "Ip: Forwarding DefaultTTL\nIp: 1 64\n"
                       "Tcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens PassiveOpens AttemptFails EstabResets "
                       "CurrEstab InSegs\n"
                       "Tcp: 1 200 120000 -1 0 7 0 2 3 912\n"
                       "Udp: InDatagrams\nUdp: 0\n";
    EXPECT_EQ(current_established(snmp), 3u);
    // A kernel that orders its counters otherwise is read the same.
    EXPECT_EQ(current_established("Tcp: CurrEstab RtoMin\nTcp: 12 200\n"), 12u);
    for (const char* bad : {"", "Tcp: RtoMin CurrEstab\n", "Tcp: RtoMin CurrEstab\nTcp: 200\n",
                            "Tcp: RtoMin InSegs\nTcp: 200 4\n", "Tcp: CurrEstab\nTcp: x3\n"})
        EXPECT_FALSE(current_established(bad).has_value()) << bad;
}

TEST(FleetPoller, SummaryFigures)
{
    // Recovery: the longest wait after the heal over the cut boards only;
    // answers before the heal do not count; a board silent since: none.
    const std::vector<std::vector<double>> answers = {{1, 2, 31.5, 32}, {1, 2, 3}, {2, 30.2, 33}};
    EXPECT_DOUBLE_EQ(*recovery_s(answers, {1, 3}, 30.0), 1.5);
    EXPECT_FALSE(recovery_s(answers, {1, 2}, 30.0).has_value());
    EXPECT_FALSE(recovery_s(answers, {4}, 30.0).has_value());

    std::vector<double> v;
    for (int i = 100; i >= 1; --i)
        v.push_back(i);
    EXPECT_EQ(percentile(v, 50), 50);
    EXPECT_EQ(percentile(v, 99), 99);
    EXPECT_EQ(percentile(v, 100), 100);
    EXPECT_EQ(percentile({7}, 99), 7);
    EXPECT_EQ(percentile({}, 50), 0);

    auto cut = parse_event("1766700000.25 cut 1,5,9");
    ASSERT_TRUE(cut);
    EXPECT_DOUBLE_EQ(cut->t, 1766700000.25);
    EXPECT_EQ(cut->name, "cut");
    EXPECT_EQ(cut->boards, (std::vector<unsigned>{1, 5, 9}));
    EXPECT_TRUE(parse_event("1766700000 kill 3"));
    for (const char* bad : {"", "cut 1,5", "1766700000.25x cut 1", "1766700000 cut 1,,5", "1766700000 cut 0"})
        EXPECT_FALSE(parse_event(bad)) << bad;
}

} // namespace
