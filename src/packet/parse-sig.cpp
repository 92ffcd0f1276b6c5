// Signature packets: the body parser and the walk over subpacket areas
// with the critical-bit test.
#include "cipher/pubkey.h"
#include "mpi/mpi.h"
#include "packet/list-packet.h"
#include "packet/packet.h"
#include "packet/parse-internal.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/util.h"

#include <cstring>

namespace
{

// Area lengths beyond this are refused.
const unsigned MAX_SUBPKT_AREA = 10000;

// Only CHECK_OK is zero. The critical-bit test treats the other three alike, while a direct
// request for a type logs a short value, gives up silently on missing magic and treats an unknown
// type as a program bug.
enum { CHECK_OK = 0, CHECK_TOO_SHORT = -1, CHECK_NO_MAGIC = -2, CHECK_UNKNOWN = -3 };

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

// Stands for "test passed" when there is no area to walk. Only its non-null address matters, not
// its content.
const uint8_t critical_test_passed[1] = {0};

} // namespace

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

int subpkt_area_malformed()
{
    log_error("buffer shorter than subpacket\n");
    return -1;
}

const uint8_t *parse_sig_subpkt(const uint8_t *buffer, int reqtype, size_t *ret_n)
{
    if (!buffer) return reqtype == SUBPKT_TEST_CRITICAL ? critical_test_passed : nullptr;
    if (reqtype == SUBPKT_LIST_HASHED || reqtype == SUBPKT_LIST_UNHASHED) {
        list_sig_subpkts(buffer, reqtype == SUBPKT_LIST_HASHED);
        return nullptr;
    }
    subpkt_cursor c = subpkt_area_start(buffer);
    int type = 0, critical = 0, step;
    const uint8_t *value = nullptr;
    size_t vlen = 0;
    while ((step = next_sig_subpkt(&c, &type, &critical, &value, &vlen)) == 1) {
        if (reqtype == SUBPKT_TEST_CRITICAL) {
            if (critical && check_sig_subpkt(value, vlen, type) != CHECK_OK) {
                log_info("subpacket of type %d has critical bit set\n", type);
                return nullptr;
            }
        } else if (reqtype == type) {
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
                vlen -= 3;
            }
            if (ret_n) *ret_n = vlen;
            return value;
        }
    }
    if (step < 0) return nullptr;
    return reqtype == SUBPKT_TEST_CRITICAL ? c.p : nullptr;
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
// 0, or "invalid packet" (also when the input ends inside it).
int read_subpkt_area(pkt_body *b, uint8_t **area, int hashed)
{
    unsigned n = body_get16(b);
    if (n > MAX_SUBPKT_AREA) {
        log_error(hashed ? "signature packet: hashed data too long\n"
                         : "signature packet: unhashed data too long\n");
        return VEKERR_INVALID_PACKET;
    }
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
    if (body_read(b, *area + 2, n) != n) {
        // A broken packet, not the end of the input: the packets before
        // it must not be taken for all there is.
        log_error("%s", premature);
        return VEKERR_INVALID_PACKET;
    }
    return 0;
}

} // namespace

int parse_signature(pkt_body *b, int pkttype, Signature *sig)
{
    sig->flags.unreadable = 1;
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
    sig->flags.unreadable = 0;
    if (!is_v4) {
        int md5_len = body_get(b);
        if (md5_len == -1) b->cut_field = CUT_SIG_MD5_LEN;
        sig->md5_len = static_cast<uint8_t>(md5_len);
    }
    sig->sig_class = static_cast<uint8_t>(body_get(b));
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
            sig->keyid[0] = buffer_to_u32(p);
            sig->keyid[1] = buffer_to_u32(p + 4);
        } else {
            log_error("signature packet without keyid\n");
        }
    }

    return 0;
}

int parse_signature_values(pkt_body *b, int pkttype, Signature *sig)
{
    if (sig->flags.unreadable) return 0;
    int ndata = pubkey_count_sig(sig->pubkey_algo);
    if (!ndata) {
        warn_unknown_pubkey_algo(sig->pubkey_algo);
        sig->opaque = body_read_rest(b, pkttype);
        return sig->opaque ? 0 : VEKERR_INVALID_PACKET;
    }
    return body_read_data_mpis(b, sig->data, ndata < MAX_SIG_MPIS ? ndata : MAX_SIG_MPIS);
}
