// The sha2 extension module: SHA-256 (8), SHA-384 (9), SHA-512 (10) and
// SHA-224 (11) for the digest registry.
#include "cipher/extension.h"
#include "cipher/md.h"
#include "module-symbols.h"
#include "sha2.h"

namespace
{

// Offers four SHA-2 digests to the program through a constant table that srl_extension_enum walks
// one entry per call. The table holds one info function and the four algorithm numbers; sha2_info
// turns a number into its name, sizes, prefix and hash functions. The hashing itself is in
// sha2.cpp, and no state is kept here between calls.
enum { SHA256 = 8, SHA384 = 9, SHA512 = 10, SHA224 = 11 };

// DigestInfo prefixes: SEQUENCE { SEQUENCE { OID 2.16.840.1.101.3.4.2.n,
// NULL }, OCTET STRING of the digest length }.
const unsigned char asn256[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                  0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const unsigned char asn384[19] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                  0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
const unsigned char asn512[19] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                  0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
const unsigned char asn224[19] = {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                  0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c};

// An unknown number returns null with no output written. The one *der_len at the end serves all
// four cases because every prefix array has 19 bytes; a prefix of another length would need its
// own.
const char *sha2_info(int algo, size_t *ctx_size, const unsigned char **der_prefix, int *der_len,
                      int *digest_len, md_init_func *init, md_write_func *write,
                      md_finish_func *finish, md_read_func *read)
{
    const char *name;
    switch (algo) {
    case SHA256:
        md_describe<sha256_state, sha256_init, sha256_write, sha256_finish, sha256_read>(
            ctx_size, init, write, finish, read);
        *der_prefix = asn256;
        *digest_len = 32;
        name = "SHA256";
        break;
    // Differs from SHA-256 in the initial value only: finish still stores 32 bytes, and
    // *digest_len limits the digest to the first 28.
    case SHA224:
        md_describe<sha256_state, sha224_init, sha256_write, sha256_finish, sha256_read>(
            ctx_size, init, write, finish, read);
        *der_prefix = asn224;
        *digest_len = 28;
        name = "SHA224";
        break;
    case SHA512:
        md_describe<sha512_state, sha512_init, sha512_write, sha512_finish, sha512_read>(
            ctx_size, init, write, finish, read);
        *der_prefix = asn512;
        *digest_len = 64;
        name = "SHA512";
        break;
    // Likewise the first 48 of the 64 bytes that sha512_finish stores.
    case SHA384:
        md_describe<sha512_state, sha384_init, sha512_write, sha512_finish, sha512_read>(
            ctx_size, init, write, finish, read);
        *der_prefix = asn384;
        *digest_len = 48;
        name = "SHA384";
        break;
    default: return nullptr;
    }
    *der_len = sizeof asn256;
    return name;
}

// The table points at these elements, so they must outlive every enumeration.
const int algos[] = {SHA256, SHA384, SHA512, SHA224};

// Asked for EXT_DIGEST_ALGO from sequence 0, the walk skips entry 0, returns &algos[0] and leaves
// the sequence at 2.
const module_symbol symbols[] = {
    {EXT_DIGEST_INFO, reinterpret_cast<const void *>(sha2_info)},
    {EXT_DIGEST_ALGO, &algos[0]},
    {EXT_DIGEST_ALGO, &algos[1]},
    {EXT_DIGEST_ALGO, &algos[2]},
    {EXT_DIGEST_ALGO, &algos[3]},
};

} // namespace

// The caller owns the position: start *sequence at 0 and pass it back unchanged until null comes.
extern "C" __attribute__((visibility("default"))) void *
srl_extension_enum(int what, int *sequence, int *class_out, int *version_out)
{
    return enumerate_symbols(symbols, what, sequence, class_out, version_out);
}
