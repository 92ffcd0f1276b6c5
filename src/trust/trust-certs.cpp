// Certifications of a key's user ids: one signature-record entry per
// certifier, shadow directories (with hint lists) for certifiers not yet in
// the database, and the check of those certifications once the certifier's
// key arrives.
#include "trust/trust-internal.h"

#include "cipher/rmd160.h"
#include "util/settings.h"
#include "keyring/getkey.h"
#include "keys/sig-check.h"
#include "packet/packet.h"
#include "util/errors.h"
#include "util/memory.h"

#include <cstring>

namespace
{

void sig_info(const uint32_t *keyid, uint32_t lid, const TrustRecord *urec, const Signature *sig,
              const char *text)
{
    log_info("sig %08lX.%lu/%02X%02X/%08lX: %s\n", (unsigned long)keyid[1], (unsigned long)lid,
             urec->r.uid.name_hash[18], urec->r.uid.name_hash[19], (unsigned long)sig->keyid[1],
             text);
}

void sig_info_rc(const uint32_t *keyid, uint32_t lid, const TrustRecord *urec, const Signature *sig,
                 const char *text, int rc)
{
    log_info("sig %08lX.%lu/%02X%02X/%08lX: %s: %s\n", (unsigned long)keyid[1], (unsigned long)lid,
             urec->r.uid.name_hash[18], urec->r.uid.name_hash[19], (unsigned long)sig->keyid[1],
             text, error_string(rc));
}

// The LID under which the certifier of sig is known: its directory, else
// its shadow directory; 0 when it has neither.
uint32_t certifier_lid(Signature *sig)
{
    PublicKey *pk = static_cast<PublicKey *>(m_alloc_clear(sizeof *pk));
    uint32_t lid = 0;
    TrustRecord rec;
    if (!get_public_key(pk, sig->keyid)) {
        if (pk->local_id) {
            lid = pk->local_id;
        } else {
            int rc = tdbio_search_dir_by_key(pk, &rec);
            if (!rc)
                lid = rec.recnum;
            else if (rc != -1)
                trustdb_corrupted();
        }
    }
    free_public_key_record(pk);
    if (!lid) {
        int rc = tdbio_search_shadow_dir(sig->keyid, sig->pubkey_algo, &rec);
        if (!rc)
            lid = rec.recnum;
        else if (rc != -1)
            trustdb_corrupted();
    }
    return lid;
}

// Records the key `lid` in the hint list of the shadow directory of the
// signature's issuer, made when missing; returns the shadow directory's
// number.
uint32_t add_shadow_hint(Signature *sig, uint32_t lid)
{
    TrustRecord sdir, hl;
    int rc = tdbio_search_shadow_dir(sig->keyid, sig->pubkey_algo, &sdir);
    if (rc && rc != -1) trustdb_corrupted();
    if (rc == -1) {
        std::memset(&sdir, 0, sizeof sdir);
        sdir.rectype = RECTYPE_SDIR;
        sdir.recnum = tdbio_alloc_record();
        if (!sdir.recnum) trustdb_corrupted();
        sdir.r.sdir.lid = sdir.recnum;
        sdir.r.sdir.keyid[0] = sig->keyid[0];
        sdir.r.sdir.keyid[1] = sig->keyid[1];
        sdir.r.sdir.pubkey_algo = sig->pubkey_algo;
        write_trust_record(&sdir);
    }
    uint32_t empty_rec = 0;
    int empty_slot = -1;
    chain_walk w;
    walk_start(&w);
    for (uint32_t r = sdir.r.sdir.hint_list; r; r = hl.r.hlst.next) {
        read_chained(&w, r, &hl, RECTYPE_HLST, 0);
        for (int i = 0; i < ITEMS_PER_HLST_RECORD; i++) {
            if (hl.r.hlst.slot[i] == lid) return sdir.recnum;
            if (!hl.r.hlst.slot[i] && empty_slot < 0) {
                empty_rec = r;
                empty_slot = i;
            }
        }
    }
    if (empty_slot >= 0) {
        read_trust_record(empty_rec, &hl, RECTYPE_HLST);
        hl.r.hlst.slot[empty_slot] = lid;
        write_trust_record(&hl);
        return sdir.recnum;
    }
    std::memset(&hl, 0, sizeof hl);
    hl.rectype = RECTYPE_HLST;
    hl.recnum = tdbio_alloc_record();
    if (!hl.recnum) trustdb_corrupted();
    hl.r.hlst.next = sdir.r.sdir.hint_list;
    hl.r.hlst.slot[0] = lid;
    write_trust_record(&hl);
    sdir.r.sdir.hint_list = hl.recnum;
    write_trust_record(&sdir);
    return sdir.recnum;
}

} // namespace

void update_cert_entry(KeyblockNode *keyblock, KeyblockNode *signode, const uint32_t *keyid,
                       TrustRecord *drec, TrustRecord *urec, int revoke, int recheck)
{
    Signature *sig = signode->pkt->pkt.signature;
    uint32_t lid = drec->recnum;
    uint32_t pk_lid = certifier_lid(sig);
    uint8_t rflag = revoke ? SIGF_REVOKED : 0;

    uint32_t empty_rec = 0;
    int empty_slot = -1;
    bool found = false;
    TrustRecord rec, tmp;
    chain_walk w;
    walk_start(&w);
    for (uint32_t r = urec->r.uid.sig_list; r; r = rec.r.sig.next) {
        read_chained(&w, r, &rec, RECTYPE_SIG, lid);
        bool changed = false;
        for (int i = 0; i < SIGS_PER_RECORD; i++) {
            uint32_t elid = rec.r.sig.sig[i].lid;
            if (!elid) {
                if (empty_slot < 0) {
                    empty_rec = r;
                    empty_slot = i;
                }
                continue;
            }
            if (pk_lid && elid == pk_lid) {
                if (found) {
                    sig_info(keyid, lid, urec, sig, "Duplicated certificate - deleted");
                    rec.r.sig.sig[i].lid = 0;
                    rec.r.sig.sig[i].flag = 0;
                    changed = true;
                    continue;
                }
                found = true;
            }
            uint8_t flag = rec.r.sig.sig[i].flag;
            if (!recheck && !((revoke || !(flag & SIGF_CHECKED)) && !(flag & SIGF_NOPUBKEY)))
                continue;
            read_trust_record(elid, &tmp, 0);
            if (tmp.rectype == RECTYPE_DIR) {
                if (elid != pk_lid) continue; // another certifier's entry
                int rc = check_keyblock_signature(keyblock, signode, nullptr);
                uint8_t nf;
                if (!rc) {
                    nf = SIGF_CHECKED | SIGF_VALID | rflag;
                    if (settings.verbose)
                        sig_info(keyid, lid, urec, sig,
                                 revoke ? "Valid certificate revocation" : "Good certificate");
                } else if (rc == VEKERR_PUBLIC_KEY_NOT_FOUND) {
                    nf = SIGF_NOPUBKEY | rflag;
                } else {
                    nf = SIGF_CHECKED | rflag;
                    sig_info_rc(keyid, lid, urec, sig,
                                revoke ? "Invalid certificate revocation" : "Invalid certificate",
                                rc);
                }
                if (nf != flag) {
                    rec.r.sig.sig[i].flag = nf;
                    changed = true;
                }
            } else if (tmp.rectype == RECTYPE_SDIR) {
                if (tmp.r.sdir.keyid[0] != sig->keyid[0] || tmp.r.sdir.keyid[1] != sig->keyid[1] ||
                    (tmp.r.sdir.pubkey_algo && tmp.r.sdir.pubkey_algo != sig->pubkey_algo))
                    continue;
                if (!(flag & SIGF_NOPUBKEY))
                    log_info("uid %08lX.%lu/%02X%02X: has shadow dir %lu but is not yet marked.\n",
                             (unsigned long)keyid[1], (unsigned long)lid, urec->r.uid.name_hash[18],
                             urec->r.uid.name_hash[19], (unsigned long)elid);
                uint8_t nf = SIGF_NOPUBKEY | rflag;
                if (nf != flag) {
                    rec.r.sig.sig[i].flag = nf;
                    changed = true;
                }
            } else {
                log_error("sig record %lu[%d] points to wrong record.\n", (unsigned long)r, i);
                trustdb_corrupted();
            }
        }
        if (changed) write_trust_record(&rec);
    }
    if (found) return;

    // A new entry for this certifier.
    uint32_t newlid;
    uint8_t newflag;
    int rc =
        pk_lid ? check_keyblock_signature(keyblock, signode, nullptr) : VEKERR_PUBLIC_KEY_NOT_FOUND;
    if (!rc) {
        if (settings.verbose)
            sig_info(keyid, lid, urec, sig,
                     revoke ? "Valid certificate revocation" : "Good certificate");
        newlid = pk_lid;
        newflag = SIGF_CHECKED | SIGF_VALID | rflag;
    } else if (rc == VEKERR_PUBLIC_KEY_NOT_FOUND) {
        if (settings.verbose > 1) sig_info(keyid, lid, urec, sig, error_string(rc));
        newlid = add_shadow_hint(sig, lid);
        newflag = SIGF_NOPUBKEY | rflag;
    } else {
        sig_info_rc(keyid, lid, urec, sig,
                    revoke ? "Invalid certificate revocation" : "Invalid certificate", rc);
        // A certifier the database knows keeps its own LID in the entry,
        // so that the next refresh finds the entry again.
        newlid = pk_lid;
        newflag = SIGF_CHECKED | rflag;
    }
    if (empty_slot >= 0) {
        read_trust_record(empty_rec, &rec, RECTYPE_SIG);
        rec.r.sig.sig[empty_slot].lid = newlid;
        rec.r.sig.sig[empty_slot].flag = newflag;
        write_trust_record(&rec);
        return;
    }
    std::memset(&rec, 0, sizeof rec);
    rec.rectype = RECTYPE_SIG;
    rec.recnum = tdbio_alloc_record();
    if (!rec.recnum) trustdb_corrupted();
    rec.r.sig.lid = lid;
    rec.r.sig.next = urec->r.uid.sig_list;
    rec.r.sig.sig[0].lid = newlid;
    rec.r.sig.sig[0].flag = newflag;
    write_trust_record(&rec);
    urec->r.uid.sig_list = rec.recnum;
    write_trust_record(urec);
}

namespace
{

// Checks the certification by `owner_lid` on the user id of `urec` that
// the entry (sigrec, slot) stands for.
void check_hinted_sig(KeyblockNode *keyblock, TrustRecord *sigrec, int slot, uint32_t hint_owner,
                      const TrustRecord *urec, uint32_t lid)
{
    uint8_t flag = sigrec->r.sig.sig[slot].flag;
    uint32_t owner_lid = sigrec->r.sig.sig[slot].lid;
    if (flag & SIGF_CHECKED)
        log_info("NOTE: sig rec %lu[%d] in hintlist of %lu but marked as checked\n",
                 (unsigned long)sigrec->recnum, slot, (unsigned long)hint_owner);
    if (!(flag & SIGF_NOPUBKEY))
        log_info("NOTE: sig rec %lu[%d] in hintlist of %lu but not marked\n",
                 (unsigned long)sigrec->recnum, slot, (unsigned long)hint_owner);

    TrustRecord rec;
    read_trust_record(owner_lid, &rec, 0);
    if (rec.rectype != RECTYPE_DIR) {
        log_error("sig rec %lu[%d] in hintlist of %lu does not point to a dir record\n",
                  (unsigned long)sigrec->recnum, slot, (unsigned long)hint_owner);
        return;
    }
    if (!rec.r.dir.key_list) {
        log_error("lid %lu: no primary key\n", (unsigned long)owner_lid);
        return;
    }
    read_trust_record(rec.r.dir.key_list, &rec, RECTYPE_KEY);
    uint32_t sigkeyid[2], keyid[2];
    keyid_of_key_record(&rec, sigkeyid);
    keyid_of_public_key(keyblock->pkt->pkt.public_key, keyid);

    KeyblockNode *n = keyblock;
    for (; n; n = n->next) {
        if (n->pkt->pkttype != PKT_USER_ID) continue;
        uint8_t h[20];
        UserId *uid = n->pkt->pkt.user_id;
        rmd160_hash(h, reinterpret_cast<const unsigned char *>(uid->name), size_t(uid->len));
        if (!std::memcmp(h, urec->r.uid.name_hash, 20)) break;
    }
    for (n = n ? n->next : nullptr; n; n = n->next) {
        if (n->pkt->pkttype == PKT_USER_ID) {
            log_info("lid %lu: user id without signature\n", (unsigned long)lid);
            return;
        }
        if (n->pkt->pkttype != PKT_SIGNATURE) continue;
        Signature *sig = n->pkt->pkt.signature;
        if (sig->keyid[0] == sigkeyid[0] && sig->keyid[1] == sigkeyid[1] &&
            ((sig->sig_class >= 0x10 && sig->sig_class <= 0x13) || sig->sig_class == 0x30))
            break;
    }
    if (!n) {
        log_info("lid %lu: user id not found in keyblock\n", (unsigned long)lid);
        return;
    }
    Signature *sig = n->pkt->pkt.signature;
    bool revoke = sig->sig_class == 0x30;
    int selfsig = 0;
    int rc = check_keyblock_signature(keyblock, n, &selfsig);
    if (selfsig) {
        log_error("lid %lu: self-signature in hintlist\n", (unsigned long)lid);
        return;
    }
    uint8_t nf;
    if (!rc) {
        if (settings.verbose)
            sig_info(keyid, lid, urec, sig,
                     revoke ? "Valid certificate revocation" : "Good certificate");
        nf = SIGF_CHECKED | SIGF_VALID | (revoke ? SIGF_REVOKED : 0);
    } else if (rc == VEKERR_PUBLIC_KEY_NOT_FOUND) {
        sig_info(keyid, lid, urec, sig, "very strange: no public key\n");
        nf = SIGF_NOPUBKEY;
    } else {
        sig_info(keyid, lid, urec, sig, error_string(rc));
        nf = SIGF_CHECKED;
    }
    sigrec->r.sig.sig[slot].flag = nf;
    write_trust_record(sigrec);
}

} // namespace

void resolve_hints(uint32_t hint_list, uint32_t owner_lid)
{
    TrustRecord hl;
    chain_walk hw;
    walk_start(&hw);
    for (uint32_t r = hint_list; r;) {
        read_chained(&hw, r, &hl, RECTYPE_HLST, 0);
        for (int i = 0; i < ITEMS_PER_HLST_RECORD; i++) {
            uint32_t lid = hl.r.hlst.slot[i];
            if (!lid) continue;
            TrustRecord drec, krec;
            read_trust_record(lid, &drec, 0);
            if (drec.rectype != RECTYPE_DIR) {
                log_error("hintlist %lu[%d] of %lu does not point to a dir record\n",
                          (unsigned long)r, i, (unsigned long)owner_lid);
                continue;
            }
            if (!drec.r.dir.key_list) {
                log_error("lid %lu does not have a key\n", (unsigned long)lid);
                continue;
            }
            read_trust_record(drec.r.dir.key_list, &krec, RECTYPE_KEY);
            KeyblockNode *keyblock;
            int rc = get_keyblock_by_fpr(&keyblock, krec.r.key.fingerprint, krec.r.key.fpr_length);
            if (rc) {
                log_error("lid %lu: can't get keyblock: %s\n", (unsigned long)lid,
                          error_string(rc));
                continue;
            }
            TrustRecord urec, srec;
            chain_walk uw;
            walk_start(&uw);
            for (uint32_t u = drec.r.dir.uid_list; u; u = urec.r.uid.next) {
                read_chained(&uw, u, &urec, RECTYPE_UID, lid);
                chain_walk sw;
                walk_start(&sw);
                for (uint32_t s = urec.r.uid.sig_list; s; s = srec.r.sig.next) {
                    read_chained(&sw, s, &srec, RECTYPE_SIG, lid);
                    for (int k = 0; k < SIGS_PER_RECORD; k++)
                        if (srec.r.sig.sig[k].lid == owner_lid)
                            check_hinted_sig(keyblock, &srec, k, owner_lid, &urec, lid);
                }
            }
            kbnode_release_all(keyblock);
        }
        uint32_t next = hl.r.hlst.next;
        free_trust_record(r);
        r = next;
    }
}
