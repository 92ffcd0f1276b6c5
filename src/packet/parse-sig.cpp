// Signature packets: the body parser, the walk over subpacket areas with
// the critical-bit test, and their listing.
#include "cipher/pubkey.h"
#include "mpi/mpi.h"
#include "packet/packet.h"
#include "packet/parse-internal.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/util.h"

#include <cstdio>
#include <cstring>

namespace
{

// Area lengths beyond this are refused.
const unsigned MAX_SUBPKT_AREA = 10000;

// Only CHECK_OK is zero. The critical-bit test treats the other three alike, while a direct
// request for a type logs a short value, gives up silently on missing magic and treats an unknown
// type as a program bug.
enum { CHECK_OK = 0, CHECK_TOO_SHORT = -1, CHECK_NO_MAGIC = -2, CHECK_UNKNOWN = -3 };

// The shortest value of each subpacket type we handle; -1 for the others.
int min_value_length(int type)
{
    switch (type) {
    case SUBPKT_SIG_CREATED:
    case SUBPKT_SIG_EXPIRE:
    case SUBPKT_KEY_EXPIRE: return 4;
    case SUBPKT_EXPORTABLE: return 1;
    case SUBPKT_ISSUER: return 8;
    case SUBPKT_PREF_SYM:
    case SUBPKT_PREF_HASH:
    case SUBPKT_PREF_COMPR: return 0;
    case SUBPKT_ADD_UID_SIG: return 24;
    default: return -1;
    }
}

// The value check of the subpacket types we handle.
int check_sig_subpkt(const uint8_t *value, size_t n, int type)
{
    int min = min_value_length(type);
    // This test has to come before the cast below, because -1 converted to size_t would be the
    // largest value and make every length look too short.
    if (min < 0) return CHECK_UNKNOWN;
    if (n < static_cast<size_t>(min)) return CHECK_TOO_SHORT;
    // The length check above already guarantees 24 octets for this type, so comparing the first
    // three cannot read past the value.
    if (type == SUBPKT_ADD_UID_SIG && std::memcmp(value, "SRL", 3)) return CHECK_NO_MAGIC;
    return CHECK_OK;
}

// The minimum value length of the types whose listing shows the value.
size_t listed_min_length(int type)
{
    // Types without a known minimum get 0 and so pass the length test in list_subpkt. That is
    // sound because their cases there print a fixed name and never touch the value.
    int min = min_value_length(type);
    return min < 0 ? 0 : static_cast<size_t>(min);
}

void list_prefs(const char *what, const uint8_t *p, size_t n)
{
    std::printf("%s", what);
    for (size_t i = 0; i < n; i++)
        std::printf(" %d", p[i]);
}

// Prints one line for a subpacket. p and n describe the value alone, without the type octet, and
// critical is any nonzero number, since the caller passes the masked bit 0x80 rather than 1.
void list_subpkt(const uint8_t *p, size_t n, int type, int critical, int hashed)
{
    std::printf("\t%s%ssubpkt %d len %u (", critical ? "critical " : "", hashed ? "hashed " : "",
                type, static_cast<unsigned>(n));
    // This guard covers the reads in the switch below, such as the eight octets of an issuer key
    // ID. A case that starts reading p needs a matching minimum in min_value_length.
    if (n < listed_min_length(type)) {
        std::printf("too short: buffer is only %u)\n", static_cast<unsigned>(n));
        return;
    }
    switch (type) {
    case SUBPKT_SIG_CREATED: std::printf("sig created %s", strtimestamp(buffer_to_u32(p))); break;
    case SUBPKT_SIG_EXPIRE:
        std::printf("sig expires after %s", strtimevalue(buffer_to_u32(p)));
        break;
    case SUBPKT_EXPORTABLE: std::printf("%sexportable", *p ? "" : "not "); break;
    case 5: std::printf("trust signature"); break;
    case 6: std::printf("regular expression"); break;
    case 7: std::printf("revocable"); break;
    case SUBPKT_KEY_EXPIRE:
        std::printf("key expires after %s", strtimevalue(buffer_to_u32(p)));
        break;
    case 10: std::printf("additional recipient request"); break;
    case SUBPKT_PREF_SYM: list_prefs("pref-sym-algos:", p, n); break;
    case 12: std::printf("revocation key"); break;
    case SUBPKT_ISSUER:
        std::printf("issuer key ID %08lX%08lX", static_cast<unsigned long>(buffer_to_u32(p)),
                    static_cast<unsigned long>(buffer_to_u32(p + 4)));
        break;
    case 20: std::printf("notation data"); break;
    case SUBPKT_PREF_HASH: list_prefs("pref-hash-algos:", p, n); break;
    case SUBPKT_PREF_COMPR: list_prefs("pref-zip-algos:", p, n); break;
    case 23: std::printf("key server preferences"); break;
    case 24: std::printf("preferred key server"); break;
    case 25: std::printf("primary user id"); break;
    case 26: std::printf("policy URL"); break;
    case 27: std::printf("key flags"); break;
    case 28: std::printf("signer's user id"); break;
    case SUBPKT_ADD_UID_SIG: std::printf("signs additional user id"); break;
    default: std::printf("?"); break;
    }
    std::printf(")\n");
}

// Stands for "test passed" when there is no area to walk. Only its non-null address matters, not
// its content.
const uint8_t critical_test_passed[1] = {0};

} // namespace

// Walks one area and acts according to reqtype: test the critical bits, list every entry, or find
// the first entry of a type. A found value points into the caller's buffer, so it lives only as
// long as that buffer and must not be freed. *ret_n is written only when such a value is returned.
// For the critical test, null means failed and anything else means passed.
const uint8_t *parse_sig_subpkt(const uint8_t *buffer, int reqtype, size_t *ret_n)
{
    if (!buffer) return reqtype == SUBPKT_TEST_CRITICAL ? critical_test_passed : nullptr;
    size_t buflen = opaque_data_length(buffer);
    // Skips the two count octets that read_subpkt_area stores in front of the data.
    buffer += 2;
    while (buflen) {
        size_t n = *buffer++;
        buflen--;
        if (n == 255) {
            if (buflen < 4) goto too_short;
            n = buffer_to_u32(buffer);
            buffer += 4;
            buflen -= 4;
        } else if (n >= 192) {
            if (buflen < 1) goto too_short;
            // Two-octet form: the octets 193 and 5 give (1 << 8) + 5 + 192 = 453. Adding 192 makes
            // this range start right after the last one-octet length, 191.
            n = ((n - 192) << 8) + *buffer + 192;
            buffer++;
            buflen--;
        }
        // The length counts the type octet, so it is at least 1.
        if (!n || buflen < n) goto too_short;

        // The type octet carries the critical flag in its top bit and the type in the other seven,
        // so 0x90 is type 16 marked critical.
        int type = *buffer & 0x7f;
        int critical = *buffer & 0x80;
        const uint8_t *value = buffer + 1;
        size_t vlen = n - 1;
        if (reqtype == SUBPKT_TEST_CRITICAL) {
            // A critical subpacket fails the test not only when its type is unknown but also when
            // a known type has a value that is too short or lacks its magic.
            if (critical && check_sig_subpkt(value, vlen, type) != CHECK_OK) {
                log_info("subpacket of type %d has critical bit set\n", type);
                return nullptr;
            }
        } else if (reqtype == SUBPKT_LIST_HASHED || reqtype == SUBPKT_LIST_UNHASHED) {
            list_subpkt(value, vlen, type, critical, reqtype == SUBPKT_LIST_HASHED);
        } else if (reqtype == type) {
            // The first entry of the requested type decides. If its value fails the check the
            // search ends with null, even when a later entry of the same type would be good.
            switch (check_sig_subpkt(value, vlen, type)) {
            case CHECK_OK: break;
            case CHECK_TOO_SHORT:
                log_error("subpacket of type %d too short\n", type);
                return nullptr;
            case CHECK_NO_MAGIC: return nullptr;
            default: log_bug("parse_sig_subpkt: unknown subpacket type %d requested\n", type);
            }
            if (type == SUBPKT_ADD_UID_SIG) {
                // The useful value follows the magic; its length says so too.
                value += 3;
                // Cannot wrap around, since the check demanded at least 24 octets; a value of 24
                // is reported as 21.
                vlen -= 3;
            }
            if (ret_n) *ret_n = vlen;
            return value;
        }
        // buffer still points at the type octet here, so n steps over type and value together to
        // the next length octet.
        buffer += n;
        buflen -= n;
    }
    // Reaching the end means no critical entry was objectionable. The pointer returned is then
    // just past the area and serves only as a non-null answer. A search that found nothing and a
    // finished listing both give null.
    return reqtype == SUBPKT_TEST_CRITICAL ? buffer : nullptr;

too_short:
    // A malformed length gives null in every mode, so a damaged area also fails the critical test.
    log_error("buffer shorter than subpacket\n");
    return nullptr;
}

const uint8_t *parse_sig_subpkt_both(const Signature *sig, int reqtype, size_t *ret_n)
{
    // The hashed area takes precedence. The unhashed one is consulted whenever the first lookup
    // gives null, whether the entry is absent, its value is bad or the area is malformed.
    const uint8_t *p = parse_sig_subpkt(sig->hashed_data, reqtype, ret_n);
    if (!p) p = parse_sig_subpkt(sig->unhashed_data, reqtype, ret_n);
    return p;
}

namespace
{

// Reads a subpacket area of a v4 signature into *area (null when empty).
// 0, "invalid packet", or -1 when the input ends inside it.
int read_subpkt_area(pkt_body *b, uint8_t **area, int hashed)
{
    unsigned n = body_get16(b);
    if (n > MAX_SUBPKT_AREA) {
        log_error(hashed ? "signature packet: hashed data too long\n"
                         : "signature packet: unhashed data too long\n");
        return VEKERR_INVALID_PACKET;
    }
    // *area is not written here, so the null promised for an empty area is the one the caller put
    // there beforehand.
    if (!n) return 0;
    const char *premature = hashed ? "premature eof while reading hashed signature data\n"
                                   : "premature eof while reading unhashed signature data\n";
    if (b->bounded && n > b->len) {
        // The area would run into the next packet.
        log_error("%s", premature);
        return VEKERR_INVALID_PACKET;
    }
    *area = static_cast<uint8_t *>(m_alloc(n + 2));
    (*area)[0] = static_cast<uint8_t>(n >> 8);
    (*area)[1] = static_cast<uint8_t>(n);
    // On a short read the partly filled buffer stays in *area and is not freed here.
    if (body_read(b, *area + 2, n) != n) {
        log_error("%s", premature);
        return -1;
    }
    return 0;
}

} // namespace

// Fills sig from the packet body in wire order. A zero return does not prove that sig is complete:
// a body under 16 octets or an unknown version is logged and also returns 0, with at most the
// version set.
int parse_signature(pkt_body *b, int pkttype, Signature *sig)
{
    int md5_len = 0;
    if (b->len < 16) {
        log_error("packet(%d) too short\n", pkttype);
        return 0;
    }
    int version = body_get(b);
    sig->version = static_cast<uint8_t>(version);
    int is_v4 = version == 4;
    if (!is_v4 && version != 2 && version != 3) {
        log_error("packet(%d) with unknown version %d\n", pkttype, version);
        return 0;
    }
    if (!is_v4) md5_len = body_get(b);
    sig->sig_class = static_cast<uint8_t>(body_get(b));
    // Versions 2 and 3 carry time and key ID as fixed fields ahead of the algorithm octets.
    // Version 4 has neither, and both are taken from subpackets once the areas are read.
    if (!is_v4) {
        sig->timestamp = body_get32(b);
        sig->keyid[0] = body_get32(b);
        sig->keyid[1] = body_get32(b);
    }
    sig->pubkey_algo = static_cast<uint8_t>(body_get(b));
    sig->digest_algo = static_cast<uint8_t>(body_get(b));
    if (is_v4) {
        int rc = read_subpkt_area(b, &sig->hashed_data, 1);
        if (!rc) {
            // The second area starts with a two-octet count, which must still be there after the
            // first area has been consumed.
            if (b->len < 2) {
                log_error("packet(%d) too short\n", pkttype);
                return VEKERR_INVALID_PACKET;
            }
            rc = read_subpkt_area(b, &sig->unhashed_data, 0);
        }
        if (rc) return rc;
    }
    if (b->len < 5) {
        log_error("packet(%d) too short\n", pkttype);
        return VEKERR_INVALID_PACKET;
    }
    sig->digest_start[0] = static_cast<uint8_t>(body_get(b));
    sig->digest_start[1] = static_cast<uint8_t>(body_get(b));

    if (is_v4) {
        // A failed test only sets the flag; parsing goes on, and acting on the flag is left to the
        // users of the signature. An absent area passes.
        if (!parse_sig_subpkt(sig->hashed_data, SUBPKT_TEST_CRITICAL, nullptr) ||
            !parse_sig_subpkt(sig->unhashed_data, SUBPKT_TEST_CRITICAL, nullptr))
            sig->flags.unknown_critical = 1;
        // Only a hashed creation time counts; the issuer may be anywhere.
        const uint8_t *p = parse_sig_subpkt(sig->hashed_data, SUBPKT_SIG_CREATED, nullptr);
        if (p)
            sig->timestamp = buffer_to_u32(p);
        else
            log_error("signature packet without timestamp\n");
        p = parse_sig_subpkt_both(sig, SUBPKT_ISSUER, nullptr);
        if (p) {
            // The lookup has verified eight octets, so both halves can be read, the high half
            // first.
            sig->keyid[0] = buffer_to_u32(p);
            sig->keyid[1] = buffer_to_u32(p + 4);
        } else {
            log_error("signature packet without keyid\n");
        }
    }

    // Listing waits until the subpackets have been evaluated, so that the time and key ID shown
    // are right for version 4 too. md5len stays 0 there.
    if (packet_list_mode) {
        std::printf(":signature packet: algo %d, keyid %08lX%08lX\n"
                    "\tversion %d, created %lu, md5len %d, sigclass %02x\n"
                    "\tdigest algo %d, begin of digest %02x %02x\n",
                    sig->pubkey_algo, static_cast<unsigned long>(sig->keyid[0]),
                    static_cast<unsigned long>(sig->keyid[1]), sig->version,
                    static_cast<unsigned long>(sig->timestamp), md5_len, sig->sig_class,
                    sig->digest_algo, sig->digest_start[0], sig->digest_start[1]);
        if (is_v4) {
            parse_sig_subpkt(sig->hashed_data, SUBPKT_LIST_HASHED, nullptr);
            parse_sig_subpkt(sig->unhashed_data, SUBPKT_LIST_UNHASHED, nullptr);
        }
    }

    int ndata = pubkey_count_sig(sig->pubkey_algo);
    if (!ndata) {
        if (packet_list_mode) std::printf("\tunknown algorithm %d\n", sig->pubkey_algo);
        warn_unknown_pubkey_algo(sig->pubkey_algo);
        // With an unknown algorithm the rest of the body is kept as raw data in the first slot.
        // The cast only makes it fit: it is not a number, so code using data[0] must first check
        // that pubkey_count_sig is nonzero.
        sig->data[0] = reinterpret_cast<MPI>(body_read_rest(b, pkttype));
        return sig->data[0] ? 0 : VEKERR_INVALID_PACKET;
    }
    // The count is capped so that an algorithm with more values than the array holds cannot write
    // past its end.
    return body_read_data_mpis(b, sig->data, ndata < MAX_SIG_MPIS ? ndata : MAX_SIG_MPIS);
}
