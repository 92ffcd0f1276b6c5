// Stand-ins, see armor-pending.h. Not yet available: they do the least that
// keeps the armor commands usable.
#include "io/armor-pending.h"

#include "frontend/settings.h"
#include "util/errors.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

void program_exit(int code)
{
    if (!code && log_get_errorcount(0)) code = 2;
    std::exit(code);
}

void write_status(int) {}

void print_string(FILE *fp, const unsigned char *p, size_t n, int delim)
{
    for (; n; n--, p++) {
        if (*p >= 0x20 && *p != 0x7f && *p != delim) {
            std::putc(*p, fp);
            continue;
        }
        std::putc('\\', fp);
        switch (*p) {
        case '\n': std::putc('n', fp); break;
        case '\r': std::putc('r', fp); break;
        case '\f': std::putc('f', fp); break;
        case '\v': std::putc('v', fp); break;
        case '\b': std::putc('b', fp); break;
        case 0: std::putc('0', fp); break;
        default: std::fprintf(fp, "x%02x", *p); break;
        }
    }
}

int open_outfile(const char *iname, int mode, iobuf **a)
{
    *a = nullptr;
    const char *name = settings.output_file;
    char *made = nullptr;
    if (!name && iname && std::strcmp(iname, "-")) {
        const char *ext = mode == 1 ? ".asc" : mode == 2 ? ".sig" : ".srl";
        made = static_cast<char *>(std::malloc(std::strlen(iname) + 5));
        std::strcpy(made, iname);
        std::strcat(made, ext);
        name = made;
    }
    *a = iobuf_create(name);
    if (!*a) log_error("%s: can't create: %s\n", name ? name : "[stdout]", std::strerror(errno));
    std::free(made);
    return *a ? 0 : VEKERR_FILE_CREATE;
}
