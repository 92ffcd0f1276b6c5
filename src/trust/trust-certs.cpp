// Certifications of a key's user ids: one signature-record entry per
// certifier, shadow directories (with hint lists) for certifiers not yet in
// the database, and the check of those certifications once the certifier's
// key arrives.
#include "trust/trust-internal.h"
#include "trust/sorted-list.h"

#include "cipher/rmd160.h"
#include "util/settings.h"
#include "keyring/getkey.h"
#include "keys/sig-check.h"
#include "packet/packet.h"
#include "util/errors.h"
#include "util/memory.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <unordered_map>
#include <vector>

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

// Set by the tests: every certification walks its user id's whole chain.
bool walk_every_certification = false;

// One certification (or certification revocation) of a user id, as it
// goes over the user id's entries.
struct cert_visit {
    KeyblockNode *keyblock;
    KeyblockNode *uidnode;
    KeyblockNode *last_subkey;
    KeyblockNode *signode;
    Signature *sig;
    const uint32_t *keyid;
    TrustRecord *urec;
    uint32_t lid;    // the key's
    uint32_t pk_lid; // the certifier's; 0 when it has neither a directory nor a shadow one
    int revoke;
    int recheck;
    uint8_t rflag;
    bool found; // the certifier's entry was met
};

int check_certification(const cert_visit &v)
{
    return check_keyblock_signature_after(v.keyblock, v.signode, v.uidnode, v.last_subkey, nullptr);
}

// Entry i of rec (not empty), met by the certification: the certifier's
// first entry is brought up to date and any further one deleted; an entry
// naming a shadow directory of the certification's issuer is marked as
// having no key. True when the entry changed.
bool visit_entry(cert_visit &v, TrustRecord &rec, int i)
{
    uint32_t elid = rec.r.sig.sig[i].lid;
    if (v.pk_lid && elid == v.pk_lid) {
        if (v.found) {
            sig_info(v.keyid, v.lid, v.urec, v.sig, "Duplicated certificate - deleted");
            rec.r.sig.sig[i].lid = 0;
            rec.r.sig.sig[i].flag = 0;
            return true;
        }
        v.found = true;
    }
    uint8_t flag = rec.r.sig.sig[i].flag;
    if (!v.recheck && !((v.revoke || !(flag & SIGF_CHECKED)) && !(flag & SIGF_NOPUBKEY)))
        return false;
    TrustRecord tmp;
    read_trust_record(elid, &tmp, 0);
    uint8_t nf;
    if (tmp.rectype == RECTYPE_DIR) {
        if (elid != v.pk_lid) return false; // another certifier's entry
        int rc = check_certification(v);
        if (!rc) {
            nf = SIGF_CHECKED | SIGF_VALID | v.rflag;
            if (settings.verbose)
                sig_info(v.keyid, v.lid, v.urec, v.sig,
                         v.revoke ? "Valid certificate revocation" : "Good certificate");
        } else if (rc == VEKERR_PUBLIC_KEY_NOT_FOUND) {
            nf = SIGF_NOPUBKEY | v.rflag;
        } else {
            nf = SIGF_CHECKED | v.rflag;
            sig_info_rc(v.keyid, v.lid, v.urec, v.sig,
                        v.revoke ? "Invalid certificate revocation" : "Invalid certificate", rc);
        }
    } else if (tmp.rectype == RECTYPE_SDIR) {
        if (tmp.r.sdir.keyid[0] != v.sig->keyid[0] || tmp.r.sdir.keyid[1] != v.sig->keyid[1] ||
            (tmp.r.sdir.pubkey_algo && tmp.r.sdir.pubkey_algo != v.sig->pubkey_algo))
            return false;
        if (!(flag & SIGF_NOPUBKEY))
            log_info("uid %08lX.%lu/%02X%02X: has shadow dir %lu but is not yet marked.\n",
                     (unsigned long)v.keyid[1], (unsigned long)v.lid, v.urec->r.uid.name_hash[18],
                     v.urec->r.uid.name_hash[19], (unsigned long)elid);
        nf = SIGF_NOPUBKEY | v.rflag;
    } else {
        log_error("sig record %lu[%d] points to wrong record.\n", (unsigned long)rec.recnum, i);
        trustdb_corrupted();
    }
    if (nf == flag) return false;
    rec.r.sig.sig[i].flag = nf;
    return true;
}

// The entry of a certifier the user id has no entry of yet: the certifier's
// number (for one without a key, its shadow directory's) and the flags.
void new_entry(cert_visit &v, uint32_t *newlid, uint8_t *newflag)
{
    int rc = v.pk_lid ? check_certification(v) : VEKERR_PUBLIC_KEY_NOT_FOUND;
    if (!rc) {
        if (settings.verbose)
            sig_info(v.keyid, v.lid, v.urec, v.sig,
                     v.revoke ? "Valid certificate revocation" : "Good certificate");
        *newlid = v.pk_lid;
        *newflag = SIGF_CHECKED | SIGF_VALID | v.rflag;
    } else if (rc == VEKERR_PUBLIC_KEY_NOT_FOUND) {
        if (settings.verbose > 1) sig_info(v.keyid, v.lid, v.urec, v.sig, error_string(rc));
        *newlid = add_shadow_hint(v.sig, v.lid);
        *newflag = SIGF_NOPUBKEY | v.rflag;
    } else {
        sig_info_rc(v.keyid, v.lid, v.urec, v.sig,
                    v.revoke ? "Invalid certificate revocation" : "Invalid certificate", rc);
        // A certifier the database knows keeps its own LID in the entry,
        // so that the next refresh finds the entry again.
        *newlid = v.pk_lid;
        *newflag = SIGF_CHECKED | v.rflag;
    }
}

// A new first record of the user id's chain holding one entry.
void prepend_sig_record(cert_visit &v, uint32_t newlid, uint8_t newflag, TrustRecord *rec)
{
    std::memset(rec, 0, sizeof *rec);
    rec->rectype = RECTYPE_SIG;
    rec->recnum = tdbio_alloc_record();
    if (!rec->recnum) trustdb_corrupted();
    rec->r.sig.lid = v.lid;
    rec->r.sig.next = v.urec->r.uid.sig_list;
    rec->r.sig.sig[0].lid = newlid;
    rec->r.sig.sig[0].flag = newflag;
    write_trust_record(rec);
    v.urec->r.uid.sig_list = rec->recnum;
    write_trust_record(v.urec);
}

// The certification against the entries as the chain holds them, from its
// head: every entry is met, the new entry goes to the first empty slot.
void update_by_walk(cert_visit &v)
{
    uint32_t empty_rec = 0;
    int empty_slot = -1;
    TrustRecord rec;
    chain_walk w;
    walk_start(&w);
    for (uint32_t r = v.urec->r.uid.sig_list; r; r = rec.r.sig.next) {
        read_chained(&w, r, &rec, RECTYPE_SIG, v.lid);
        bool changed = false;
        for (int i = 0; i < SIGS_PER_RECORD; i++) {
            if (!rec.r.sig.sig[i].lid) {
                if (empty_slot < 0) {
                    empty_rec = r;
                    empty_slot = i;
                }
                continue;
            }
            if (visit_entry(v, rec, i)) changed = true;
        }
        if (changed) write_trust_record(&rec);
    }
    if (v.found) return;

    uint32_t newlid;
    uint8_t newflag;
    new_entry(v, &newlid, &newflag);
    if (empty_slot >= 0) {
        read_trust_record(empty_rec, &rec, RECTYPE_SIG);
        rec.r.sig.sig[empty_slot].lid = newlid;
        rec.r.sig.sig[empty_slot].flag = newflag;
        write_trust_record(&rec);
        return;
    }
    prepend_sig_record(v, newlid, newflag, &rec);
}

uint64_t keyid64(const uint32_t *keyid)
{
    return (uint64_t(keyid[0]) << 32) | keyid[1];
}

// Reads a record with the logger muted: false when the read failed or had
// anything to say.
bool read_quietly(uint32_t recnum, TrustRecord *rec, int rectype)
{
    unsigned said = log_get_message_count();
    int was = log_set_muted(1);
    int rc = tdbio_get_record(recnum, rec, rectype);
    log_set_muted(was);
    return !rc && log_get_message_count() == said;
}

} // namespace

void trustdb_test_walk_certifications(int on)
{
    walk_every_certification = on != 0;
}

// The index. A walk for a certification has an effect on three kinds of
// entries only: those naming the certifier's number, those naming a shadow
// directory of the issuer's key id, and the first empty slot; every other
// entry is passed over (after a read of the record it names, which the
// index made sure is quiet). So the index keeps the chain's records, the
// entries by the number they name and, for those naming a shadow
// directory, by its key id, and the empty slots in chain order; a
// certification visits its few entries in chain order, just as the walk
// would have met them, and writes the records the walk would have written.
struct cert_entries::state {
    enum { unread, indexed, walking } mode = unread;
    cert_visit base; // what every certification of the user id shares
    // Where an entry is: its record (an index into recs) and slot; pos
    // orders the entries as the chain does.
    struct slot_ref {
        int64_t pos;
        uint32_t rec;
        int slot;
        bool operator<(const slot_ref &o) const { return pos < o.pos; }
    };
    // What an entry's number names (a directory, or the shadow directory
    // of a key id) and the entries naming it.
    struct lid_entries {
        bool shadow;
        uint64_t keyid;
        sorted_list<slot_ref> refs;
    };
    std::vector<TrustRecord> recs; // the chain's records, as last written
    std::vector<int64_t> rank;     // each one's place in the chain
    int64_t head_rank = 0;
    std::unordered_map<uint32_t, lid_entries> by_lid;
    std::unordered_map<uint64_t, sorted_list<slot_ref>> by_shadow_keyid;
    std::set<slot_ref> empty;
    std::vector<slot_ref> met; // kept for its capacity

    slot_ref ref(uint32_t ri, int slot) const
    {
        return slot_ref{rank[ri] * SIGS_PER_RECORD + slot, ri, slot};
    }
    uint32_t lid_at(const slot_ref &r) const { return recs[r.rec].r.sig.sig[r.slot].lid; }

    // Learns what the number names; false when that record is neither a
    // directory nor a shadow directory, or cannot be read quietly.
    bool learn(uint32_t elid)
    {
        if (by_lid.count(elid)) return true;
        TrustRecord tmp;
        if (!read_quietly(elid, &tmp, 0)) return false;
        if (tmp.rectype == RECTYPE_DIR)
            by_lid[elid] = lid_entries{false, 0, {}};
        else if (tmp.rectype == RECTYPE_SDIR)
            by_lid[elid] = lid_entries{true, keyid64(tmp.r.sdir.keyid), {}};
        else
            return false;
        return true;
    }

    // An entry (of a learnt number) indexed, or no longer.
    void add(const slot_ref &r)
    {
        lid_entries &e = by_lid[lid_at(r)];
        e.refs.insert(r);
        if (e.shadow) by_shadow_keyid[e.keyid].insert(r);
    }
    void remove(const slot_ref &r, uint32_t elid)
    {
        lid_entries &e = by_lid[elid];
        e.refs.erase(r);
        if (e.shadow) by_shadow_keyid[e.keyid].erase(r);
    }

    // Reads the user id's chain; false when the chain is damaged or an entry
    // names a record the walk would complain about.
    bool build()
    {
        chain_walk w;
        walk_start(&w);
        TrustRecord rec;
        for (uint32_t r = base.urec->r.uid.sig_list; r; r = rec.r.sig.next) {
            if (++w.steps > w.limit) return false;
            if (!read_quietly(r, &rec, RECTYPE_SIG) || rec.r.sig.lid != base.lid) return false;
            recs.push_back(rec);
            rank.push_back(int64_t(rank.size()));
        }
        for (uint32_t ri = 0; ri < recs.size(); ri++) {
            for (int i = 0; i < SIGS_PER_RECORD; i++) {
                slot_ref r = ref(ri, i);
                uint32_t elid = lid_at(r);
                if (!elid) {
                    empty.insert(r);
                    continue;
                }
                if (!learn(elid)) return false;
                add(r);
            }
        }
        return true;
    }

    void update(cert_visit &v)
    {
        // The entries the walk would act on, in chain order.
        met.clear();
        if (v.pk_lid) {
            auto it = by_lid.find(v.pk_lid);
            if (it != by_lid.end()) it->second.refs.append_to(met);
        }
        auto it = by_shadow_keyid.find(keyid64(v.sig->keyid));
        if (it != by_shadow_keyid.end()) {
            size_t mine = met.size();
            it->second.append_to(met);
            // Those naming the certifier's own number are there already.
            met.erase(std::remove_if(met.begin() + long(mine), met.end(),
                                     [&](const slot_ref &r) { return lid_at(r) == v.pk_lid; }),
                      met.end());
            std::inplace_merge(met.begin(), met.begin() + long(mine), met.end());
        }

        for (size_t i = 0; i < met.size();) {
            uint32_t ri = met[i].rec;
            bool changed = false;
            for (; i < met.size() && met[i].rec == ri; i++) {
                uint32_t elid = lid_at(met[i]);
                if (!visit_entry(v, recs[ri], met[i].slot)) continue;
                changed = true;
                if (!lid_at(met[i])) {
                    remove(met[i], elid);
                    empty.insert(met[i]);
                }
            }
            if (changed) write_trust_record(&recs[ri]);
        }
        if (v.found) return;

        uint32_t newlid;
        uint8_t newflag;
        new_entry(v, &newlid, &newflag);
        slot_ref r;
        if (!empty.empty()) {
            r = *empty.begin();
            empty.erase(empty.begin());
            TrustRecord &rec = recs[r.rec];
            rec.r.sig.sig[r.slot].lid = newlid;
            rec.r.sig.sig[r.slot].flag = newflag;
            write_trust_record(&rec);
        } else {
            TrustRecord rec;
            prepend_sig_record(v, newlid, newflag, &rec);
            recs.push_back(rec);
            rank.push_back(--head_rank);
            uint32_t ri = uint32_t(recs.size() - 1);
            for (int k = 1; k < SIGS_PER_RECORD; k++)
                empty.insert(ref(ri, k));
            r = ref(ri, 0);
        }
        // A number the walk could not pass over quietly: walk from now on.
        if (!learn(newlid)) {
            mode = walking;
            return;
        }
        add(r);
    }
};

cert_entries::cert_entries(KeyblockNode *keyblock, KeyblockNode *uidnode, KeyblockNode *last_subkey,
                           const uint32_t *keyid, TrustRecord *drec, TrustRecord *urec, int recheck)
    : st(new state)
{
    cert_visit &b = st->base;
    std::memset(&b, 0, sizeof b);
    b.keyblock = keyblock;
    b.uidnode = uidnode;
    b.last_subkey = last_subkey;
    b.keyid = keyid;
    b.urec = urec;
    b.lid = drec->recnum;
    b.recheck = recheck;
}

cert_entries::~cert_entries() = default;

void cert_entries::update(KeyblockNode *signode, int revoke)
{
    cert_visit v = st->base;
    v.signode = signode;
    v.sig = signode->pkt->pkt.signature;
    v.revoke = revoke;
    v.rflag = revoke ? SIGF_REVOKED : 0;
    v.pk_lid = certifier_lid(v.sig);
    v.found = false;
    if (walk_every_certification) st->mode = state::walking;
    if (st->mode == state::unread) st->mode = st->build() ? state::indexed : state::walking;
    if (st->mode == state::walking)
        update_by_walk(v);
    else
        st->update(v);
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
