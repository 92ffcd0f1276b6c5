// --print-md and --print-mds: message digests of files or standard input.
#include "frontend/tools.h"
#include "cipher/md.h"
#include "frontend/tools-md.h"
#include "util/errors.h"
#include "util/memory.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace
{

// Computes message digests and prints them in hex. Both commands make one print_mds call per file,
// or a single call without a name for standard input, so a file that fails is logged and the next
// still gets its turn. A call reads its stream once: the algorithms are enabled on one handle, the
// data goes through it, and after md_finish write_digests reads the results for print_hex to lay
// out.
constexpr size_t STREAM_BUFSIZE = 64 * 1024;

// Writes the label of a named file (nothing for standard input), then the
// digests, then a newline.
void write_digests(md_handle md, const char *fname, const char *label, int algo)
{
    if (algo) {
        if (fname) std::fputs(label, stdout);
        print_hex(md_read(md, algo), static_cast<size_t>(md_get_length(algo)));
    } else {
        const char *l = fname ? label : "";
        std::printf("%s   MD5 = ", l);
        print_hex(md_read(md, DIGEST_ALGO_MD5), 16);
        std::printf("\n%s  SHA1 = ", l);
        print_hex(md_read(md, DIGEST_ALGO_SHA1), 20);
        std::printf("\n%sRMD160 = ", l);
        print_hex(md_read(md, DIGEST_ALGO_RMD160), 20);
        // Zero from the check means TIGER is available. print_mds makes the same test before
        // enabling it; the two must agree, or a digest never computed would be read.
        if (!digest_check_id(DIGEST_ALGO_TIGER)) {
            std::printf("\n%s TIGER = ", l);
            print_hex(md_read(md, DIGEST_ALGO_TIGER), 24);
        }
    }
    std::putchar('\n');
}

} // namespace

void print_hex(const unsigned char *p, size_t n)
{
    // Two bytes to a group: 20 bytes make ten groups, with a double space after the fifth.
    if (n == 20) {
        for (size_t i = 0; i < 10; i++, p += 2) {
            if (i) std::putchar(' ');
            if (i == 5) std::putchar(' ');
            std::printf("%02X%02X", p[0], p[1]);
        }
    } else if (n == 24) {
        for (size_t i = 0; i < 6; i++, p += 4) {
            if (i) std::putchar(' ');
            if (i == 3) std::putchar(' ');
            std::printf("%02X%02X%02X%02X", p[0], p[1], p[2], p[3]);
        }
    } else {
        // Other lengths go out byte by byte with a double space after each eighth, so 16 bytes
        // show as two halves.
        for (size_t i = 0; i < n; i++) {
            if (i) std::putchar(' ');
            if (i && !(i % 8)) std::putchar(' ');
            std::printf("%02X", p[i]);
        }
    }
}

void print_mds(const char *fname, int algo)
{
    const char *shown = fname ? fname : "[stdin]";
    // Three extra bytes hold the colon, the blank and the terminator: "a.txt" needs 5 + 3 = 8.
    size_t label_len = std::strlen(shown) + 3;
    char *label = static_cast<char *>(m_alloc(label_len));
    std::snprintf(label, label_len, "%s: ", shown);
    std::FILE *fp = fname ? std::fopen(fname, "rb") : stdin;
    if (!fp) {
        log_error("%s%s\n", label, std::strerror(errno));
        m_free(label);
        return;
    }

    // A named file gets a larger stream buffer, which saves system calls;
    // the pieces handed to the digests stay 1024 bytes.
    char *streambuf = nullptr;
    if (fp != stdin) {
        streambuf = static_cast<char *>(m_alloc(STREAM_BUFSIZE));
        std::setvbuf(fp, streambuf, _IOFBF, STREAM_BUFSIZE);
    }

    md_handle md = md_new(0, 0);
    if (algo) {
        md_enable(md, algo);
    } else {
        md_enable(md, DIGEST_ALGO_MD5);
        md_enable(md, DIGEST_ALGO_SHA1);
        md_enable(md, DIGEST_ALGO_RMD160);
        if (!digest_check_id(DIGEST_ALGO_TIGER)) md_enable(md, DIGEST_ALGO_TIGER);
    }

    unsigned char buf[1024];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0)
        md_write(md, buf, n);
    // fread returns 0 both at the end of data and on failure; ferror tells them apart, and a
    // partly read file gets no digest.
    if (std::ferror(fp)) {
        log_error("%s%s\n", label, std::strerror(errno));
    } else {
        md_finish(md);
        write_digests(md, fname, label, algo);
        // A digest that could not be written must not pass for success.
        if (std::fflush(stdout) || std::ferror(stdout)) {
            log_error("%s%s\n", label, std::strerror(errno));
            std::clearerr(stdout);
        }
    }
    md_release(md);
    // The stream is closed before its buffer is freed, since stdio may use that buffer until
    // fclose.
    if (fp != stdin) std::fclose(fp);
    m_free(streambuf);
    m_free(label);
}

void cmd_print_md(int argc, char **argv)
{
    if (argc < 1) return; // the dispatcher requires the algorithm name
    int algo = digest_name_to_id(argv[0]);
    // 0 must be stopped here, because print_mds takes it as a request for all digests.
    if (!algo) {
        log_error("invalid hash algorithm `%s'\n", argv[0]);
        return;
    }
    if (argc == 1)
        print_mds(nullptr, algo);
    else
        for (int i = 1; i < argc; i++)
            print_mds(argv[i], algo);
}

void cmd_print_mds(int argc, char **argv)
{
    if (!argc)
        print_mds(nullptr, 0);
    else
        for (int i = 0; i < argc; i++)
            print_mds(argv[i], 0);
}
