// Signature checking: the time and algorithm tests, the signature trailer
// that goes into the hash, the frame handed to the public-key algorithm,
// and what each class of key signature hashes.
#include "keys/sig-check.h"

#include "cipher/md.h"
#include "cipher/pubkey.h"
#include "keyring/getkey.h"
#include "mpi/mpi.h"
#include "packet/packet.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/status.h"
#include "util/util.h"

#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>

namespace
{

// The outcomes of the latest verifications. An import checks the
// self-signatures of each key, and the trust database checks them again
// when it takes the key in; the public-key operation is the costly part of
// a check, and its outcome depends on nothing but its inputs. Each is kept
// under a digest of all of them: the algorithm, the key's public MPIs, the
// value handed over and the signature's MPIs.
const size_t VERIFY_MEMO_SIZE = 16384;
std::unordered_map<std::string, int> verify_memo;
std::deque<std::string> verify_memo_order;

void hash_mpi_octets(md_handle md, MPI a)
{
    unsigned n = 0;
    unsigned char *p = a ? mpi_to_bytes(a, &n, nullptr) : nullptr;
    md_putbyte(md, static_cast<int>(n >> 8 & 0xff));
    md_putbyte(md, static_cast<int>(n & 0xff));
    if (n) md_write(md, p, n);
    m_free(p);
}

std::string verify_memo_key(const PublicKey *pk, MPI value, const Signature *sig)
{
    md_handle md = md_new(DIGEST_ALGO_SHA1, 0);
    md_putbyte(md, pk->pubkey_algo);
    int npkey = pubkey_count_pkey(pk->pubkey_algo);
    for (int i = 0; i < npkey && i < MAX_PKEY_MPIS; i++)
        hash_mpi_octets(md, pk->pkey[i]);
    hash_mpi_octets(md, value);
    md_putbyte(md, sig->pubkey_algo);
    int nsig = pubkey_count_sig(sig->pubkey_algo);
    for (int i = 0; i < nsig && i < MAX_SIG_MPIS; i++)
        hash_mpi_octets(md, sig->data[i]);
    md_finish(md);
    std::string key(reinterpret_cast<const char *>(md_read(md, DIGEST_ALGO_SHA1)), 20);
    md_release(md);
    return key;
}

int memo_verify(PublicKey *pk, MPI value, Signature *sig, int (*cmp)(void *, MPI))
{
    std::string key = verify_memo_key(pk, value, sig);
    auto it = verify_memo.find(key);
    if (it != verify_memo.end()) return it->second;
    int rc = pubkey_verify(pk->pubkey_algo, value, sig->data, pk->pkey, cmp, nullptr);
    if (verify_memo_order.size() >= VERIFY_MEMO_SIZE) {
        verify_memo.erase(verify_memo_order.front());
        verify_memo_order.pop_front();
    }
    verify_memo.emplace(key, rc);
    verify_memo_order.push_back(std::move(key));
    return rc;
}

// Algorithms that recover the hash from the signature would compare it
// through this; ElGamal and DSA never call it.
int cmp_help(void *, MPI)
{
    return -1;
}

// The first n MPIs are all there. A key or signature packet too short for
// its algorithm leaves slots empty, and nothing may compute on those.
bool mpis_present(MPI *a, int n)
{
    if (n <= 0) return false;
    for (int i = 0; i < n; i++)
        if (!a[i]) return false;
    return true;
}

// The context of a keyblock signature begins with the primary key, and the
// signatures of one keyblock hash the same key one after another: the
// context after the key is kept and copied for as long as the key is the
// same (compared by what goes into the hash: version, creation time, v3
// validity, algorithm, public MPIs). Keys without MPI counts are hashed
// each time.
struct hashed_key {
    PublicKey *pk;
    int algo;
    md_handle md;
};
hashed_key last_hashed;

bool hashes_alike(const PublicKey *a, const PublicKey *b)
{
    return a->version == b->version && !compare_public_keys(a, b);
}

md_handle md_after_key(int algo, PublicKey *pk)
{
    bool keep = pubkey_count_pkey(pk->pubkey_algo) > 0;
    if (keep && last_hashed.md && last_hashed.algo == algo && hashes_alike(last_hashed.pk, pk))
        return md_dup(last_hashed.md);
    md_handle md = md_new(algo, 0);
    hash_public_key_packet(md, pk);
    if (keep) {
        if (last_hashed.md) {
            md_release(last_hashed.md);
            free_public_key_record(last_hashed.pk);
        }
        last_hashed.pk = copy_public_key_record(nullptr, pk);
        last_hashed.algo = algo;
        last_hashed.md = md_dup(md);
    }
    return md;
}

// The signature's own material that follows the signed data in the hash.
void hash_sig_trailer(md_handle digest, const Signature *sig)
{
    if (sig->version >= 4) {
        md_putbyte(digest, sig->version);
        md_putbyte(digest, sig->sig_class);
        md_putbyte(digest, sig->pubkey_algo);
        md_putbyte(digest, sig->digest_algo);
        size_t n;
        if (sig->hashed_data) {
            n = opaque_data_length(sig->hashed_data);
            md_write(digest, sig->hashed_data, n + 2);
            n += 6;
        } else {
            n = 6;
        }
        // The final count covers the fields above and the area, not the
        // trailer itself.
        md_putbyte(digest, sig->version);
        md_putbyte(digest, 0xff);
        md_putbyte(digest, static_cast<int>(n >> 24 & 0xff));
        md_putbyte(digest, static_cast<int>(n >> 16 & 0xff));
        md_putbyte(digest, static_cast<int>(n >> 8 & 0xff));
        md_putbyte(digest, static_cast<int>(n & 0xff));
    } else {
        md_putbyte(digest, sig->sig_class);
        uint32_t a = sig->timestamp;
        md_putbyte(digest, static_cast<int>(a >> 24 & 0xff));
        md_putbyte(digest, static_cast<int>(a >> 16 & 0xff));
        md_putbyte(digest, static_cast<int>(a >> 8 & 0xff));
        md_putbyte(digest, static_cast<int>(a & 0xff));
    }
}

// A user id as certifications hash it: v4 signatures put a header before
// the octets so that a user id cannot pass for other key material.
void hash_user_id(md_handle md, const UserId *uid, const Signature *sig)
{
    if (sig->version >= 4) {
        uint32_t n = static_cast<uint32_t>(uid->len);
        md_putbyte(md, 0xb4);
        md_putbyte(md, static_cast<int>(n >> 24 & 0xff));
        md_putbyte(md, static_cast<int>(n >> 16 & 0xff));
        md_putbyte(md, static_cast<int>(n >> 8 & 0xff));
        md_putbyte(md, static_cast<int>(n & 0xff));
    }
    md_write(md, reinterpret_cast<const unsigned char *>(uid->name), uid->len);
}

} // namespace

MPI make_digest_frame(int pubkey_algo, md_handle md, int digest_algo, unsigned nbits)
{
    if (!digest_algo) digest_algo = md_get_algo(md);
    int secure = md->secure;

    if (pubkey_algo == 17) {
        // DSA signs the digest itself, cut to the leftmost bits, as many as
        // q has, when it is longer (nbits is then the size of q).
        int len = md_get_length(digest_algo);
        const unsigned char *dp = md_read(md, digest_algo);
        unsigned shift = 0;
        if (static_cast<unsigned>(len) * 8 > nbits) {
            len = static_cast<int>((nbits + 7) / 8);
            shift = static_cast<unsigned>(len) * 8 - nbits;
        }
        unsigned nlimbs = static_cast<unsigned>(len + BYTES_PER_MPI_LIMB - 1) / BYTES_PER_MPI_LIMB;
        MPI frame = secure ? mpi_alloc_secure(nlimbs) : mpi_alloc(nlimbs);
        mpi_from_bytes(frame, dp, static_cast<unsigned>(len), 0);
        if (shift) mpi_shift_right(frame, frame, shift);
        return frame;
    }

    int asnlen, mdlen;
    const unsigned char *asn = md_get_asn(digest_algo, &asnlen, &mdlen);
    size_t nframe = (nbits + 7) / 8;
    // 0, algorithm, at least two 0xFF, 0, prefix, digest. A key too short
    // for that cannot carry a signature of this digest: an error for the
    // check to report, not the end of the program.
    if (nframe < static_cast<size_t>(mdlen) + static_cast<size_t>(asnlen) + 5) {
        log_error("can't encode a %d bit MD into a %d bits frame\n", mdlen * 8,
                  static_cast<int>(nbits));
        return nullptr;
    }
    unsigned char *frame =
        static_cast<unsigned char *>(secure ? m_alloc_secure(nframe) : m_alloc(nframe));
    size_t n = 0;
    frame[n++] = 0;
    // RSA signatures carry the block type 1 of PKCS #1 v1.5 here, as every
    // RSA signer writes them; the other algorithms the digest's number.
    frame[n++] = static_cast<unsigned char>(pubkey_algo >= 1 && pubkey_algo <= 3 ? 1 : digest_algo);
    size_t i = nframe - mdlen - asnlen - 3;
    SRL_ASSERT(i > 1);
    std::memset(frame + n, 0xff, i);
    n += i;
    frame[n++] = 0;
    std::memcpy(frame + n, asn, asnlen);
    n += asnlen;
    std::memcpy(frame + n, md_read(md, digest_algo), mdlen);
    n += mdlen;
    SRL_ASSERT(n == nframe);

    unsigned nlimbs = static_cast<unsigned>((nframe + BYTES_PER_MPI_LIMB - 1) / BYTES_PER_MPI_LIMB);
    MPI a = secure ? mpi_alloc_secure(nlimbs) : mpi_alloc(nlimbs);
    mpi_from_bytes(a, frame, static_cast<unsigned>(nframe), 0);
    m_free(frame);
    return a;
}

int check_signature_with_key(PublicKey *pk, Signature *sig, md_handle digest)
{
    if (pk->version == 4 && pk->pubkey_algo == 16) {
        log_info("this is a PGP generated ElGamal key which is NOT secure for "
                 "signatures!\n");
        return VEKERR_UNKNOWN_PUBKEY_ALGO;
    }

    if (pk->timestamp > sig->timestamp) {
        unsigned long d = pk->timestamp - sig->timestamp;
        if (d == 1)
            log_info("public key is %lu second newer than the signature\n", d);
        else
            log_info("public key is %lu seconds newer than the signature\n", d);
        return VEKERR_TIMESTAMP_CONFLICT;
    }

    uint32_t cur_time = make_timestamp();
    if (pk->timestamp > cur_time) {
        unsigned long d = pk->timestamp - cur_time;
        if (d == 1)
            log_info("key has been created %lu second in future (time warp or clock "
                     "problem)\n",
                     d);
        else
            log_info("key has been created %lu seconds in future (time warp or clock "
                     "problem)\n",
                     d);
        return VEKERR_TIMESTAMP_CONFLICT;
    }

    if (pk->expiredate && pk->expiredate < cur_time) {
        log_info("NOTE: signature key expired %s\n", asctimestamp(pk->expiredate));
        write_status(STATUS_SIGEXPIRED);
    }

    if (int rc = digest_check_id(sig->digest_algo)) return rc;
    if (int rc = pubkey_check_usage(sig->pubkey_algo, 0)) return rc;
    // The key must be of a known algorithm too: for an unknown one its
    // first slot holds the opaque packet body, not an MPI.
    if (int rc = pubkey_check_usage(pk->pubkey_algo, 0)) return rc;
    if (!mpis_present(pk->pkey, pubkey_count_pkey(pk->pubkey_algo))) return VEKERR_BAD_PUBLIC_KEY;
    if (!mpis_present(sig->data, pubkey_count_sig(sig->pubkey_algo))) return VEKERR_BAD_SIGNATURE;

    // Detached data and key signatures come with a context that does not
    // run the signature's algorithm yet.
    md_enable(digest, sig->digest_algo);
    hash_sig_trailer(digest, sig);
    md_finish(digest);

    // DSA's frame is sized by q, the others' by the first public MPI.
    unsigned nbits = mpi_bit_count(pk->pkey[pk->pubkey_algo == 17 ? 1 : 0]);
    MPI result = make_digest_frame(pk->pubkey_algo, digest, sig->digest_algo, nbits);
    // A key too short to hold the frame cannot carry a good signature.
    if (!result) return VEKERR_BAD_PUBLIC_KEY;
    int rc = memo_verify(pk, result, sig, cmp_help);
    mpi_free(result);

    if (!rc && sig->flags.unknown_critical) {
        log_info("assuming bad signature due to an unknown critical bit\n");
        rc = VEKERR_BAD_SIGNATURE;
    }
    sig->flags.checked = 1;
    sig->flags.valid = !rc;
    return rc;
}

int check_data_signature(Signature *sig, md_handle digest)
{
    if (sig->pubkey_algo >= 1 && sig->pubkey_algo <= 3) write_status(STATUS_RSA_OR_IDEA);
    PublicKey *pk = static_cast<PublicKey *>(m_alloc_clear(sizeof *pk));
    int rc;
    if (get_public_key(pk, sig->keyid))
        rc = VEKERR_PUBLIC_KEY_NOT_FOUND;
    else
        rc = check_signature_with_key(pk, sig, digest);
    free_public_key_record(pk);
    return rc;
}

int check_keyblock_signature(KeyblockNode *root, KeyblockNode *node, int *is_selfsig)
{
    return check_keyblock_signature_after(root, node, kbnode_find_prev(root, node, PKT_USER_ID),
                                          kbnode_find_prev(root, node, PKT_PUBLIC_SUBKEY),
                                          is_selfsig);
}

int check_keyblock_signature_after(KeyblockNode *root, KeyblockNode *node, KeyblockNode *last_uid,
                                   KeyblockNode *last_subkey, int *is_selfsig)
{
    if (is_selfsig) *is_selfsig = 0;
    SRL_ASSERT(root->pkt->pkttype == PKT_PUBLIC_KEY);
    SRL_ASSERT(node->pkt->pkttype == PKT_SIGNATURE);
    PublicKey *pk = root->pkt->pkt.public_key;
    Signature *sig = node->pkt->pkt.signature;
    int algo = sig->digest_algo;
    if (int rc = digest_check_id(algo)) return rc;

    int rc;
    md_handle md;
    if (sig->sig_class == 0x20) {
        md = md_after_key(algo, pk);
        rc = check_signature_with_key(pk, sig, md);
        md_release(md);
    } else if (sig->sig_class == 0x28 || sig->sig_class == 0x18) {
        KeyblockNode *snode = last_subkey;
        if (snode) {
            md = md_after_key(algo, pk);
            hash_public_key_packet(md, snode->pkt->pkt.public_key);
            if (sig->sig_class == 0x18 && is_selfsig) {
                uint32_t keyid[2];
                keyid_of_public_key(pk, keyid);
                if (keyid[0] == sig->keyid[0] && keyid[1] == sig->keyid[1]) *is_selfsig = 1;
            }
            rc = check_signature_with_key(pk, sig, md);
            md_release(md);
        } else {
            if (sig->sig_class == 0x28)
                log_error("no subkey for subkey revocation packet\n");
            else
                log_error("no subkey for key signature packet\n");
            rc = VEKERR_UNKNOWN_SIG_CLASS;
        }
    } else {
        KeyblockNode *unode = last_uid;
        if (unode) {
            SRL_ASSERT(unode->pkt->pkttype == PKT_USER_ID);
            md = md_after_key(algo, pk);
            hash_user_id(md, unode->pkt->pkt.user_id, sig);
            uint32_t keyid[2];
            keyid_of_public_key(pk, keyid);
            if (keyid[0] == sig->keyid[0] && keyid[1] == sig->keyid[1]) {
                if (is_selfsig) *is_selfsig = 1;
                rc = check_signature_with_key(pk, sig, md);
            } else {
                rc = check_data_signature(sig, md);
            }
            md_release(md);
        } else {
            log_error("no user id for key signature packet\n");
            rc = VEKERR_UNKNOWN_SIG_CLASS;
        }
    }
    return rc;
}
