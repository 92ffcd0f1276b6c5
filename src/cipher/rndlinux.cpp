// An entropy gatherer over the kernel's random source. getrandom(2) with no
// flags blocks only until the kernel's generator is first seeded, and never
// returns short for requests of up to 256 bytes, so requests are served in
// pieces of that size.
#include "cipher/rndlinux.h"
#include "cipher/dynload.h"
#include "cipher/random.h"
#include "util/errors.h"
#include "util/memory.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace
{

// Reads n bytes from /dev/urandom, for kernels without getrandom(2).
bool read_urandom(unsigned char *buffer, size_t n)
{
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = true;
    for (size_t got = 0; got < n && ok;) {
        ssize_t r = read(fd, buffer + got, n - got);
        if (r > 0)
            got += static_cast<size_t>(r);
        else if (r < 0 && errno == EINTR)
            continue;
        else
            ok = false;
    }
    close(fd);
    return ok;
}

int gather_random(random_add_func add, int requester, size_t length, int level)
{
    (void)level; // the kernel source serves every level alike
    unsigned char buffer[256];
    int result = 0;
    while (length) {
        size_t n = length < sizeof buffer ? length : sizeof buffer;
        ssize_t got = getrandom(buffer, n, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == ENOSYS && read_urandom(buffer, n)) got = static_cast<ssize_t>(n);
        if (got <= 0) {
            log_error("can't read the kernel's random source: %s\n", std::strerror(errno));
            result = -1;
            break;
        }
        add(buffer, static_cast<size_t>(got), requester);
        length -= static_cast<size_t>(got);
    }
    wipe_memory(buffer, sizeof buffer);
    return result;
}

struct symbol {
    int cls;
    int version;
    void *func;
};

void *rndlinux_enum(int what, int *sequence, int *class_out, int *version_out)
{
    static const symbol symbols[] = {
        {EXT_GATHER_RANDOM, 1, reinterpret_cast<void *>(gather_random)},
    };
    constexpr int count = sizeof symbols / sizeof symbols[0];
    for (int i = *sequence; i < count; i++) {
        if (what && symbols[i].cls != what) continue;
        *sequence = i + 1;
        *class_out = symbols[i].cls;
        *version_out = symbols[i].version;
        return symbols[i].func;
    }
    *sequence = count;
    return nullptr;
}

} // namespace

void rndlinux_register()
{
    static int registered;
    if (registered) return;
    registered = 1;
    register_internal_extension("rndlinux", rndlinux_enum);
}
