// The records of a key deleted from the keyrings. Its directory becomes the
// key's shadow directory: the certifications by it that other keys' records
// hold keep naming its number, which the key takes over again if it comes
// back, and a check of the database no longer looks for its keyblock.
#include "trust/trust-internal.h"

#include "packet/packet.h"
#include "trust/tdbio.h"
#include "util/errors.h"

#include <cstring>

namespace
{

// Frees a chain of records of one type owned by the directory `lid`.
void free_chain(uint32_t first, int rectype, uint32_t lid)
{
    chain_walk w;
    walk_start(&w);
    for (uint32_t r = first; r;) {
        TrustRecord rec;
        read_chained(&w, r, &rec, rectype, lid);
        uint32_t next = rectype == RECTYPE_KEY    ? rec.r.key.next
                        : rectype == RECTYPE_UID  ? rec.r.uid.next
                        : rectype == RECTYPE_PREF ? rec.r.pref.next
                                                  : rec.r.sig.next;
        if (rectype == RECTYPE_UID) {
            free_chain(rec.r.uid.pref_list, RECTYPE_PREF, lid);
            free_chain(rec.r.uid.sig_list, RECTYPE_SIG, lid);
        }
        free_trust_record(r);
        r = next;
    }
}

} // namespace

int forget_trust_record(PublicKey *pk)
{
    if (!tdbio_file_name()) return 0;
    if (tdbio_is_read_only()) return VEKERR_FILE_WRITE;
    TrustRecord drec;
    int rc = get_dir_record(pk, &drec);
    if (rc) return rc == -1 ? 0 : rc;
    uint32_t lid = drec.recnum;
    uint32_t keyid[2];
    keyid_of_public_key(pk, keyid);
    rc = tdbio_begin_txn();
    if (rc) return rc;
    free_chain(drec.r.dir.key_list, RECTYPE_KEY, lid);
    free_chain(drec.r.dir.uid_list, RECTYPE_UID, lid);
    if (drec.r.dir.cache_rec) free_trust_record(drec.r.dir.cache_rec);
    TrustRecord sdir;
    std::memset(&sdir, 0, sizeof sdir);
    sdir.rectype = RECTYPE_SDIR;
    sdir.recnum = lid;
    sdir.r.sdir.lid = lid;
    sdir.r.sdir.keyid[0] = keyid[0];
    sdir.r.sdir.keyid[1] = keyid[1];
    sdir.r.sdir.pubkey_algo = pk->pubkey_algo;
    write_trust_record(&sdir);
    pk->local_id = 0;
    mark_validity_cache_stale();
    return tdbio_commit_txn();
}
