// The packet parser over arbitrary input: every packet is parsed and listed,
// its record copied, compared and freed, its subpackets looked up; the same
// input is then skipped, searched and copied packet by packet. Nothing may
// crash, hang or read outside the input, and a copy of well-framed packets
// must give back exactly the octets they came from.
#include "io/iobuf.h"
#include "mpi/mpi.h"
#include "packet/packet.h"
#include "util/errors.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace
{

const size_t MAX_INPUT = 1 << 16;

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_parse_packet: %s\n", what);
        std::abort();
    }
}

void exercise_record(Packet *pkt)
{
    static const int subpacket_types[] = {
        SUBPKT_SIG_CREATED, SUBPKT_SIG_EXPIRE, SUBPKT_EXPORTABLE,
        SUBPKT_KEY_EXPIRE,  SUBPKT_PREF_SYM,   SUBPKT_ISSUER,
        SUBPKT_PREF_HASH,   SUBPKT_PREF_COMPR, SUBPKT_ADD_UID_SIG};
    switch (pkt->pkttype) {
    case PKT_PUBLIC_KEY:
    case PKT_PUBLIC_SUBKEY: {
        if (!pkt->pkt.public_key) break;
        PublicKey *copy = copy_public_key_record(nullptr, pkt->pkt.public_key);
        compare_public_keys(copy, pkt->pkt.public_key);
        free_public_key_record(copy);
        break;
    }
    case PKT_SECRET_KEY:
    case PKT_SECRET_SUBKEY: {
        SecretKey *copy = copy_secret_key_record(nullptr, pkt->pkt.secret_key);
        compare_secret_keys(copy, pkt->pkt.secret_key);
        free_secret_key_record(copy);
        break;
    }
    case PKT_SIGNATURE: {
        Signature *sig = pkt->pkt.signature;
        for (int type : subpacket_types) {
            size_t n = 0;
            const uint8_t *p = parse_sig_subpkt_both(sig, type, &n);
            if (p) {
                // The value lies inside one of the areas.
                bool inside = false;
                for (const uint8_t *a : {sig->hashed_data, sig->unhashed_data})
                    if (a && p >= a + 2 && p + n <= a + 2 + opaque_data_length(a)) inside = true;
                check(inside, "subpacket value outside its area");
            }
        }
        parse_sig_subpkt(sig->hashed_data, SUBPKT_TEST_CRITICAL, nullptr);
        Signature *copy = copy_signature_record(nullptr, sig);
        compare_signatures(copy, sig);
        Packet p;
        p.pkttype = PKT_SIGNATURE;
        p.pkt.signature = copy;
        free_packet(&p);
        break;
    }
    case PKT_USER_ID: {
        UserId *copy = copy_user_id_record(nullptr, pkt->pkt.user_id);
        check(compare_user_ids(copy, pkt->pkt.user_id) == 0, "user id copy differs");
        Packet p;
        p.pkttype = PKT_USER_ID;
        p.pkt.user_id = copy;
        free_packet(&p);
        break;
    }
    default: break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet;
    if (!quiet) {
        // The listing goes nowhere; only its making is under test.
        quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
    }
    if (size > MAX_INPUT) return 0;

    set_packet_listing(1);
    iobuf *a = iobuf_temp_from(data, size);
    Packet pkt;
    init_packet(&pkt);
    int rc;
    unsigned count = 0;
    while ((rc = parse_packet(a, &pkt)) != -1) {
        check(++count <= size, "more packets than octets");
        if (!rc) exercise_record(&pkt);
        free_packet(&pkt);
        check(!pkt.pkt.generic, "free_packet left a record");
        if (rc == VEKERR_INVALID_PACKET) break;
    }
    check(!pkt.pkt.generic, "the end left a record");
    iobuf_close(a);
    set_packet_listing(0);

    a = iobuf_temp_from(data, size);
    skip_packets(a, 3);
    size_t pos = 0;
    while ((rc = find_packet(a, &pkt, PKT_USER_ID, &pos)) != -1) {
        check(pos <= size, "position past the input");
        free_packet(&pkt);
        if (rc == VEKERR_INVALID_PACKET) break;
    }
    free_packet(&pkt);
    iobuf_close(a);

    // A copy reproduces what it read, as long as each header was whole and
    // no packet of type 0 was passed over.
    a = iobuf_temp_from(data, size);
    iobuf *out = iobuf_temp();
    rc = copy_packets(a, out);
    iobuf_flush_temp(out);
    size_t n = iobuf_get_temp_length(out);
    check(n <= size, "copy longer than the input");
    if (rc == -1 && n == size)
        check(!std::memcmp(iobuf_get_temp_buffer(out), data, n), "copy differs");
    iobuf_close(out);
    iobuf_close(a);
    return 0;
}
