// The digest handle and the digest registry: buffering, enabling, reading,
// copying, restarting, the debug files, the registry's lookups and its
// messages.
#include "digest_vectors.h"

#include "cipher/dynload.h"
#include "cipher/md.h"
#include "cipher/md5.h"
#include "util/errors.h"
#include "util/settings.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

using namespace digest_test;

namespace
{

// Published digests of "abc" (RFC 1321, FIPS 180-1, RIPEMD-160 paper).
const char *const ABC[4] = {nullptr, "900150983cd24fb0d6963f7d28e17f72",
                            "a9993e364706816aba3e25717850c26c9cd0d89d",
                            "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"};

const unsigned char *U(const char *s)
{
    return reinterpret_cast<const unsigned char *>(s);
}

// Algorithm numbers from the head of the handle's list to its tail, that is, the most recently
// enabled first.
std::vector<int> list_algos(md_handle md)
{
    std::vector<int> v;
    for (digest_entry *r = md->list; r; r = r->next)
        v.push_back(r->algo);
    return v;
}

// Runs f and returns what it wrote to stderr. The text is taken only after a flush, so nothing
// stays behind in the stdio buffer.
template <typename F> std::string stderr_of(F f)
{
    testing::internal::CaptureStderr();
    f();
    std::fflush(stderr);
    return testing::internal::GetCapturedStderr();
}

TEST(DigestRegistry, NamesAndNumbers)
{
    log_set_name("srlm");
    // Case is ignored but the rest must match exactly: a hyphen, a trailing blank, a mere prefix
    // such as "MD" and the empty name all give 0, the number that stands for no algorithm.
    struct {
        const char *name;
        int id;
    } cases[] = {
        {"MD5", 1},       {"md5", 1},    {"Md5", 1},       {"SHA1", 2},
        {"sha1", 2},      {"ShA1", 2},   {"RIPEMD160", 3}, {"ripemd160", 3},
        {"RipeMD160", 3}, {"SHA-1", 0},  {"RMD160", 0},    {"TIGER", 0},
        {"", 0},          {"SHA256", 0}, {"md5 ", 0},      {"MD", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(digest_name_to_id(c.name), c.id) << c.name;

    EXPECT_STREQ(digest_id_to_name(1), "MD5");
    EXPECT_STREQ(digest_id_to_name(2), "SHA1");
    EXPECT_STREQ(digest_id_to_name(3), "RIPEMD160");
    for (int id : {0, 4, 6, 110, -1}) {
        EXPECT_EQ(digest_id_to_name(id), nullptr) << id;
        EXPECT_EQ(digest_check_id(id), VEKERR_UNKNOWN_DIGEST_ALGO) << id;
    }
    for (int id : {1, 2, 3})
        EXPECT_EQ(digest_check_id(id), 0);
}

TEST(DigestRegistry, BuiltinsInRegistrationOrder)
{
    // The built-ins are pushed in the order MD5, RIPEMD160, SHA1: the last
    // one heads the list. A handle enabling the registry's order shows it.
    EXPECT_EQ(digest_check_id(1), 0);
    md_handle md = md_new(0, 0);
    for (int id : {1, 3, 2})
        md_enable(md, id);
    // Each md_enable puts its entry at the head, so enabling 1, 3, 2 in turn lists 2, 3, 1.
    EXPECT_EQ(list_algos(md), (std::vector<int>{2, 3, 1}));
    md_release(md);
}

TEST(DigestRegistry, LengthsAndDerPrefixes)
{
    // DigestInfo prefixes of RFC 2440, section 5.2.2.
    struct {
        int algo;
        std::vector<unsigned char> der;
        int digest_len;
    } cases[] = {
        {1,
         {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05,
          0x00, 0x04, 0x10},
         16},
        {2,
         {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14},
         20},
        {3,
         {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x24, 0x03, 0x02, 0x01, 0x05, 0x00, 0x04, 0x14},
         20},
    };
    for (const auto &c : cases) {
        // The lengths start at -1, which no algorithm has, so a value that is not filled in shows
        // up as a failure.
        int der_len = -1, digest_len = -1;
        const unsigned char *p = md_get_asn(c.algo, &der_len, &digest_len);
        // This has to be an ASSERT: the next line reads der_len bytes from p, and a wrong length
        // would read outside the prefix.
        ASSERT_EQ(der_len, static_cast<int>(c.der.size())) << c.algo;
        EXPECT_EQ(std::vector<unsigned char>(p, p + der_len), c.der) << c.algo;
        EXPECT_EQ(digest_len, c.digest_len);
        // Both length pointers are optional, and a repeated call returns the same address, not a
        // new copy.
        EXPECT_EQ(md_get_asn(c.algo, nullptr, nullptr), p);
        EXPECT_EQ(md_get_length(c.algo), c.digest_len);
    }
}

TEST(DigestRegistry, ContextSizes)
{
    // The MD5 context has the layout of its record; SHA-1 and RIPEMD-160
    // share one shape, with a 64-bit block count.
    EXPECT_EQ(builtin_algo(1).ctx_size, 156u);
    EXPECT_EQ(builtin_algo(2).ctx_size, 96u);
    EXPECT_EQ(builtin_algo(3).ctx_size, 96u);
}

TEST(DigestRegistry, UnknownLengthIsAnError)
{
    log_set_name("srlm");
    // Counts are compared with their value beforehand, because messages logged earlier in the same
    // process are included.
    unsigned before = log_get_errorcount(0);
    int len = -1;
    // An unknown number yields length 0 and a message that counts as an error although it is
    // worded as a warning. Asking for the prefix of an unknown number, by contrast, ends the
    // program.
    EXPECT_EQ(stderr_of([&] { len = md_get_length(99); }),
              "srlm: WARNING: no length for md algo 99\n");
    EXPECT_EQ(len, 0);
    EXPECT_EQ(log_get_errorcount(0), before + 1);
}

TEST(DigestRegistryDeathTest, UnknownAsnIsABug)
{
    log_set_name("srlm");
    EXPECT_DEATH(md_get_asn(99, nullptr, nullptr), "srlm: Ohhhh jeeee: no asn for md algo 99\n");
}

TEST(DigestRegistryDeathTest, ReadingAnAlgorithmNotRunIsABug)
{
    log_set_name("srlm");
    md_handle md = md_new(1, 0);
    md_finish(md);
    // EXPECT_DEATH runs the call in a child process, so the handle is still intact here and is
    // released below.
    EXPECT_DEATH(md_read(md, 2), "Ohhhh jeeee: \\.\\.\\. this is a bug \\(.*md_read\\)");
    unsigned char out[20];
    EXPECT_DEATH(md_digest(md, 3, out, 20), "this is a bug \\(.*md_digest\\)");
    md_release(md);
    md_handle empty = md_new(0, 0);
    // Algorithm 0 asks for whichever one is enabled. With an empty list there is none, so this is
    // fatal too.
    EXPECT_DEATH(md_read(empty, 0), "this is a bug \\(.*md_read\\)");
    md_release(empty);
}

TEST(DigestHandle, NoAlgorithm)
{
    md_handle md = md_new(0, 0);
    EXPECT_EQ(md->buf_size, 1001);
    EXPECT_EQ(md->secure, 0);
    EXPECT_EQ(md_get_algo(md), 0);
    // Five times the buffer's size is written. Without an algorithm nothing may collect in the
    // buffer, so buf_used is still 0 after it and after the md_write.
    for (int i = 0; i < 5000; i++)
        md_putbyte(md, i);
    md_write(md, U("abc"), 3);
    EXPECT_EQ(md->buf_used, 0);
    md_finish(md);
    EXPECT_EQ(md->list, nullptr);
    md_release(md);
}

TEST(DigestHandle, EnableTwiceAndUnknown)
{
    log_set_name("srlm");
    md_handle md = md_new(2, 0);
    md_enable(md, 2);
    md_enable(md, 1);
    md_enable(md, 2);
    // Enabling an algorithm again neither adds an entry nor moves the old one: 2 is listed, 1 goes
    // in front of it, and the repeated calls for 2 change nothing.
    EXPECT_EQ(list_algos(md), (std::vector<int>{1, 2}));
    unsigned before = log_get_errorcount(0);
    // An unknown algorithm is logged and counted, but the call returns and leaves the list alone,
    // so the handle can still hash "abc" below.
    EXPECT_EQ(stderr_of([&] { md_enable(md, 42); }),
              "srlm: md_enable: algorithm 42 not available\n");
    EXPECT_EQ(log_get_errorcount(0), before + 1);
    EXPECT_EQ(list_algos(md), (std::vector<int>{1, 2}));
    md_write(md, U("abc"), 3);
    md_finish(md);
    EXPECT_EQ(hex(md_read(md, 1), 16, true), ABC[1]);
    EXPECT_EQ(hex(md_read(md, 2), 20, true), ABC[2]);
    md_release(md);
}

TEST(DigestHandle, PutbyteFlushesOnlyWhenFull)
{
    for (int secure : {0, 1}) {
        md_handle md = md_new(1, secure);
        // A secure handle has a smaller buffer, so the point at which it flushes differs too.
        int size = secure ? 489 : 1001;
        EXPECT_EQ(md->buf_size, size);
        EXPECT_EQ(md->secure, secure);
        // MD5 is the only algorithm enabled, so the head of the list holds its context.
        md5_state *st = static_cast<md5_state *>(md_entry_ctx(md->list));
        for (int i = 0; i < size; i++)
            md_putbyte(md, 'a');
        EXPECT_EQ(md->buf_used, size); // full, not yet flushed
        // bytes_done counts compressed bytes and used those waiting in the MD5 context, so the sum
        // is what has left the handle's buffer. After the flush of a plain handle it is 960 + 41 =
        // 1001: fifteen whole blocks and a rest. For a secure one it is 448 + 41 = 489.
        EXPECT_EQ(st->bytes_done[0] + st->used, 0u);
        md_putbyte(md, 'a');
        EXPECT_EQ(md->buf_used, 1); // the next byte flushed first
        EXPECT_EQ(st->bytes_done[0] + st->used, static_cast<uint32_t>(size));
        md_release(md);
    }
}

TEST(DigestHandle, Md5KeepsAFullBlockBuffered)
{
    md5_state st;
    md5_init(&st);
    std::string block(64, 'x');
    md5_write(&st, U(block.c_str()), 64);
    // MD5 compresses a full block only when more data or the finish arrives, so used may be 64 and
    // not just 0 to 63. Code that reads the context must allow for that.
    EXPECT_EQ(st.used, 64u);
    EXPECT_EQ(st.bytes_done[0], 0u);
    md5_finish(&st);
    // md5 of 64 "x" (Python hashlib)
    EXPECT_EQ(hex(md5_read(&st), 16, true), "c1bb4f81d892b2d57947682aeb252456");
}

TEST(DigestHandle, ReadWithAlgorithmZero)
{
    log_set_name("srlm");
    md_handle one = md_new(3, 0);
    md_write(one, U("abc"), 3);
    md_finish(one);
    // With a single algorithm, 0 is unambiguous and must not log anything.
    std::string err = stderr_of([&] { EXPECT_EQ(hex(md_read(one, 0), 20, true), ABC[3]); });
    EXPECT_EQ(err, "");
    md_release(one);

    md_handle md = md_new(0, 0);
    for (int id : {1, 2, 3})
        md_enable(md, id);
    md_write(md, U("abc"), 3);
    md_finish(md);
    // The algorithms were enabled as 1, 2, 3, so 3 heads the list and is the one that 0 selects.
    // The call succeeds but logs a debug message.
    err = stderr_of([&] { EXPECT_EQ(hex(md_read(md, 0), 20, true), ABC[3]); });
    EXPECT_EQ(err, "srlm: DBG: more than algorithm in md_read(0)\n");
    unsigned before = log_get_errorcount(0);
    // md_get_algo also answers with the head of the list, but its message is a warning and raises
    // the error count.
    err = stderr_of([&] { EXPECT_EQ(md_get_algo(md), 3); });
    EXPECT_EQ(err, "srlm: WARNING: more than algorithm in md_get_algo()\n");
    EXPECT_EQ(log_get_errorcount(0), before + 1);
    md_release(md);
}

TEST(DigestHandle, DigestOfARunningHandle)
{
    log_set_name("srlm");
    md_handle md = md_new(2, 0);
    for (const char *c = "ab"; *c; c++)
        md_putbyte(md, *c);
    // A null buffer asks for the length only. The handle keeps running, and the 'c' written next
    // still joins "ab".
    EXPECT_EQ(md_digest(md, 2, nullptr, 0), 20);
    md_putbyte(md, 'c');
    unsigned char out[20], small[7];
    // The filler shows which bytes were written. Of the seven, five take the start of the digest,
    // ten hex digits, and the last two must still read "eeee".
    std::memset(small, 0xEE, sizeof small);
    EXPECT_EQ(md_digest(md, 2, out, sizeof out), 20);
    EXPECT_EQ(hex(out, 20, true), ABC[2]);
    EXPECT_EQ(md_digest(md, 0, small, 5), 5);
    EXPECT_EQ(hex(small, 7, true), std::string(ABC[2]).substr(0, 10) + "eeee");
    // A negative size copies nothing and returns 0.
    EXPECT_EQ(md_digest(md, 2, small, -3), 0);
    // The handle goes on: "abc" then "dbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq".
    md_write(md, U("dbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"), 53);
    // The message is now 3 + 53 = 56 bytes. The 0x80 marker and the 8-byte length no longer fit in
    // its 64-byte block, so finishing has to compress a second one.
    md_finish(md);
    EXPECT_EQ(hex(md_read(md, 2), 20, true), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    md_release(md);

    md_handle m5 = md_new(1, 1);
    // The length is also available before any data is written, here from a secure handle.
    EXPECT_EQ(md_digest(m5, 1, nullptr, 0), 16);
    md_release(m5);
}

TEST(DigestHandle, DupReversesTheListAndIsIndependent)
{
    log_set_name("srlm");
    for (int secure : {0, 1}) {
        md_handle md = md_new(0, secure);
        for (int id : {1, 2, 3})
            md_enable(md, id);
        md_write(md, U("ab"), 2);
        md_putbyte(md, 'x'); // pending in the buffer when copied
        md_handle copy = md_dup(md);
        // Copying flushes the source, so the pending 'x' is in the contexts before they are
        // duplicated and neither handle loses it.
        EXPECT_EQ(md->buf_used, 0); // the source was flushed first
        EXPECT_EQ(copy->buf_size, md->buf_size);
        EXPECT_EQ(copy->secure, secure);
        EXPECT_EQ(list_algos(md), (std::vector<int>{3, 2, 1}));
        // The copy's list runs the other way, so whatever picks the head differs between the two:
        // md_get_algo gives 1 for the copy, while the source has 3 in front. Callers with several
        // algorithms should name the one they want.
        EXPECT_EQ(list_algos(copy), (std::vector<int>{1, 2, 3}));
        std::string err = stderr_of([&] { EXPECT_EQ(md_get_algo(copy), 1); });
        EXPECT_EQ(err, "srlm: WARNING: more than algorithm in md_get_algo()\n");

        // The copy restarts; the source goes on with different data.
        md_restart(copy);
        // The contexts must be separate. If they shared state, "abc" here and "yz" below would
        // mix, and at least one of the digests checked after the finish would come out wrong.
        md_write(copy, U("abc"), 3);
        md_write(md, U("yz"), 2);
        md_finish(md);
        md_finish(copy);
        for (int id : {1, 2, 3}) {
            size_t n = id == 1 ? 16 : 20;
            EXPECT_EQ(hex(md_read(copy, id), n, true), ABC[id]);
            EXPECT_NE(hex(md_read(md, id), n, true), ABC[id]);
        }
        // "abxyz" (Python hashlib)
        EXPECT_EQ(hex(md_read(md, 2), 20, true), "cd4787c7c33dd2702d7beed6adf42c3e1b209e80");
        md_release(md);
        md_release(copy);
    }
    // Releasing a null handle is allowed and does nothing.
    md_release(nullptr);
}

TEST(DigestHandle, RestartForgetsEverything)
{
    md_handle md = md_new(3, 0);
    md_write(md, U("some other data"), 15);
    md_putbyte(md, 'q');
    // At this point the handle holds data from a block write and a byte put in singly. The restart
    // must drop both, or the digest of "abc" would not match.
    md_restart(md);
    EXPECT_EQ(md->buf_used, 0);
    md_write(md, U("abc"), 3);
    md_finish(md);
    EXPECT_EQ(hex(md_read(md, 3), 20, true), ABC[3]);
    // A finished handle can be restarted as well. The algorithm stays enabled, so data can follow
    // at once.
    md_restart(md);
    md_putbyte(md, 'a');
    md_putbyte(md, 'b');
    md_putbyte(md, 'c');
    md_finish(md);
    EXPECT_EQ(hex(md_read(md, 3), 20, true), ABC[3]);
    md_release(md);
}

// A file that does not exist reads as an empty string, so comparing with non-empty text also
// proves that the file was made.
std::string file_contents(const std::string &name)
{
    std::ifstream f(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// All debug-file checks in one test: the file counter is process-wide.
TEST(DigestHandle, DebugFiles)
{
    log_set_name("srlm");
    TempDir tmp("mddebug");
    const char *dir = tmp.path.c_str();
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    // Debug files are created in the current directory, so the test moves into a temporary one and
    // goes back at the end.
    ASSERT_EQ(chdir(dir), 0);

    md_handle a = md_new(1, 0);
    md_handle b = md_new(2, 0);
    md_debug_start(a, "sig");
    // File names are built from a five-digit counter and the suffix, which is cut to ten
    // characters: this one becomes dbgmd-00002.0123456789.
    md_debug_start(b, "0123456789abcdef");
    // A second start is refused and the first file stays in use. It takes no number from the
    // counter either, since the copy made below gets 00003.
    EXPECT_EQ(stderr_of([&] { md_debug_start(a, "again"); }),
              "srlm: DBG: Oops: md debug already started\n");
    md_write(a, U("ab"), 2);
    md_putbyte(a, 'c');
    md_putbyte(b, 'z');
    // The copy's file holds only what is written to the copy: "e", without the "abc" it took over
    // from the source. Those three bytes are in the source's file.
    md_handle c = md_dup(a); // its own file, suffix "unknown"
    md_putbyte(a, 'd');
    md_putbyte(c, 'e');
    md_debug_stop(a); // pending 'd' reaches the file
    // No stop comes before this release, so the release itself must write the pending 'z' to the
    // file and close it.
    md_release(b);
    md_release(c);
    // Stopping again when no file is open is allowed.
    md_debug_stop(a);

    EXPECT_EQ(file_contents("dbgmd-00001.sig"), "abcd");
    EXPECT_EQ(file_contents("dbgmd-00002.0123456789"), "z");
    EXPECT_EQ(file_contents("dbgmd-00003.unknown"), "e");

    // A file that cannot be opened: the handle goes on without one.
    ASSERT_EQ(mkdir("dbgmd-00004.dir", 0700), 0);
    // The directory made above occupies the name that the next counter value leads to, so the open
    // fails whatever rights the user has.
    EXPECT_EQ(stderr_of([&] { md_debug_start(a, "dir"); }),
              "srlm: DBG: md debug: can't open dbgmd-00004.dir\n");
    EXPECT_EQ(a->debug, nullptr);
    md_finish(a);
    // Starting, stopping and failing to open debug files has left the hashing alone: the digest
    // covers all four bytes.
    EXPECT_EQ(hex(md_read(a, 1), 16, true), "e2fc714c4727ee9395f324cd2e7f331f"); // md5("abcd")
    md_release(a);

    ASSERT_EQ(chdir(old), 0);
}

// A digest module built into the program: it offers two information
// functions and three numbers; only some combinations have a name.
const char *fake_info(int algo, size_t *ctx_size, const unsigned char **der, int *der_len,
                      int *digest_len, md_init_func *init, md_write_func *write,
                      md_finish_func *finish, md_read_func *read)
{
    // A null name is how an information function says that it does not know a number.
    if (algo != 42) return nullptr;
    // MD5's operations under another number and name.
    md5_info(1, ctx_size, der, der_len, digest_len, init, write, finish, read);
    return "FAKE42";
}
const char *silent_info(int, size_t *, const unsigned char **, int *, int *, md_init_func *,
                        md_write_func *, md_finish_func *, md_read_func *)
{
    return nullptr;
}
// The numbers cover the three outcomes of loading: 42 is new, 1 collides with the built-in MD5,
// and 43 is named by neither function.
int fake_numbers[3] = {42, 1, 43};

// The enumeration callback of the fake module. The caller keeps the position in *sequence; each
// item handed out advances it, and null ends the list. For EXT_DIGEST_INFO it returns the two
// information functions, for EXT_DIGEST_ALGO pointers to the three numbers, and for other kinds
// nothing.
void *fake_enum(int what, int *sequence, int *class_out, int *version_out)
{
    *version_out = 1;
    if (what == EXT_DIGEST_INFO) {
        *class_out = EXT_DIGEST_INFO;
        switch ((*sequence)++) {
        case 0: return reinterpret_cast<void *>(fake_info);
        case 1: return reinterpret_cast<void *>(silent_info);
        default: return nullptr;
        }
    }
    // The bound is tested before indexing, so a position past the third number falls through to
    // the null return.
    if (what == EXT_DIGEST_ALGO && *sequence < 3) {
        *class_out = EXT_DIGEST_ALGO;
        return &fake_numbers[(*sequence)++];
    }
    return nullptr;
}

// Runs in a fresh process (the registry is process-wide and fills once).
void check_module_loading()
{
    log_set_name("srlm");
    // At this level the "loaded digest" line and the reason for a module that fails to load are
    // printed. At 0, in the test further down, the "skipping" lines still appear.
    algo_verbose = 2;
    register_internal_extension("fake", fake_enum);
    register_extension("srlm", "tiger"); // cannot be loaded here
    // No built-in has this name, so the lookup goes on to load the modules. Case is ignored for
    // their names as well: the module calls it FAKE42.
    int id = digest_name_to_id("fake42");
    // _exit does not flush stdio, so the messages are pushed out before the first possible exit.
    std::fflush(stderr);
    // A failed assertion in the child would not reach the parent test, so each check has its own
    // exit code, which tells which one failed.
    if (id != 42) _exit(10);
    // Another unknown name must not load the modules again. The expected text is anchored at both
    // ends, so repeated messages would fail the test.
    if (digest_name_to_id("nothing") != 0) _exit(11);
    if (md_get_length(42) != 16) _exit(12);
    md_handle md = md_new(42, 0);
    md_write(md, U("abc"), 3);
    md_finish(md);
    // fake_info borrows MD5's operations, so algorithm 42 must give MD5's digest of "abc".
    if (hex(md_read(md, 42), 16, true) != ABC[1]) _exit(13);
    md_release(md);
    _exit(0);
}

TEST(DigestRegistryDeathTest, ExtensionModules)
{
    // The "threadsafe" style runs the test program anew for the child. A plain fork would inherit
    // a registry that earlier tests may already have filled.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Every information function is offered every number: fake_info x 42
    // loads, x 1 is MD5, x 43 has no name; silent_info names nothing.
    EXPECT_EXIT(check_module_loading(), testing::ExitedWithCode(0),
                "^srlm: loaded digest 42\n"
                "srlm: skipping digest 1: already loaded\n"
                "srlm: skipping digest 43: no name\n"
                "srlm: skipping digest 42: already loaded\n"
                "srlm: skipping digest 1: already loaded\n"
                "srlm: skipping digest 43: no name\n"
                // With --verbose, why the module that could not load was skipped.
                "srlm: /usr/local/lib/sarlo/tiger: can't load extension: No such file or "
                "directory\n$");
}

// Also ends by _exit with a code for each check, and needs a process whose registry is still
// empty.
void check_module_loading_once()
{
    log_set_name("srlm");
    algo_verbose = 0;
    register_internal_extension("fake", fake_enum);
    // The built-ins come first, without the modules.
    if (digest_name_to_id("MD5") != 1) _exit(10);
    // An unknown name enumerates the modules once; a second one does not.
    if (digest_name_to_id("fake42") != 42) _exit(11);
    if (digest_name_to_id("none") != 0) _exit(12);
    // An unknown number, like an unknown name, must not start another enumeration. If either did,
    // the five messages expected below would appear again.
    if (digest_check_id(7) == 0) _exit(13);
    _exit(0);
}

TEST(DigestRegistryDeathTest, ModulesAreEnumeratedOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Two functions times three numbers make six combinations. One loads, silently at this
    // verbosity, and the other five each leave a "skipping" line.
    EXPECT_EXIT(check_module_loading_once(), testing::ExitedWithCode(0),
                "^srlm: skipping digest 1: already loaded\n"
                "srlm: skipping digest 43: no name\n"
                "srlm: skipping digest 42: already loaded\n"
                "srlm: skipping digest 1: already loaded\n"
                "srlm: skipping digest 43: no name\n$");
}

} // namespace
