// The walk over signature subpacket areas: length forms, lookups, the
// critical-bit test and the listing of each known type.
#include "packet_testutil.h"

#include "util/util.h"

#include <cstring>

using namespace pkttest;

namespace
{

// One subpacket with its length in the given form (1, 2 or 5 octets).
bytes sp(int type, const bytes &value, bool critical = false, int lenform = 0)
{
    // The length field counts the type octet as well as the value, hence the extra 1: an 8-octet
    // issuer is sent with length 9.
    size_t n = value.size() + 1;
    // Form 0 picks the shortest encoding that fits. The two-octet form ends at 16319, where its
    // first octet is 254; one more would give 255, the marker of the five-octet form. An explicit
    // form is used unchecked, so a caller forcing 1 or 2 must pass a size that form can hold.
    if (!lenform) lenform = n < 192 ? 1 : n < 16320 ? 2 : 5;
    bytes out;
    if (lenform == 1) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (lenform == 2) {
        // The two-octet form stores the length less 192, with 192 added back to the high octet.
        // For fill(300), n is 301, 301 - 192 = 109, and the octets are 0xC0 0x6D.
        out.push_back(static_cast<uint8_t>(((n - 192) >> 8) + 192));
        out.push_back(static_cast<uint8_t>((n - 192) & 0xff));
    } else {
        out.push_back(255);
        bytes l = be32(static_cast<uint32_t>(n));
        out.insert(out.end(), l.begin(), l.end());
    }
    // The critical flag is the top bit of the type octet, so types must stay below 128. A critical
    // issuer (16) is written as 0x90.
    out.push_back(static_cast<uint8_t>(type | (critical ? 0x80 : 0)));
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// An area as the parser stores it: a 2-octet length, then the subpackets.
bytes area(std::initializer_list<bytes> subpackets)
{
    bytes body = cat(subpackets);
    // The leading length does not count its own two octets, and an empty list gives the two octets
    // 00 00. The bodies must stay within 65535 octets to fit.
    return cat({be16(static_cast<unsigned>(body.size())), body});
}

const bytes issuer_value = {1, 2, 3, 4, 5, 6, 7, 8};

TEST(SigSubpkt, FindsAValueBehindEveryLengthForm)
{
    // The first three cases put another subpacket in front, so the walk has to skip it by its
    // decoded length; the last decodes the five-octet form on the match itself.
    struct {
        const char *what;
        bytes a;
    } cases[] = {
        {"one-octet length", area({sp(2, be32(7)), sp(16, issuer_value)})},
        // A 300-octet notation has a 2-octet length; the issuer after it
        // must still be found.
        {"after a 2-octet length", area({sp(20, fill(300)), sp(16, issuer_value)})},
        {"after a 5-octet length", area({sp(20, fill(10), false, 5), sp(16, issuer_value)})},
        {"itself with a 5-octet length", area({sp(16, issuer_value, false, 5)})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        size_t n = 0;
        const uint8_t *p = parse_sig_subpkt(c.a.data(), SUBPKT_ISSUER, &n);
        ASSERT_NE(p, nullptr);
        // The length handed back is that of the value alone: the field in the area says 9, the
        // type octet included.
        EXPECT_EQ(n, 8u);
        EXPECT_EQ(std::memcmp(p, issuer_value.data(), 8), 0);
    }
}

TEST(SigSubpkt, AbsentOrEmptyAreas)
{
    // An area of length zero is a different input from a null pointer, and both must give the same
    // answers. The output length may be null too.
    bytes empty = area({});
    EXPECT_EQ(parse_sig_subpkt(nullptr, SUBPKT_ISSUER, nullptr), nullptr);
    EXPECT_EQ(parse_sig_subpkt(empty.data(), SUBPKT_ISSUER, nullptr), nullptr);
    // For the critical test the return value is a verdict: non-null means nothing objectionable
    // was found, which holds when there is nothing to look at. It is compared with null here and
    // not read through.
    EXPECT_NE(parse_sig_subpkt(nullptr, SUBPKT_TEST_CRITICAL, nullptr), nullptr);
    EXPECT_NE(parse_sig_subpkt(empty.data(), SUBPKT_TEST_CRITICAL, nullptr), nullptr);
    bytes other = area({sp(2, be32(1))});
    EXPECT_EQ(parse_sig_subpkt(other.data(), SUBPKT_ISSUER, nullptr), nullptr);
}

TEST(SigSubpkt, CriticalBitTest)
{
    // A critical subpacket passes if its type is accepted and its value is well formed. Type 5
    // shows the role of the bit: the same value passes without it and fails with it. Type 2 is
    // accepted with four octets but refused with two, and type 101 needs both its magic and enough
    // data behind it.
    struct {
        bytes a;
        bool passes;
        int reported; // type named in the note, or 0
    } cases[] = {
        {area({sp(2, be32(1), true)}), true, 0},
        {area({sp(3, be32(1), true), sp(4, {1}, true), sp(9, be32(1), true)}), true, 0},
        {area({sp(11, {3, 2}, true), sp(21, {2}, true), sp(22, {}, true)}), true, 0},
        {area({sp(16, issuer_value, true)}), true, 0},
        {area({sp(101, cat({{'S', 'R', 'L'}, fill(21)}), true)}), true, 0},
        {area({sp(5, {1, 120}, false), sp(20, fill(8), false)}), true, 0},
        {area({sp(5, {1, 120}, true)}), false, 5},
        {area({sp(2, be32(1)), sp(27, {3}, true)}), false, 27},
        {area({sp(25, {1}, true)}), false, 25},
        {area({sp(33, fill(21), true)}), false, 33},
        {area({sp(2, {0, 1}, true)}), false, 2},                               // too short
        {area({sp(16, {1, 2, 3}, true)}), false, 16},                          // too short
        {area({sp(101, cat({{'X', 'Y', 'Z'}, fill(21)}), true)}), false, 101}, // no magic
        {area({sp(101, cat({{'S', 'R', 'L'}, fill(10)}), true)}), false, 101}, // too short
    };
    for (const auto &c : cases) {
        start_capture();
        const uint8_t *p = parse_sig_subpkt(c.a.data(), SUBPKT_TEST_CRITICAL, nullptr);
        captured out = end_capture();
        EXPECT_EQ(p != nullptr, c.passes) << testing::PrintToString(c.a);
        if (c.reported) {
            std::string note =
                "subpacket of type " + std::to_string(c.reported) + " has critical bit set\n";
            EXPECT_NE(out.err.find(note), std::string::npos) << out.err;
        } else {
            // A passing area must also be silent, so the error output is compared whole, while the
            // note above is only searched for within it.
            EXPECT_EQ(out.err, "");
        }
    }
}

TEST(SigSubpkt, MalformedAreas)
{
    bytes past = area({sp(2, be32(1))});
    // Index 2 is the subpacket's own length octet, just behind the two octets of the area length.
    // It was 5 (type plus four octets), and only those 5 follow, so 9 runs past the end.
    past[2] = 9; // the subpacket claims more than the area holds
    // Four more ways to run short: a length of 5 with just the type behind it, a two-octet length
    // without its second octet, a five-octet length with two of its four value octets, and a
    // length of 0, which does not even cover the type octet.
    bytes cut2 = cat({be16(2), bytes{0x05, 0x02}});
    bytes cut_two_octet = cat({be16(1), bytes{0xC0}});
    bytes cut_five = cat({be16(3), bytes{0xFF, 0, 0}});
    bytes zero = cat({be16(3), bytes{0x00, 0x02, 0x10}});
    for (const bytes *a : {&past, &cut2, &cut_two_octet, &cut_five, &zero}) {
        // Lookup, critical test and listing must each notice the damage. For the critical test,
        // null here means failure, so a broken area does not pass.
        for (int req : {int(SUBPKT_ISSUER), int(SUBPKT_TEST_CRITICAL), int(SUBPKT_LIST_HASHED)}) {
            // Called to clear the counter, so that the 1 expected below is the error of this one
            // call and not a sum over the loop.
            log_get_errorcount(1);
            start_capture();
            EXPECT_EQ(parse_sig_subpkt(a->data(), req, nullptr), nullptr);
            captured out = end_capture();
            EXPECT_EQ(log_get_errorcount(1), 1u);
            EXPECT_NE(out.err.find("buffer shorter than subpacket\n"), std::string::npos);
        }
    }
}

TEST(SigSubpkt, FoundButTooShort)
{
    // The framing is correct here: length 3 covers the type and two octets. The walk finds the
    // type and then rejects the value, as a creation time takes four octets. Null alone would look
    // like an absent subpacket; the error count and the message tell them apart.
    bytes a = area({sp(2, {1, 2})});
    log_get_errorcount(1);
    start_capture();
    EXPECT_EQ(parse_sig_subpkt(a.data(), SUBPKT_SIG_CREATED, nullptr), nullptr);
    captured out = end_capture();
    EXPECT_EQ(log_get_errorcount(1), 1u);
    EXPECT_NE(out.err.find("subpacket of type 2 too short\n"), std::string::npos);
}

TEST(SigSubpkt, AdditionalUserIdNeedsItsMagic)
{
    bytes value = cat({{'S', 'R', 'L'}, fill(21, 40)});
    bytes good = area({sp(101, value)});
    size_t n = 0;
    const uint8_t *p = parse_sig_subpkt(good.data(), SUBPKT_ADD_UID_SIG, &n);
    ASSERT_NE(p, nullptr);
    // The value after the magic, and its length.
    EXPECT_EQ(n, 21u);
    EXPECT_EQ(std::memcmp(p, value.data() + 3, 21), 0);
    // Same 24 octets of value as the good one, with just the last magic letter changed, so the
    // refusal comes from the magic and not from the length.
    bytes bad = area({sp(101, cat({{'S', 'R', 'X'}, fill(21)}))});
    EXPECT_EQ(parse_sig_subpkt(bad.data(), SUBPKT_ADD_UID_SIG, nullptr), nullptr);
}

TEST(SigSubpkt, BothAreasHashedFirst)
{
    // The issuer is in both areas with different values, so the first octet tells which one was
    // returned: 9 from the hashed area, 1 from the unhashed one.
    bytes hashed = area({sp(16, {9, 9, 9, 9, 9, 9, 9, 9})});
    bytes unhashed = area({sp(16, issuer_value), sp(3, be32(5))});
    Signature sig{};
    // The signature borrows the vectors' storage, so both vectors have to outlive its use, and it
    // must not be released as if it owned them.
    sig.hashed_data = hashed.data();
    sig.unhashed_data = unhashed.data();
    const uint8_t *p = parse_sig_subpkt_both(&sig, SUBPKT_ISSUER, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], 9);
    // The expiry is in the unhashed area alone, which proves the fallback; the key expiry asked
    // for last is in neither.
    p = parse_sig_subpkt_both(&sig, SUBPKT_SIG_EXPIRE, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(buffer_to_u32(p), 5u);
    EXPECT_EQ(parse_sig_subpkt_both(&sig, SUBPKT_KEY_EXPIRE, nullptr), nullptr);
}

TEST(SigSubpktDeathTest, RequestForATypeWithoutCheckIsAnInternalError)
{
    // The area is well formed and does contain type 25, so it is the request itself that ends the
    // process. The macro runs the call in a child process, which lets the other tests go on.
    bytes a = area({sp(25, {1})});
    EXPECT_DEATH(parse_sig_subpkt(a.data(), 25, nullptr), "");
}

TEST(SigSubpkt, Listing)
{
    // Lines come out in area order, and repeated types are listed each time. The last three
    // entries are the odd ones: an unknown type, a creation time too short to print, which must
    // not stop the walk, and a 300-octet issuer, of which the first eight octets are shown as the
    // key ID.
    bytes a = area({sp(2, be32(0)),   sp(3, be32(90000)),
                    sp(4, {0}, true), sp(4, {1}),
                    sp(5, {1, 60}),   sp(6, {'x', 0}),
                    sp(7, {1}),       sp(9, be32(86400 * 3)),
                    sp(10, fill(22)), sp(11, {3, 4, 2}),
                    sp(12, fill(22)), sp(16, issuer_value),
                    sp(20, fill(8)),  sp(21, {2, 3}),
                    sp(22, {}),       sp(23, {0x80}),
                    sp(24, {'u'}),    sp(25, {1}),
                    sp(26, {'p'}),    sp(27, {3}),
                    sp(28, {'s'}),    sp(101, cat({{'S', 'R', 'L'}, fill(21)})),
                    sp(99, {1, 2}),   sp(2, {1, 2}),
                    sp(16, fill(300))});
    // Dates and durations in the forms of the time helpers.
    std::string created = strtimestamp(0), sig_expires = strtimevalue(90000);
    std::string key_expires = strtimevalue(86400 * 3);
    std::string expected = "\thashed subpkt 2 len 4 (sig created " + created + ")\n" +
                           "\thashed subpkt 3 len 4 (sig expires after " + sig_expires + ")\n" +
                           "\tcritical hashed subpkt 4 len 1 (not exportable)\n"
                           "\thashed subpkt 4 len 1 (exportable)\n"
                           "\thashed subpkt 5 len 2 (trust signature)\n"
                           "\thashed subpkt 6 len 2 (regular expression)\n"
                           "\thashed subpkt 7 len 1 (revocable)\n" +
                           "\thashed subpkt 9 len 4 (key expires after " + key_expires + ")\n" +
                           "\thashed subpkt 10 len 22 (additional recipient request)\n"
                           "\thashed subpkt 11 len 3 (pref-sym-algos: 3 4 2)\n"
                           "\thashed subpkt 12 len 22 (revocation key)\n"
                           "\thashed subpkt 16 len 8 (issuer key ID 0102030405060708)\n"
                           "\thashed subpkt 20 len 8 (notation data)\n"
                           "\thashed subpkt 21 len 2 (pref-hash-algos: 2 3)\n"
                           "\thashed subpkt 22 len 0 (pref-zip-algos:)\n"
                           "\thashed subpkt 23 len 1 (key server preferences)\n"
                           "\thashed subpkt 24 len 1 (preferred key server)\n"
                           "\thashed subpkt 25 len 1 (primary user id)\n"
                           "\thashed subpkt 26 len 1 (policy URL)\n"
                           "\thashed subpkt 27 len 1 (key flags)\n"
                           "\thashed subpkt 28 len 1 (signer's user id)\n"
                           "\thashed subpkt 101 len 24 (signs additional user id)\n"
                           "\thashed subpkt 99 len 2 (?)\n"
                           "\thashed subpkt 2 len 2 (too short: buffer is only 2)\n"
                           "\thashed subpkt 16 len 300 (issuer key ID 00070E151C232A31)\n";
    start_capture();
    // Listing returns null on success too, as it does for a malformed area, so the result is
    // judged by the output.
    EXPECT_EQ(parse_sig_subpkt(a.data(), SUBPKT_LIST_HASHED, nullptr), nullptr);
    captured out = end_capture();
    EXPECT_EQ(out.out, expected);

    // For the unhashed area the word "hashed" is dropped from the line, while the critical prefix
    // stays.
    bytes u = area({sp(16, issuer_value, true)});
    start_capture();
    parse_sig_subpkt(u.data(), SUBPKT_LIST_UNHASHED, nullptr);
    out = end_capture();
    EXPECT_EQ(out.out, "\tcritical subpkt 16 len 8 (issuer key ID 0102030405060708)\n");
}

} // namespace
