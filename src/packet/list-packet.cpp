// The packet listing: the text of each packet kind, formatted from its
// record, and the dumps of the packets the parser keeps no record of.
#include "packet/list-packet.h"

#include "cipher/pubkey.h"
#include "mpi/mpi.h"
#include "util/util.h"

#include <cstdio>

int mpi_print_mode;
int packet_list_mode;

namespace
{

int packet_list_mpi_mode; // mpi_print_mode when the listing was switched on

// A string of the listing: octets 0x20..0x7a as they are, others escaped.
void list_string(const uint8_t *p, size_t n)
{
    for (; n; n--, p++) {
        if (*p >= 0x20 && *p <= 0x7a)
            std::putchar(*p);
        else
            std::printf("\\x%02x", *p);
    }
}

void list_mpi(MPI a)
{
    mpi_show(stdout, a, packet_list_mpi_mode);
}

// The public values of a key read, each on a line after its label ("skey"
// in a secret key); a value that could not be read ends the list (the
// parser read none after it).
void list_public_mpis(MPI const *mpis, int n, bool secret)
{
    for (int i = 0; i < n && mpis[i]; i++) {
        std::printf(secret ? "\tskey[%d]: " : "\tpkey[%d]: ", i);
        list_mpi(mpis[i]);
        std::putchar('\n');
    }
}

// The data values of a session key or signature.
void list_data_mpis(MPI const *data, int n)
{
    for (int i = 0; i < n && data[i]; i++) {
        std::printf("\tdata: ");
        list_mpi(data[i]);
        std::putchar('\n');
    }
}

// The rest of a body as text: an RFC 1991 comment in a public subkey packet.
void list_rfc1991_comment(pkt_body *b)
{
    std::printf(":rfc1991 comment packet: \"");
    for (int c; (c = body_get(b)) != -1;) {
        auto o = static_cast<uint8_t>(c);
        list_string(&o, 1);
    }
    std::printf("\"\n");
}

// The protection of a secret key, as far as it was read. Returns false
// when the listing ends with it.
bool list_protection(const SecretKey *sk, const pkt_body *b)
{
    int sk_read = b->secret_read;
    if (sk_read < SK_READ_USAGE) return false;
    int usage = sk->protect.usage;
    if (!usage) return true;
    const S2k *s2k = &sk->protect.s2k;
    // A protection octet the input ended at was read as the old form.
    if ((usage == 255 || usage == 254) && b->cut_field != CUT_PROTECTION) {
        if (sk_read < SK_READ_S2K) return false;
        if (s2k->mode != 0 && s2k->mode != 1 && s2k->mode != 3) {
            std::printf("\tunknown S2K %d\n", s2k->mode);
            return false;
        }
        std::printf("\t%s S2K, algo: %d, hash: %d",
                    s2k->mode == 0   ? "simple"
                    : s2k->mode == 1 ? "salted"
                                     : "iter+salt",
                    sk->protect.algo, s2k->hash_algo);
        if (s2k->mode == 1 || s2k->mode == 3) {
            std::printf(", salt: ");
            for (int i = 0; i < 8; i++)
                std::printf("%02x", s2k->salt[i]);
        }
        std::putchar('\n');
        if (s2k->mode == 3) {
            if (sk_read < SK_READ_COUNT) return false;
            std::printf("\tprotect count: %lu\n", static_cast<unsigned long>(s2k->count));
        }
    } else {
        std::printf("\tprotect algo: %d  (hash algo: %d)\n", sk->protect.algo, s2k->hash_algo);
    }
    if (b->secret_read < SK_READ_IV) return false;
    std::printf("\tprotect IV: ");
    for (int i = 0; i < 8; i++)
        std::printf(" %02x", sk->protect.iv[i]);
    std::putchar('\n');
    return true;
}

// The secret part of a key: its protection, then the secret values and the
// checksum, or the note that they are enciphered as one block.
void list_secret_part(const SecretKey *sk, const pkt_body *b)
{
    if (!list_protection(sk, b)) return;
    if (sk->is_protected && sk->pk.version == 4) {
        std::printf("\tencrypted stuff follows\n");
        return;
    }
    int npkey = pubkey_count_pkey(sk->pk.pubkey_algo);
    int nskey = pubkey_count_skey(sk->pk.pubkey_algo);
    for (int i = npkey; i < nskey && sk->skey[i]; i++) {
        std::printf("\tskey[%d]: ", i);
        if (sk->is_protected) {
            std::printf("[encrypted]\n");
        } else {
            list_mpi(sk->skey[i]);
            std::putchar('\n');
        }
    }
    if (b->secret_read < SK_READ_CSUM) return;
    std::printf("\tchecksum: %04hx\n", static_cast<unsigned short>(sk->csum));
}

void list_key(pkt_body *b, int pkttype, const Packet *pkt)
{
    if (b->rfc1991_comment) {
        list_rfc1991_comment(b);
        return;
    }
    const PublicKey *pk = public_key_of_packet(pkt);
    if (pk->unreadable) return;
    bool secret = pkttype == PKT_SECRET_KEY || pkttype == PKT_SECRET_SUBKEY;
    int algo = b->cut_field == CUT_KEY_ALGO ? -1 : pk->pubkey_algo;
    std::printf(":%s key packet:\n\tversion %d, algo %d, created %lu, expires %lu\n",
                pkttype == PKT_PUBLIC_KEY      ? "public"
                : pkttype == PKT_SECRET_KEY    ? "secret"
                : pkttype == PKT_PUBLIC_SUBKEY ? "public sub"
                                               : "secret sub",
                pk->version, algo, static_cast<unsigned long>(pk->timestamp),
                static_cast<unsigned long>(pk->expiredate));
    int npkey = pubkey_count_pkey(pk->pubkey_algo);
    if (!npkey) {
        std::printf("\tunknown algorithm %d\n", algo);
        return;
    }
    list_public_mpis(pk->pkey, npkey, secret);
    // A public value that could not be read ends the packet.
    for (int i = 0; i < npkey; i++)
        if (!pk->pkey[i]) return;
    if (secret) list_secret_part(pkt->pkt.secret_key, b);
}

void list_pubkey_enc(const PubkeyEnc *k)
{
    if (k->unreadable) return;
    std::printf(":pubkey enc packet: version %d, algo %d, keyid %08lX%08lX\n", k->version,
                k->pubkey_algo, static_cast<unsigned long>(k->keyid[0]),
                static_cast<unsigned long>(k->keyid[1]));
    int ndata = pubkey_count_enc(k->pubkey_algo);
    if (!ndata) {
        std::printf("\tunsupported algorithm %d\n", k->pubkey_algo);
        return;
    }
    list_data_mpis(k->data, ndata < MAX_ENC_MPIS ? ndata : MAX_ENC_MPIS);
}

void list_symkey_enc(const pkt_body *b, const SymkeyEnc *k)
{
    if (k->unreadable) return;
    int mode = k->s2k.mode;
    // (A lost cipher or mode octet leaves an unreadable record.)
    std::printf(":symkey enc packet: version %d, cipher %d, s2k %d, hash %d\n", k->version,
                k->cipher_algo, mode, b->cut_field == CUT_SYMKEY_HASH ? -1 : k->s2k.hash_algo);
    if (mode == 1 || mode == 3) {
        std::printf("\tsalt ");
        for (int i = 0; i < 8; i++)
            std::printf("%02x", k->s2k.salt[i]);
        if (mode == 3) std::printf(", count %lu\n", static_cast<unsigned long>(k->s2k.count));
        std::printf("\n");
    }
}

void list_onepass_sig(const OnepassSig *ops)
{
    if (ops->unreadable) return;
    std::printf(":onepass_sig packet: keyid %08lX%08lX\n"
                "\tversion %d, sigclass %02x, digest %d, pubkey %d, last=%d\n",
                static_cast<unsigned long>(ops->keyid[0]),
                static_cast<unsigned long>(ops->keyid[1]), ops->version, ops->sig_class,
                ops->digest_algo, ops->pubkey_algo, ops->last);
}

// A text body: the heading, the text escaped, a closing quote.
void list_text_body(const char *heading, const char *text, size_t n)
{
    std::fputs(heading, stdout);
    list_string(reinterpret_cast<const uint8_t *>(text), n);
    std::printf("\"\n");
}

void list_literal(const Literal *pt)
{
    int mode = pt->mode;
    std::printf(":literal data packet:\n\tmode %c, created %lu, name=\"",
                mode >= 0x20 && mode < 0x7a ? mode : '?',
                static_cast<unsigned long>(pt->timestamp));
    list_string(reinterpret_cast<const uint8_t *>(pt->name), static_cast<size_t>(pt->namelen));
    std::printf("\",\n\traw data: %lu bytes\n", static_cast<unsigned long>(pt->len));
}

void list_encrypted(const Encrypted *ed)
{
    if (!ed->buf) return; // rejected
    if (ed->len)
        std::printf(":encrypted data packet:\n\tlength: %lu\n",
                    static_cast<unsigned long>(ed->len) - 10);
    else
        std::printf(":encrypted data packet:\n\tlength: unknown\n");
}

// A trust packet keeps no record: its flag octet is read here.
void list_trust(pkt_body *b)
{
    int c = body_get(b);
    std::printf(":trust packet: flag=%02x\n", c < 0 ? 0 : c);
}

// A packet of a type we do not read, dumped as it comes: eight octets to a
// group, three groups to a line, each line after the first headed by its
// offset. An unbounded body simply ends.
void list_unknown(pkt_body *b, int pkttype)
{
    if (pkttype == PKT_MARKER)
        std::printf(":marker packet:\n");
    else
        std::printf(":unknown packet: type %2d, length %lu\ndump:", pkttype, b->len);
    for (unsigned long i = 0; !b->bounded || b->len; i++) {
        int c = body_get(b);
        if (c == -1 && !b->bounded) break;
        if (i && !(i % 8)) {
            if (!(i % 24))
                std::printf("\n%4lu:", i);
            else
                std::putchar(' ');
        }
        if (c == -1) {
            std::printf(" EOF");
            break;
        }
        std::printf(" %02x", c);
    }
    std::putchar('\n');
}

void list_prefs(const char *what, const uint8_t *p, size_t n)
{
    std::printf("%s", what);
    for (size_t i = 0; i < n; i++)
        std::printf(" %d", p[i]);
}

void list_subpkt(const uint8_t *p, size_t n, int type, int critical, int hashed)
{
    std::printf("\t%s%ssubpkt %d len %u (", critical ? "critical " : "", hashed ? "hashed " : "",
                type, static_cast<unsigned>(n));
    // The types whose listing shows the value need its whole length.
    int min = min_value_length(type);
    if (min > 0 && n < static_cast<size_t>(min)) {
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

} // namespace

int set_packet_listing(int on)
{
    int old = packet_list_mode;
    packet_list_mode = on;
    packet_list_mpi_mode = mpi_print_mode;
    return old;
}

void list_sig_subpkts(const uint8_t *area, int hashed)
{
    if (!area) return;
    subpkt_cursor c = subpkt_area_start(area);
    int type = 0, critical = 0;
    const uint8_t *value = nullptr;
    size_t vlen = 0;
    while (next_sig_subpkt(&c, &type, &critical, &value, &vlen) == 1)
        list_subpkt(value, vlen, type, critical, hashed);
}

void list_signature_head(const pkt_body *b, const Signature *sig)
{
    if (sig->flags.unreadable) return;
    std::printf(":signature packet: algo %d, keyid %08lX%08lX\n"
                "\tversion %d, created %lu, md5len %d, sigclass %02x\n"
                "\tdigest algo %d, begin of digest %02x %02x\n",
                sig->pubkey_algo, static_cast<unsigned long>(sig->keyid[0]),
                static_cast<unsigned long>(sig->keyid[1]), sig->version,
                static_cast<unsigned long>(sig->timestamp),
                b->cut_field == CUT_SIG_MD5_LEN ? -1 : sig->md5_len, sig->sig_class,
                sig->digest_algo, sig->digest_start[0], sig->digest_start[1]);
    if (sig->version == 4) {
        list_sig_subpkts(sig->hashed_data, 1);
        list_sig_subpkts(sig->unhashed_data, 0);
    }
}

void list_signature_values(const Signature *sig)
{
    if (sig->flags.unreadable) return;
    int ndata = pubkey_count_sig(sig->pubkey_algo);
    if (!ndata) {
        std::printf("\tunknown algorithm %d\n", sig->pubkey_algo);
        return;
    }
    list_data_mpis(sig->data, ndata < MAX_SIG_MPIS ? ndata : MAX_SIG_MPIS);
}

void list_packet(pkt_body *b, int pkttype, const Packet *pkt, int rc)
{
    switch (pkttype) {
    case PKT_PUBKEY_ENC: list_pubkey_enc(pkt->pkt.pubkey_enc); break;
    case PKT_SYMKEY_ENC: list_symkey_enc(b, pkt->pkt.symkey_enc); break;
    case PKT_ONEPASS_SIG: list_onepass_sig(pkt->pkt.onepass_sig); break;
    case PKT_PUBLIC_KEY:
    case PKT_PUBLIC_SUBKEY:
    case PKT_SECRET_KEY:
    case PKT_SECRET_SUBKEY: list_key(b, pkttype, pkt); break;
    case PKT_USER_ID:
        if (!rc)
            list_text_body(":user id packet: \"", pkt->pkt.user_id->name,
                           static_cast<size_t>(pkt->pkt.user_id->len));
        break;
    case PKT_OLD_COMMENT:
    case PKT_COMMENT:
        if (!rc)
            list_text_body(pkttype == PKT_OLD_COMMENT ? ":OpenPGP draft comment packet: \""
                                                      : ":comment packet: \"",
                           pkt->pkt.comment->data, static_cast<size_t>(pkt->pkt.comment->len));
        break;
    case PKT_TRUST: list_trust(b); break;
    case PKT_LITERAL:
        if (!rc) list_literal(pkt->pkt.literal);
        break;
    case PKT_COMPRESSED:
        if (!rc) std::printf(":compressed packet: algo=%d\n", pkt->pkt.compressed->algorithm);
        break;
    case PKT_ENCRYPTED: list_encrypted(pkt->pkt.encrypted); break;
    case PKT_SIGNATURE: break; // in two steps, by the worker
    default: list_unknown(b, pkttype); break;
    }
}
