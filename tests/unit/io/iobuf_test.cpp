// The I/O buffer chain: element-copy semantics of push and pop, underflow
// with automatic popping, peek, line reading, tell and seek, temporary
// buffers and the file filter.
#include "testutil.h"

#include "io/iobuf.h"
#include "util/errors.h"
#include "util/memory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// Drives iobuf streams over memory, scratch files, pipes and /dev/full, and compares what comes
// out with known bytes. The seeded byte generator makes test data repeatable, while the file
// helpers use plain stdio, so that a file written or read by the stream is checked by independent
// code. Small filters are pushed on top of a stream: a reading filter is asked for bytes through
// underflow calls, a writing filter is handed bytes through flush calls. Many tests look straight
// at the fields of the head element, because its address stays the same while filters come and go.
// Stream numbers, the log error count and the debug flag outlive a single test, so tests compare
// them relatively or set them back.
bytes pattern(size_t n, unsigned seed = 1)
{
    bytes v(n);
    unsigned x = seed;
    for (auto &b : v) {
        // Unsigned arithmetic wraps, so the sequence is the same on every run for a given seed.
        // The byte comes from bits 16 to 23 because the low bits of such a generator repeat after
        // short periods.
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return v;
}

std::string temp_path(const char *tag)
{
    return program_temp_dir().file(tag);
}

// A reading filter that hands out its fixed bytes, at most `step` per call,
// then reports end of data (with the last bytes, when `eof_with_data`).
struct fixed_ctx {
    bytes data;
    size_t pos = 0;
    size_t step = 3;
    int eof_with_data = 0;
    // Points to a counter owned by the test, or is null when the test does not care. It counts the
    // FREE calls, which shows whether a filter was released exactly once.
    int *freed = nullptr;
    // Stays 0 until the first underflow, so a test can tell whether pushing the filter already
    // asked it for data.
    size_t last_request = 0;
};

// Serves the chain's requests from memory. For seven bytes with a step of 3 the calls yield 3, 3
// and 1 bytes; the end then comes either with that last byte or in a fourth call that yields
// nothing.
int fixed_filter(void *opaque, int control, iobuf *, uint8_t *buf, size_t *len)
{
    auto *f = static_cast<fixed_ctx *>(opaque);
    switch (control) {
    case IOBUFCTRL_UNDERFLOW: {
        f->last_request = *len;
        // The amount is the smallest of what is left, the step and the room in the caller's
        // buffer. At the end it is 0, and the copy does nothing.
        size_t k = f->data.size() - f->pos;
        if (k > f->step) k = f->step;
        if (k > *len) k = *len;
        std::memcpy(buf, f->data.data() + f->pos, k);
        f->pos += k;
        *len = k;
        // Without bytes the result must be -1 whatever the mode, since a zero length together with
        // 0 would not tell the reader that the data has ended.
        if (!k) return -1;
        // Here *len is non-zero although the return value says end of data: the caller has to
        // deliver these bytes before it acts on the -1.
        if (f->eof_with_data && f->pos == f->data.size()) return -1;
        return 0;
    }
    // For a description request the buffer argument is not a byte buffer but the address of a
    // const char pointer, which receives a static string.
    case IOBUFCTRL_DESC: *reinterpret_cast<const char **>(buf) = "fixed_filter"; return 0;
    case IOBUFCTRL_FREE:
        if (f->freed) ++*f->freed;
        return 0;
    default: return 0;
    }
}

// An output filter that upper-cases letters on their way down.
int upper_filter(void *, int control, iobuf *chain, uint8_t *buf, size_t *len)
{
    // Works only on the way out. Each byte is converted separately and handed to the next element,
    // so it does not matter how the data was split into flushes. The first failed write stops the
    // loop and is turned into a file write error.
    if (control == IOBUFCTRL_FLUSH) {
        for (size_t i = 0; i < *len; i++) {
            uint8_t c = buf[i];
            if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 'a' + 'A');
            if (iobuf_writebyte(chain, c)) return VEKERR_FILE_WRITE;
        }
    } else if (control == IOBUFCTRL_DESC) {
        *reinterpret_cast<const char **>(buf) = "upper_filter";
    }
    return 0;
}

TEST(Iobuf, TempFromReadsItsBytesThenEnds)
{
    // 20000 bytes are more than two stream buffers of 8192, so the test also covers sources larger
    // than one buffer.
    bytes data = pattern(20000);
    iobuf *a = iobuf_temp_from(data.data(), data.size());
    EXPECT_EQ(read_all(a), data);
    EXPECT_EQ(iobuf_get(a), -1);
    EXPECT_EQ(iobuf_tell(a), data.size());
    EXPECT_EQ(iobuf_close(a), 0);

    // An empty source may be given as a null pointer with length 0. Read and peek then answer -1
    // at once, not a count of 0.
    iobuf *e = iobuf_temp_from(nullptr, 0);
    uint8_t b[4];
    EXPECT_EQ(iobuf_read(e, b, sizeof b), -1);
    EXPECT_EQ(iobuf_peek(e, b, sizeof b), -1);
    iobuf_close(e);
}

// A new stream takes the next stream number, while a pushed filter keeps the number of its stream
// and raises the sub-number of the head. The head also takes over the description of the new
// filter; the former head lives on as its chain.
TEST(Iobuf, StreamNumbersGrow)
{
    iobuf *a = iobuf_temp();
    iobuf *b = iobuf_temp();
    EXPECT_EQ(b->no, a->no + 1);
    EXPECT_EQ(a->subno, 0);
    iobuf_push_filter(a, upper_filter, nullptr);
    EXPECT_EQ(a->subno, 1);
    EXPECT_EQ(a->chain->no, a->no);
    EXPECT_STREQ(a->desc, "upper_filter");
    iobuf_close(a);
    iobuf_close(b);
}

TEST(Iobuf, ReadingFilterEndsWithOneEofThenTheRestFollows)
{
    // Filter output "abcdefg" sits on top of a stream whose unread bytes
    // "XYZ" must follow after exactly one -1.
    for (int with_data : {0, 1}) {
        SCOPED_TRACE(with_data);
        const char rest[] = "XYZ";
        iobuf *a = iobuf_temp_from(rest, 3);
        fixed_ctx f;
        f.data = {'a', 'b', 'c', 'd', 'e', 'f', 'g'};
        f.eof_with_data = with_data;
        int freed = 0;
        f.freed = &freed;
        ASSERT_EQ(iobuf_push_filter(a, fixed_filter, &f), 0);
        EXPECT_EQ(a->usage, IOBUF_INPUT);
        EXPECT_EQ(a->chain->d.len, 3u); // the copy kept the unread bytes
        EXPECT_EQ(read_all(a), (bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g'}));
        EXPECT_EQ(freed, 1);
        EXPECT_EQ(a->chain, nullptr); // the ended filter is gone
        EXPECT_EQ(read_all(a), (bytes{'X', 'Y', 'Z'}));
        EXPECT_EQ(iobuf_get(a), -1);
        iobuf_close(a);
        EXPECT_EQ(freed, 1);
    }
}

// A push moves the ten consumed bytes from the buffer count into ntotal and starts the new head
// with a count of 0. The position therefore continues across the push: 10 before it, and 11 after
// one byte from the filter.
TEST(Iobuf, PushKeepsHeadAddressAndPositions)
{
    bytes data = pattern(100);
    iobuf *a = iobuf_temp_from(data.data(), data.size());
    for (int i = 0; i < 10; i++)
        iobuf_get(a);
    EXPECT_EQ(iobuf_tell(a), 10u);
    fixed_ctx f;
    f.data = {1, 2, 3, 4};
    iobuf *head = a;
    iobuf_push_filter(a, fixed_filter, &f);
    EXPECT_EQ(head, a);
    EXPECT_EQ(a->ntotal, 10u);
    EXPECT_EQ(a->nbytes, 0u);
    EXPECT_EQ(a->d.size, static_cast<size_t>(IOBUF_BUFFER_SIZE));
    // Pushing alone asks for no data. The first get does, and it requests a full buffer.
    EXPECT_EQ(f.last_request, 0u);
    iobuf_get(a);
    EXPECT_EQ(f.last_request, static_cast<size_t>(IOBUF_BUFFER_SIZE));
    EXPECT_EQ(iobuf_tell(a), 11u);
    iobuf_close(a);
}

TEST(Iobuf, PeekAfterConsumptionShowsTheNextUnreadBytes)
{
    const char text[] = "0123456789";
    iobuf *a = iobuf_temp_from(text, 10);
    uint8_t buf[16];
    ASSERT_EQ(iobuf_peek(a, buf, 3), 3);
    EXPECT_EQ(std::memcmp(buf, "012", 3), 0);
    EXPECT_EQ(iobuf_get(a), '0');
    EXPECT_EQ(iobuf_get(a), '1');
    ASSERT_EQ(iobuf_peek(a, buf, 3), 3);
    EXPECT_EQ(std::memcmp(buf, "234", 3), 0);
    ASSERT_EQ(iobuf_peek(a, buf, sizeof buf), 8); // never beyond the buffer
    EXPECT_EQ(std::memcmp(buf, "23456789", 8), 0);
    EXPECT_EQ(iobuf_tell(a), 2u);
    iobuf_close(a);

    // Peeking through an underflow: the first byte is not consumed, and
    // only the bytes of the current buffer are shown.
    iobuf *b = iobuf_temp_from(nullptr, 0);
    fixed_ctx f;
    f.data = {'p', 'q', 'r', 's', 't'};
    iobuf_push_filter(b, fixed_filter, &f);
    // The filter hands out three bytes per call, so the peek returns 3 although 16 were asked for
    // and five exist. It does not underflow a second time to fill the request.
    ASSERT_EQ(iobuf_peek(b, buf, sizeof buf), 3);
    EXPECT_EQ(std::memcmp(buf, "pqr", 3), 0);
    // Starts again at 'p', which shows that the peek and its underflow consumed nothing.
    EXPECT_EQ(read_all(b), (bytes{'p', 'q', 'r', 's', 't'}));
    EXPECT_EQ(iobuf_peek(b, buf, sizeof buf), -1);
    iobuf_close(b);
}

TEST(Iobuf, ReadCountsAndEnd)
{
    bytes data = pattern(30000, 7);
    iobuf *a = iobuf_temp_from(nullptr, 0);
    fixed_ctx f;
    f.data = data;
    // Six underflows of 5000 bytes supply the 30000. The first read takes 7 bytes out of the first
    // portion, and the second must carry on across the remaining portions.
    f.step = 5000;
    iobuf_push_filter(a, fixed_filter, &f);
    bytes got(40000);
    EXPECT_EQ(iobuf_read(a, got.data(), 7), 7);
    // The request is larger than what is left, so a short count of 29993 comes back; -1 is kept
    // for a read that finds nothing at all.
    EXPECT_EQ(iobuf_read(a, got.data() + 7, 40000 - 7), 30000 - 7);
    got.resize(30000);
    EXPECT_EQ(got, data);
    EXPECT_EQ(iobuf_read(a, got.data(), 10), -1);
    iobuf_close(a);
}

TEST(Iobuf, ReadLineGrowsAndTruncates)
{
    struct Case {
        std::string input;
        unsigned maxlen;
        std::vector<std::string> lines; // each line as stored
        std::vector<unsigned> bufsize;  // buffer size after each line
        std::vector<unsigned> maxafter; // max length after each line
    };
    std::string l300(299, 'a');
    l300 += '\n';
    std::string l2000(1999, 'b');
    l2000 += '\n';
    // 253 is the usable part of a 256-byte line buffer, so these bytes fill it and anything longer
    // needs growth or a cut. In the cut cases the limit of 100 does not cut at 100: it only
    // forbids growing past the first 256 bytes.
    std::string cut253(253, 'c');
    std::vector<Case> cases = {
        {"one\ntwo\n", 100, {"one\n", "two\n", ""}, {256, 256, 256}, {100, 100, 100}},
        {"no newline", 100, {"no newline", ""}, {256, 256}, {100, 100}},
        // 300 bytes: the 256-byte buffer (253 usable) grows to 512.
        {l300, 1000, {l300}, {512}, {1000}},
        // 2000 bytes: 256 -> 512 -> 768 -> 1024 -> 2048 (sum past 1024 adds 1024).
        {l2000, 5000, {l2000}, {2048}, {5000}},
        // Longer than the maximum: cut at the buffer size with a newline,
        // the rest of the line dropped, the maximum set to 0.
        {cut253 + "ccccc\nnext\n", 100, {cut253 + "\n"}, {256}, {0}},
        {cut253 + "cc", 100, {cut253 + "\n"}, {256}, {0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input.substr(0, 20));
        iobuf *a = iobuf_temp_from(c.input.data(), c.input.size());
        // A null buffer with size 0 lets the reader allocate one. The same buffer is passed in
        // again for the following lines, may be replaced when it grows, and is freed once after
        // the loop.
        uint8_t *buf = nullptr;
        unsigned size = 0, maxlen = c.maxlen;
        for (size_t i = 0; i < c.lines.size(); i++) {
            unsigned n = iobuf_read_line(a, &buf, &size, &maxlen);
            EXPECT_EQ(n, c.lines[i].size());
            // Builds the string from a C string, so this also checks the terminating zero, even
            // for the empty result at the end of input.
            EXPECT_EQ(std::string(reinterpret_cast<char *>(buf)), c.lines[i]);
            EXPECT_EQ(size, c.bufsize[i]);
            EXPECT_EQ(maxlen, c.maxafter[i]);
        }
        m_free(buf);
        iobuf_close(a);
    }

    // After a cut the reader continues with the next line.
    std::string in = cut253 + "xyz\nnext\n";
    iobuf *a = iobuf_temp_from(in.data(), in.size());
    uint8_t *buf = nullptr;
    unsigned size = 0, maxlen = 10;
    // 253 bytes kept plus the added newline make 254. The remaining "xyz" and its own newline are
    // thrown away.
    EXPECT_EQ(iobuf_read_line(a, &buf, &size, &maxlen), 254u);
    // The cut left the maximum at 0, so it has to be set again before the next line is read.
    maxlen = 10;
    EXPECT_EQ(iobuf_read_line(a, &buf, &size, &maxlen), 5u);
    EXPECT_STREQ(reinterpret_cast<char *>(buf), "next\n");
    m_free(buf);
    iobuf_close(a);
}

TEST(Iobuf, TempGrowsAndFiltersFlushIntoIt)
{
    iobuf *t = iobuf_temp();
    EXPECT_EQ(t->usage, IOBUF_TEMP);
    ASSERT_EQ(iobuf_writestr(t, "pre "), 0);
    ASSERT_EQ(iobuf_push_filter(t, upper_filter, nullptr), 0);
    EXPECT_EQ(t->usage, IOBUF_OUTPUT);
    EXPECT_EQ(t->chain->usage, IOBUF_TEMP);
    bytes big(20000, 'x');
    ASSERT_EQ(iobuf_write(t, big.data(), big.size()), 0);
    ASSERT_EQ(iobuf_writestr(t, " end"), 0);
    iobuf_flush_temp(t);
    EXPECT_EQ(t->chain, nullptr);
    std::string want = "pre " + std::string(20000, 'X') + " END";
    ASSERT_EQ(iobuf_get_temp_length(t), want.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(iobuf_get_temp_buffer(t)),
                          iobuf_get_temp_length(t)),
              want);
    EXPECT_GE(t->d.size, want.size());
    EXPECT_EQ(t->d.size % IOBUF_BUFFER_SIZE, 0u);

    iobuf *out = iobuf_temp();
    iobuf_writestr(out, "<");
    ASSERT_EQ(iobuf_write_temp(out, t), 0);
    EXPECT_EQ(iobuf_get_temp_length(out), want.size() + 1);
    iobuf_close(out);
    iobuf_close(t);
}

TEST(Iobuf, FileRoundTripNamesAndCancel)
{
    std::string name = temp_path("file");
    bytes data = pattern(100000, 3);
    iobuf *w = iobuf_create(name.c_str());
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(iobuf_get_fname(w), name.c_str());
    EXPECT_STREQ(iobuf_get_real_fname(w), name.c_str());
    EXPECT_STREQ(w->desc, "file_filter");
    EXPECT_GE(iobuf_get_fd(w), 0);
    // Starts with one block and goes on byte by byte, so that both ways of writing must fill the
    // same buffer without losing their place.
    ASSERT_EQ(iobuf_write(w, data.data(), 777), 0);
    for (size_t i = 777; i < data.size(); i++)
        ASSERT_EQ(iobuf_writebyte(w, data[i]), 0);
    ASSERT_EQ(iobuf_close(w), 0);
    EXPECT_EQ(read_file(name), data);

    iobuf *r = iobuf_open(name.c_str());
    ASSERT_NE(r, nullptr);
    // Ten bytes more than the file holds, so that the read has to run into the end and return the
    // true size.
    bytes got(data.size() + 10);
    EXPECT_EQ(iobuf_read(r, got.data(), got.size()), static_cast<int>(data.size()));
    got.resize(data.size());
    EXPECT_EQ(got, data);
    EXPECT_EQ(iobuf_get(r), -1);
    EXPECT_EQ(iobuf_close(r), 0);

    iobuf *c = iobuf_create(name.c_str());
    ASSERT_NE(c, nullptr);
    iobuf_writestr(c, "doomed");
    // Takes the place of the close: the stream ends and the file created under this name is
    // removed.
    iobuf_cancel(c);
    EXPECT_NE(access(name.c_str(), F_OK), 0);

    // Cleared first, so that ENOENT can only stem from the failed open below.
    errno = 0;
    EXPECT_EQ(iobuf_open((name + ".missing").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

// Cancelling output removes only the regular file the stream created, never
// a named pipe or device that was given as the output name.
TEST(Iobuf, CancelKeepsNonRegularOutput)
{
    std::string name = temp_path("fifo");
    ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
    // The reading end is opened first, and without blocking, because opening a FIFO only for
    // writing normally waits until a reader exists. It stays open until after the cancel, so that
    // a late write does not meet a pipe without a reader.
    int reader = open(name.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_NE(reader, -1);
    iobuf *c = iobuf_create(name.c_str());
    ASSERT_NE(c, nullptr);
    iobuf_writestr(c, "x");
    iobuf_cancel(c);
    close(reader);
    struct stat st;
    ASSERT_EQ(lstat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    unlink(name.c_str());
}

TEST(Iobuf, SeekOnFile)
{
    std::string name = temp_path("seek");
    bytes data = pattern(50000, 5);
    write_file(name, data);
    iobuf *a = iobuf_open(name.c_str());
    ASSERT_NE(a, nullptr);
    // Fills the buffer and moves the position, so that the seek has old bytes and an old count to
    // discard.
    for (int i = 0; i < 100; i++)
        iobuf_get(a);
    EXPECT_EQ(iobuf_tell(a), 100u);
    // Lies well beyond the first 8192-byte buffer, so the right byte can only come from a new read
    // of the file.
    ASSERT_EQ(iobuf_seek(a, 40000), 0);
    EXPECT_EQ(iobuf_tell(a), 40000u);
    EXPECT_EQ(iobuf_get(a), data[40000]);
    EXPECT_EQ(iobuf_tell(a), 40001u);

    // Seeking removes pushed filters and their buffered bytes.
    fixed_ctx f;
    f.data = {9, 9, 9};
    iobuf_push_filter(a, fixed_filter, &f);
    EXPECT_EQ(iobuf_get(a), 9);
    ASSERT_EQ(iobuf_seek(a, 3), 0);
    EXPECT_EQ(a->chain, nullptr);
    EXPECT_EQ(iobuf_get(a), data[3]);
    iobuf_close(a);
    std::remove(name.c_str());

    // A memory stream has no file below it, so seeking is refused even for an offset inside its
    // data.
    iobuf *t = iobuf_temp_from("abc", 3);
    EXPECT_EQ(iobuf_seek(t, 1), -1);
    iobuf_close(t);
}

TEST(Iobuf, DescriptorStreams)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    iobuf *w = iobuf_fdopen(fds[1], "wb");
    ASSERT_NE(w, nullptr);
    // The mode string decides the direction: "wb" gives an output stream (2), and "rb" below an
    // input stream (1).
    EXPECT_EQ(w->usage, 2);
    char expect[32];
    std::snprintf(expect, sizeof expect, "[fd %d]", fds[1]);
    EXPECT_STREQ(iobuf_get_fname(w), expect);
    // The bracketed name is only for display. The stream has no path of its own, so the real name
    // is null.
    EXPECT_EQ(iobuf_get_real_fname(w), nullptr);
    // Few enough bytes to fit into the pipe, which matters because the same thread reads them only
    // after the writer is closed.
    iobuf_writestr(w, "through a pipe");
    EXPECT_EQ(iobuf_close(w), 0); // closes the descriptor: the reader sees the end

    iobuf *r = iobuf_fdopen(fds[0], "rb");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->usage, 1);
    bytes got = read_all(r);
    EXPECT_EQ(std::string(got.begin(), got.end()), "through a pipe");
    iobuf_close(r);
}

// The child reports through its exit code: 10 to 13 name the step that failed, and 0 means that
// the bytes arrived. A null name is tried afterwards in the parent, where it must select standard
// input just like "-".
TEST(Iobuf, StandardInputByDash)
{
    // Run in a child so that the test process keeps its own standard input.
    EXPECT_EXIT(
        {
            int fds[2];
            if (pipe(fds)) std::_Exit(10);
            if (write(fds[1], "stdin data", 10) != 10) std::_Exit(11);
            close(fds[1]);
            dup2(fds[0], 0);
            iobuf *a = iobuf_open("-");
            if (!a || std::strcmp(iobuf_get_fname(a), "[stdin]") || iobuf_get_real_fname(a))
                std::_Exit(12);
            bytes got = read_all(a);
            iobuf_close(a);
            std::_Exit(std::string(got.begin(), got.end()) == "stdin data" ? 0 : 13);
        },
        ::testing::ExitedWithCode(0), "");
    iobuf *n = iobuf_open(nullptr);
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(iobuf_get_fname(n), "[stdin]");
    iobuf_close(n);
}

TEST(Iobuf, WriteErrorsSurface)
{
    // /dev/full accepts the open and fails every write with ENOSPC.
    // (Only the device itself: a test must never create a file there.)
    struct stat st;
    if (stat("/dev/full", &st) || !S_ISCHR(st.st_mode)) GTEST_SKIP() << "no /dev/full device";

    // A little data waits in the stream's buffer: the failure shows when
    // the file is closed, and close reports it.
    iobuf *a = iobuf_create("/dev/full");
    ASSERT_NE(a, nullptr);
    iobuf_writestr(a, "lost");
    ::testing::internal::CaptureStderr();
    // The error count is cumulative for the process, so only its growth during the close says
    // anything.
    unsigned before = log_get_errorcount(0);
    int rc = iobuf_close(a);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, VEKERR_FILE_WRITE);
    EXPECT_GT(log_get_errorcount(0), before);
    EXPECT_NE(err.find("/dev/full: write error: No space left on device\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("IOBUFCTRL_FREE failed on close: file write error\n"), std::string::npos)
        << err;

    // Much data: a flush fails, the write reports it, and so does close.
    iobuf *b = iobuf_create("/dev/full");
    ASSERT_NE(b, nullptr);
    // One MiB cannot wait in the stream's buffers, so the device's refusal must show during the
    // write and not only at close.
    bytes big = pattern(1 << 20);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(iobuf_write(b, big.data(), big.size()), -1);
    EXPECT_NE(iobuf_close(b), 0);
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("/dev/full: write error: No space left on device\n"), std::string::npos)
        << err;

    // So does fsync, which must see every byte go out.
    iobuf *c = iobuf_create("/dev/full");
    ASSERT_NE(c, nullptr);
    iobuf_writestr(c, "lost");
    ::testing::internal::CaptureStderr();
    // The five bytes are still in the buffer; fsync has to flush them first, and that is where the
    // error arises. The stream remains open after the failure and still needs its close.
    EXPECT_EQ(iobuf_fsync(c), VEKERR_FILE_WRITE);
    iobuf_close(c);
    ::testing::internal::GetCapturedStderr();
}

// An output filter that takes nothing: every flush fails.
int refusing_filter(void *, int control, iobuf *, uint8_t *, size_t *)
{
    return control == IOBUFCTRL_FLUSH ? VEKERR_FILE_WRITE : 0;
}

TEST(Iobuf, FilterGoesEvenWhenItsLastWriteFails)
{
    struct stat st;
    if (stat("/dev/full", &st) || !S_ISCHR(st.st_mode)) GTEST_SKIP() << "no /dev/full device";

    // Partial-length output whose flush still fits the file's buffer but
    // whose last chunk does not: the pop reports the failure, and the
    // filter, which has released its context, is off the chain, so closing
    // does not call it again.
    iobuf *a = iobuf_create("/dev/full");
    ASSERT_NE(a, nullptr);
    iobuf_set_partial_block_mode(a, 1);
    bytes d = pattern(65525, 3);
    ASSERT_EQ(iobuf_write(a, d.data(), d.size()), 0);
    ::testing::internal::CaptureStderr();
    // The partial-length filter is the head's own filter and is pushed by the mode call, so the
    // test takes the function pointer from the head instead of naming it.
    EXPECT_NE(iobuf_pop_filter(a, a->filter, nullptr), 0);
    EXPECT_FALSE(iobuf_in_block_mode(a));
    EXPECT_EQ(a->chain, nullptr);
    EXPECT_NE(iobuf_close(a), 0);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("IOBUFCTRL_FREE failed: file write error\n"), std::string::npos) << err;

    // A seek whose pop cannot flush the filter's bytes fails instead of
    // trying the same pop again and again.
    std::string name = temp_path("seekfail");
    iobuf *b = iobuf_create(name.c_str());
    ASSERT_NE(b, nullptr);
    iobuf_push_filter(b, refusing_filter, nullptr);
    // Seven bytes stay in the head's buffer. The filter does not see them until the pop inside the
    // seek tries to flush, and there it refuses them.
    iobuf_writestr(b, "waiting");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(iobuf_seek(b, 0), -1);
    iobuf_close(b);
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("iobuf_flush failed in pop_filter: file write error\n"), std::string::npos)
        << err;
    std::remove(name.c_str());
}

TEST(Iobuf, FsyncPutsEverythingIntoTheFile)
{
    std::string name = temp_path("fsync");
    iobuf *a = iobuf_create(name.c_str());
    ASSERT_NE(a, nullptr);
    // Pushes a filter that splits the output into chunks with length headers. Setting the mode to
    // 0 below ends it and writes the last chunk, so "tail" follows as plain bytes.
    iobuf_set_partial_block_mode(a, 512);
    bytes d = pattern(3000, 11);
    iobuf_write(a, d.data(), d.size());
    iobuf_set_partial_block_mode(a, 0);
    iobuf_writestr(a, "tail");
    ASSERT_EQ(iobuf_fsync(a), 0);
    // Everything is in the file while the stream is still open.
    bytes on_disk = read_file(name);
    // The 3000 bytes go out as 2048 + 512 + 440: the two powers of two take a one-byte header
    // each, the final part a two-byte length. With the four bytes of "tail" that makes 3008.
    EXPECT_EQ(on_disk.size(), 1 + 2048 + 1 + 512 + 2 + 440 + 4);
    EXPECT_EQ(std::string(on_disk.end() - 4, on_disk.end()), "tail");
    EXPECT_EQ(iobuf_close(a), 0);
    std::remove(name.c_str());

    iobuf *t = iobuf_temp();
    EXPECT_EQ(iobuf_fsync(t), VEKERR_FILE_WRITE); // no file below
    iobuf_close(t);
}

using IobufDeathTest = ::testing::Test;

// The statements run in child processes that die, so the streams they leave open do not affect
// this process. The cases are a filter covered by the partial-length filter, a function that is
// not on the chain, the file filter at the bottom, a stream with a single element, and a flush of
// a reading stream.
TEST(IobufDeathTest, PopOfANonHeadFilterIsAnInternalError)
{
    EXPECT_DEATH(
        {
            iobuf *a = iobuf_temp();
            iobuf_push_filter(a, upper_filter, nullptr);
            iobuf_set_partial_block_mode(a, 512);
            iobuf_pop_filter(a, upper_filter, nullptr);
        },
        "Ohhhh jeeee: Ohh jeee, trying to remove an intermediate filter\n");
    EXPECT_DEATH(
        {
            iobuf *a = iobuf_temp_from("x", 1);
            iobuf_push_filter(a, upper_filter, nullptr);
            iobuf_pop_filter(a, file_filter, nullptr);
        },
        "iobuf_pop_filter\\(\\): filter function not found");
    EXPECT_DEATH(
        {
            iobuf *a = iobuf_open(nullptr);
            iobuf_push_filter(a, upper_filter, nullptr);
            iobuf_pop_filter(a, file_filter, nullptr);
        },
        "Ohh jeee, trying to remove a head filter");
    EXPECT_DEATH(
        {
            iobuf *a = iobuf_temp();
            iobuf_pop_filter(a, nullptr, nullptr);
        },
        "can't remove the last filter from the chain");
    EXPECT_DEATH(
        {
            iobuf *a = iobuf_temp_from("x", 1);
            iobuf_flush(a);
        },
        "flush on non-output iobuf");
}

TEST(Iobuf, DebugTraces)
{
    // A filter that ends without bytes is popped at once; one that ends
    // with its last bytes is popped by the next underflow.
    struct {
        int eof_with_data;
        std::vector<const char *> want;
    } cases[] = {
        {0,
         {
             "iobuf chain: %.1 `fixed_filter' filter_eof=0 start=0 len=0\n",
             "iobuf chain: %.0 `[none]' filter_eof=0 start=0 len=1\n",
             "iobuf-%.1: underflow: req=8192 got=1 rc=0\n",
             "iobuf-%.1: underflow: req=8192 got=0 rc=-1\n",
             "iobuf-%.1: pop `fixed_filter' in underflow (!len)\n",
             "iobuf chain: %.0 `[none]' filter_eof=0 start=0 len=1\n",
             "iobuf-%.0: underflow: eof (no filter)\n",
         }},
        {1,
         {
             "iobuf chain: %.1 `fixed_filter' filter_eof=0 start=0 len=0\n",
             "iobuf chain: %.0 `[none]' filter_eof=0 start=0 len=1\n",
             "iobuf-%.1: underflow: req=8192 got=1 rc=-1\n",
             "iobuf-%.1: underflow: eof (due to filter eof)\n",
             "iobuf-%.1: pop `fixed_filter' in underflow\n",
             "iobuf chain: %.0 `[none]' filter_eof=0 start=0 len=1\n",
             "iobuf-%.0: underflow: eof (no filter)\n",
         }},
    };
    for (const auto &c : cases) {
        // Must be set before the stream is built, because the first expected lines are already
        // printed by the push.
        iobuf_debug_mode = 1;
        ::testing::internal::CaptureStderr();
        iobuf *a = iobuf_temp_from("Q", 1);
        fixed_ctx f;
        f.data = {'a'};
        f.eof_with_data = c.eof_with_data;
        iobuf_push_filter(a, fixed_filter, &f);
        read_all(a);
        // The first read_all ends with the filter's end, and this one reads the "Q" below it;
        // together they produce the whole trace.
        read_all(a);
        iobuf_close(a);
        std::string err = ::testing::internal::GetCapturedStderr();
        // Switched off before the first ASSERT, so that a failure does not leave tracing on for
        // later tests.
        iobuf_debug_mode = 0;
        int no = 0;
        // The stream number depends on how many streams were opened earlier, so it is taken from
        // the trace itself and put in place of '%' in the expected lines.
        ASSERT_EQ(std::sscanf(err.c_str(), "?: DBG: iobuf chain: %d.1", &no), 1) << err;
        std::string n = std::to_string(no);
        size_t pos = 0;
        for (const char *w : c.want) {
            std::string line = std::string("?: DBG: ") + w;
            line.replace(line.find('%'), 1, n);
            size_t at = err.find(line, pos);
            ASSERT_NE(at, std::string::npos) << line << "in:\n" << err;
            // The search goes on behind the last match: the wanted lines must appear in this
            // order, but other trace lines may stand between them.
            pos = at + line.size();
        }
    }
}

} // namespace
