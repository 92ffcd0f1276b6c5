// A driver for the keyserver tests: runs the keyserver client as the
// program does, with its own export and import, with time limits and
// keyrings of the test's choosing, and calls what the program reaches only
// from inside other commands (the fetch of a missing signer's key).
//
//   hkptool [OPTIONS] COMMAND [ARGS]
//   options: --keyserver HOST   --verbose   --batch   --yes
//            --keyring FILE     (registered; the default keyrings are not;
//                               the first one gets the imported keys)
//            --trustdb FILE     (opened, created when missing, for the
//                               import's trust step)
//            --timeouts C,I,R   (connect, inactivity and request waits in ms)
//            --export-file FILE (send: the bytes of FILE go out instead of
//                               what the export writes)
//            --peak FILE        (at the end, the peak resident memory of this
//                               process in KiB is written there)
//   send [NAME...]      hkp_send_keys
//   fetch KEYID16...    hkp_fetch_key for each key ID in turn, printing
//                       "fetch KEYID16: RESULT" (the error text, "okay", or
//                       "no keyserver" for -1)
//   select FILE KEYID16 hkp_select_keyblocks over the file, the kept
//                       keyblocks to standard output
//   url URL             parse_url: scheme, host, port, path and items, and
//                       the request path, one per line; or the error
//
// The exit code is 2 when an error was logged or a send or fetch failed,
// else 0.
#include "io/iobuf.h"
#include "keyring/ringedit.h"
#include "keys/hkp.h"
#include "keys/http.h"
#include "packet/packet.h"
#include "trust/trustdb.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"
#include "util/util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

const char *trustdb;
const char *export_file;
const char *peak_file;
int failures;

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: hkptool [options] send|fetch|select|url ...\n");
    std::exit(2);
}

// Sends the bytes of --export-file instead of what the export writes (what
// the export would never write: a keyserver's answer to it).
int file_export(iobuf *out, strlist, int)
{
    FILE *fp = std::fopen(export_file, "rb");
    if (!fp) usage();
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0)
        iobuf_write(out, buf, n);
    std::fclose(fp);
    return 0;
}

int parse_keyid(const char *s, uint32_t *keyid)
{
    if (std::strlen(s) != 16) return -1;
    char hi[9];
    std::memcpy(hi, s, 8);
    hi[8] = 0;
    char *end;
    keyid[0] = static_cast<uint32_t>(std::strtoul(hi, &end, 16));
    if (*end) return -1;
    keyid[1] = static_cast<uint32_t>(std::strtoul(s + 8, &end, 16));
    return *end ? -1 : 0;
}

void cmd_fetch(int nargs, char **args)
{
    for (int k = 0; k < nargs; k++) {
        uint32_t keyid[2];
        if (parse_keyid(args[k], keyid)) usage();
        int rc = hkp_fetch_key(keyid);
        if (rc) failures++;
        std::printf("fetch %s: %s\n", args[k],
                    rc == -1  ? "no keyserver"
                    : rc == 0 ? "okay"
                              : error_string(rc));
        std::fflush(stdout);
    }
}

void cmd_select(const char *fname, const char *hexid)
{
    uint32_t keyid[2];
    if (parse_keyid(hexid, keyid)) usage();
    FILE *fp = std::fopen(fname, "rb");
    if (!fp) usage();
    std::string data;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0)
        data.append(buf, n);
    std::fclose(fp);
    iobuf *out = iobuf_temp();
    int kept = hkp_select_keyblocks(reinterpret_cast<const uint8_t *>(data.data()), data.size(),
                                    keyid, out);
    iobuf_flush_temp(out);
    std::fwrite(iobuf_get_temp_buffer(out), 1, iobuf_get_temp_length(out), stdout);
    iobuf_close(out);
    std::fprintf(stderr, "kept %d\n", kept);
}

void cmd_url(const char *text)
{
    ParsedUrl *url;
    int rc = parse_url(&url, text);
    if (rc) {
        std::printf("error: %s\n", error_string(rc));
        return;
    }
    std::printf("scheme: %s\nhost: %s\nport: %u\npath: %s\n", url->scheme, url->host,
                static_cast<unsigned>(url->port), url->path);
    for (UrlParam *p = url->params; p; p = p->next) {
        std::printf("item: %s = ", p->name);
        print_string(stdout, reinterpret_cast<const unsigned char *>(p->value), p->valuelen, 0);
        std::printf("\n");
    }
    char *path = http_request_path(url);
    std::printf("request: %s\n", path);
    m_free(path);
    release_parsed_url(url);
}

// The high-water mark of this program's resident memory (VmHWM belongs to
// the address space made at exec, unlike the parent's share that the
// resource usage of a child counts).
void write_peak(const char *fname)
{
    FILE *in = std::fopen("/proc/self/status", "r");
    FILE *out = std::fopen(fname, "w");
    char line[256];
    while (in && out && std::fgets(line, sizeof line, in))
        if (!std::strncmp(line, "VmHWM:", 6)) std::fprintf(out, "%ld\n", std::atol(line + 6));
    if (in) std::fclose(in);
    if (out) std::fclose(out);
}

} // namespace

int main(int argc, char **argv)
{
    log_set_name("hkptool");
    settings_set_defaults();
    std::vector<const char *> rings;
    int i = 1;
    for (; i < argc && !std::strncmp(argv[i], "--", 2); i++) {
        if (!std::strcmp(argv[i], "--keyserver") && i + 1 < argc)
            settings.keyserver = argv[++i];
        else if (!std::strcmp(argv[i], "--verbose"))
            settings.verbose++;
        else if (!std::strcmp(argv[i], "--batch"))
            settings.batch = 1;
        else if (!std::strcmp(argv[i], "--yes"))
            settings.assume_yes = 1;
        else if (!std::strcmp(argv[i], "--keyring") && i + 1 < argc)
            rings.push_back(argv[++i]);
        else if (!std::strcmp(argv[i], "--export-file") && i + 1 < argc)
            export_file = argv[++i];
        else if (!std::strcmp(argv[i], "--trustdb") && i + 1 < argc)
            trustdb = argv[++i];
        else if (!std::strcmp(argv[i], "--peak") && i + 1 < argc)
            peak_file = argv[++i];
        else if (!std::strcmp(argv[i], "--timeouts") && i + 1 < argc) {
            unsigned c = 0, io = 0, r = 0;
            if (std::sscanf(argv[++i], "%u,%u,%u", &c, &io, &r) != 3) usage();
            http_set_timeouts(c, io, r);
        } else
            usage();
    }
    if (i >= argc) usage();
    for (const char *s : rings)
        register_keyring(s, 0, 0);
    if (export_file) hkp_export_fn = file_export;
    if (trustdb) {
        int rc = init_trustdb(1, trustdb);
        if (rc) log_error("failed to initialize the TrustDB: %s\n", error_string(rc));
    }

    const char *cmd = argv[i];
    int nargs = argc - i - 1;
    char **args = argv + i + 1;
    if (!std::strcmp(cmd, "send")) {
        // The names in the order the program's dispatcher lists them.
        strlist sl = nullptr;
        for (int k = 0; k < nargs; k++)
            add_to_strlist(&sl, args[k]);
        int rc = hkp_send_keys(sl);
        free_strlist(sl);
        std::printf("send: %s\n", rc == -1 ? "no keyserver" : rc ? error_string(rc) : "okay");
        if (rc) failures++;
    } else if (!std::strcmp(cmd, "fetch") && nargs >= 1) {
        cmd_fetch(nargs, args);
    } else if (!std::strcmp(cmd, "select") && nargs == 2) {
        cmd_select(args[0], args[1]);
    } else if (!std::strcmp(cmd, "url") && nargs == 1) {
        cmd_url(args[0]);
    } else {
        usage();
    }
    if (trustdb) finish_trustdb();
    std::fflush(stdout);
    if (peak_file) write_peak(peak_file);
    return log_get_errorcount(0) || failures ? 2 : 0;
}
