// Certification paths: from a key through the keys that certified it to
// one of the user's ultimately trusted keys. They are enumerated shortest
// first by iterative deepening (all paths of length 1, then of length 2,
// ...), each length in the order of a depth-first walk over the
// certifications, so that nothing is collected or sorted and the output
// streams. Also the certification tree of --list-trustdb NAME.
#include "trust/trust-internal.h"

#include "util/settings.h"
#include "keyring/getkey.h"
#include "packet/packet.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/util.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

namespace
{

// One key on the current path, with a cursor into its certifications so that the walk can resume
// where it stopped. It is cleared with memset, so it must stay free of members with constructors.
// Validity stays 0 except for a leaf.
struct path_frame {
    uint32_t lid;
    uint8_t ownertrust;
    uint8_t validity;
    bool leaf; // an ultimately trusted key: the path ends here
    // The position among the certifications of this key.
    uint32_t uid, sig;
    // The next slot of srec to look at; once it reaches SIGS_PER_RECORD the cursor moves to the
    // next signature record.
    int slot;
    // A urec.recnum of 0 means that no user id has been read yet, so uid still names the first
    // one.
    TrustRecord urec, srec;
    chain_walk uw, sw;
};

// The whole state of an enumeration, kept between calls. The stack runs from the root key to the
// deepest key reached, and its size is the length of the path so far.
struct path_enum {
    uint32_t root;
    int maxdepth;
    int length; // the path length of the current pass
    // Tells an empty stack before a pass from an empty stack after it; without it next_path could
    // not know when to raise the length.
    bool root_entered;
    bool emitted; // the top frame is the leaf of a path handed out
    std::vector<path_frame> stack;
    // Pairs of key and signer already reported. Each longer pass walks the same certifications
    // again, so the message would otherwise be repeated.
    std::set<std::pair<uint32_t, uint32_t>> *oops_seen;
    // next_cert_path: the segment of the current path to hand out next.
    size_t segment;
    bool have_path;
};

enum { ENTER_SKIP, ENTER_EXPAND, ENTER_EMIT };

// Tries to put a key on top of the stack. It pushes a frame for ENTER_EXPAND and ENTER_EMIT and
// leaves the stack untouched for ENTER_SKIP.
int enter(path_enum *e, uint32_t lid)
{
    int depth = int(e->stack.size());
    if (depth >= e->maxdepth || depth >= e->length) return ENTER_SKIP;
    // A key may appear only once on a path; this keeps keys that certify each other from forming a
    // loop.
    for (const path_frame &f : e->stack)
        if (f.lid == lid) return ENTER_SKIP;
    TrustRecord drec;
    read_trust_record(lid, &drec, RECTYPE_DIR);
    path_frame f;
    std::memset(&f, 0, sizeof f);
    f.lid = lid;
    f.ownertrust = drec.r.dir.ownertrust;
    if (is_ultimately_trusted(lid)) {
        // A leaf is accepted only as the last key of the current length. With length 3 it must
        // arrive at depth 2; at depth 1 it would complete a path of two keys, which the pass for
        // length 2 has already given out.
        if (depth != e->length - 1) return ENTER_SKIP;
        f.ownertrust = TRUST_ULTIMATE;
        f.validity = TRUST_ULTIMATE;
        f.leaf = true;
        e->stack.push_back(f);
        return ENTER_EMIT;
    }
    // A key that is not ultimately trusted needs one more segment.
    if (depth >= e->length - 1) return ENTER_SKIP;
    f.uid = drec.r.dir.uid_list;
    walk_start(&f.uw);
    e->stack.push_back(f);
    return ENTER_EXPAND;
}

// The next certifier of the frame's key that a path may go through, or 0.
uint32_t advance(path_enum *e, path_frame &f)
{
    // One loop serves three nested walks: slots, signature records and user ids. A nonzero f.sig
    // means the cursor is inside a signature record; at 0 the next user id is sought.
    for (;;) {
        if (f.sig) {
            if (f.slot < SIGS_PER_RECORD) {
                // The slot is stepped before any test, so both a skipped certification and a
                // returned one leave the cursor on the following slot.
                int i = f.slot++;
                uint32_t slid = f.srec.r.sig.sig[i].lid;
                uint8_t flag = f.srec.r.sig.sig[i].flag;
                if (!slid) continue;
                // A certification not yet checked is let through. A checked one must be valid and
                // neither expired nor revoked: CHECKED with VALID passes, while CHECKED alone or
                // CHECKED with VALID and EXPIRED does not.
                if ((flag & SIGF_CHECKED) &&
                    (!(flag & SIGF_VALID) || (flag & (SIGF_EXPIRED | SIGF_REVOKED))))
                    continue;
                TrustRecord tmp;
                read_trust_record(slid, &tmp, 0);
                // A signer with only an SDIR record has no certifications to follow and is passed
                // over quietly; any other type that is not a dir record is reported once.
                if (tmp.rectype == RECTYPE_SDIR) continue;
                if (tmp.rectype != RECTYPE_DIR) {
                    if (e->oops_seen->insert({f.lid, slid}).second)
                        log_info("oops: lid %lu: sig %lu has rectype %d - skipped\n",
                                 (unsigned long)f.lid, (unsigned long)slid, tmp.rectype);
                    continue;
                }
                return slid;
            }
            f.sig = f.srec.r.sig.next;
            if (f.sig) {
                read_chained(&f.sw, f.sig, &f.srec, RECTYPE_SIG, f.lid);
                f.slot = 0;
            }
            continue;
        }
        // Next user id whose self-signature holds and that is not revoked.
        if (f.urec.recnum) f.uid = f.urec.r.uid.next;
        if (!f.uid) return 0;
        read_chained(&f.uw, f.uid, &f.urec, RECTYPE_UID, f.lid);
        // Comparing all three masked bits at once demands CHECKED and VALID set and REVOKED clear.
        // A rejected user id leaves f.sig at 0, so the loop goes on to the next one.
        if ((f.urec.r.uid.flags & (UIDF_CHECKED | UIDF_VALID | UIDF_REVOKED)) !=
            (UIDF_CHECKED | UIDF_VALID))
            continue;
        f.sig = f.urec.r.uid.sig_list;
        if (f.sig) {
            walk_start(&f.sw);
            read_chained(&f.sw, f.sig, &f.srec, RECTYPE_SIG, f.lid);
            f.slot = 0;
        }
    }
}

path_enum *path_enum_new(uint32_t lid)
{
    path_enum *e = new path_enum();
    e->root = lid;
    // A setting of 0 or less gives 1, and one of 400 gives 255, so at least the pass for length 1
    // takes place.
    e->maxdepth = std::clamp(settings.max_cert_depth, 1, 255);
    e->length = 1;
    e->root_entered = false;
    e->emitted = false;
    e->oops_seen = new std::set<std::pair<uint32_t, uint32_t>>();
    e->segment = 0;
    e->have_path = false;
    return e;
}

void path_enum_free(path_enum *e)
{
    if (!e) return;
    delete e->oops_seen;
    delete e;
}

// Steps to the next path: true with the path in e->stack, false after the
// last one.
bool next_path(path_enum *e)
{
    // The leaf was left on the stack for the caller to read. Removing it now uncovers its
    // certifier's predecessor on the path, whose cursor already stands behind the leaf.
    if (e->emitted) {
        e->stack.pop_back();
        e->emitted = false;
    }
    for (;;) {
        if (e->stack.empty()) {
            if (e->root_entered) {
                // The pass is finished, so the next one allows one more key. If A is certified by
                // B and B by the ultimately trusted C, length 1 rejects A, length 2 pushes A but
                // rejects B, and length 3 gives A, B, C.
                if (++e->length > e->maxdepth) return false;
                e->root_entered = false;
            }
            e->root_entered = true;
            if (enter(e, e->root) == ENTER_EMIT) {
                e->emitted = true;
                return true;
            }
            continue;
        }
        // The reference to the top frame lasts only for this call; enter may push, which can move
        // the frames of the vector.
        uint32_t signer = advance(e, e->stack.back());
        if (!signer) {
            e->stack.pop_back();
            continue;
        }
        // After ENTER_EXPAND the top frame is the new key, so the walk goes deeper; after
        // ENTER_SKIP it is the same key, which offers its next certifier.
        if (enter(e, signer) == ENTER_EMIT) {
            e->emitted = true;
            return true;
        }
    }
}

// The text is printed by its length n, cut to maxlen, and its buffer is released here.
void print_uid_of(FILE *fp, const uint32_t *keyid, size_t maxlen)
{
    size_t n;
    char *p = get_user_id_octets(keyid, &n);
    std::putc('"', fp);
    print_string(fp, reinterpret_cast<const unsigned char *>(p), std::min(n, maxlen), '"');
    std::fputs("\"\n", fp);
    m_free(p);
}

// A copy of what is shown of a frame, so that print_cert_path can put in fresh values without
// disturbing the enumeration.
struct seg {
    uint32_t lid;
    unsigned ownertrust;
    unsigned validity;
};

std::vector<seg> segments_of(const path_enum *e)
{
    std::vector<seg> v;
    for (const path_frame &f : e->stack)
        v.push_back({f.lid, f.ownertrust, f.validity});
    return v;
}

void print_letter(FILE *fp, unsigned value)
{
    int c = trust_letter(value);
    if (c)
        std::putc(c, fp);
    else
        std::fprintf(fp, "%02x", value);
}

// Prints one line per key, from the root to the ultimately trusted one. A highlight of 0 leaves
// out the marker column altogether.
void show_path(const std::vector<seg> &path, FILE *fp, uint32_t highlight)
{
    for (const seg &s : path) {
        if (highlight) std::fputs(s.lid == highlight ? "* " : "  ", fp);
        uint32_t keyid[2];
        if (lid_to_keyid(s.lid, keyid))
            std::fprintf(fp, "????????.%lu:", (unsigned long)s.lid);
        else
            std::fprintf(fp, "%08lX.%lu:", (unsigned long)keyid[1], (unsigned long)s.lid);
        print_letter(fp, s.ownertrust);
        std::putc('/', fp);
        print_letter(fp, s.validity);
        std::fputs("  ", fp);
        print_uid_of(fp, keyid, 40);
    }
}

} // namespace

void run_list_trust_path(const char *name)
{
    PublicKey *pk = static_cast<PublicKey *>(m_alloc_clear(sizeof *pk));
    int rc = get_public_key_by_name(nullptr, pk, name, nullptr);
    if (rc) {
        log_error("user '%s' not found: %s\n", name, error_string(rc));
        free_public_key_record(pk);
        return;
    }
    TrustRecord rec;
    rc = get_dir_record(pk, &rec);
    // The enumeration starts from a dir record, so a key without one is inserted first instead of
    // being refused.
    if (rc == -1) {
        log_info("user '%s' not in trustdb - inserting\n", name);
        rc = insert_trust_record(pk);
        if (rc) {
            log_error("failed to put '%s' into trustdb: %s\n", name, error_string(rc));
            free_public_key_record(pk);
            return;
        }
    } else if (rc) {
        log_error("problem finding '%s' in trustdb: %s\n", name, error_string(rc));
        free_public_key_record(pk);
        return;
    }
    path_enum *e = path_enum_new(pk->local_id);
    // The enumeration keeps only the record number, so the key can go before the first path is
    // sought.
    free_public_key_record(pk);
    bool first = true;
    while (next_path(e)) {
        if (!first) std::putc('\n', stdout);
        first = false;
        show_path(segments_of(e), stdout, 0);
    }
    path_enum_free(e);
}

// Hands out one segment per call and returns its index in the path, so 0 marks the start of a new
// path and -1 the end. *lid is read only on the first call, when *context is null; a null lid
// frees the state, which is still held after the end was reached.
int next_cert_path(void **context, uint32_t *lid, unsigned *ownertrust, unsigned *validity)
{
    path_enum *e = static_cast<path_enum *>(*context);
    if (!lid) {
        path_enum_free(e);
        *context = nullptr;
        return -1;
    }
    if (!e) {
        if (!*lid) return -1;
        e = path_enum_new(*lid);
        *context = e;
    }
    // The stack may change only when its last segment has been handed out. A path of three keys
    // returns 0, 1 and 2, and the fourth call looks for the next path.
    if (!e->have_path || e->segment >= e->stack.size()) {
        if (!next_path(e)) {
            e->have_path = false;
            return -1;
        }
        e->have_path = true;
        e->segment = 0;
    }
    const path_frame &f = e->stack[e->segment];
    *lid = f.lid;
    *ownertrust = f.ownertrust;
    *validity = f.validity;
    return int(e->segment++);
}

// Prints the whole current path, however many of its segments have been handed out, and does not
// move the enumeration on.
void print_cert_path(void *context, FILE *fp, int refresh, uint32_t highlight_lid)
{
    path_enum *e = static_cast<path_enum *>(context);
    if (!e || !e->have_path) return;
    std::vector<seg> path = segments_of(e);
    if (refresh) {
        for (seg &s : path) {
            TrustRecord drec;
            read_trust_record(s.lid, &drec, RECTYPE_DIR);
            s.ownertrust = drec.r.dir.ownertrust;
            // Revocation comes before any stored validity. The stored value is used only if it is
            // flagged as valid and the options match; otherwise the value from the path stays.
            if (drec.r.dir.flags & DIRF_REVOKED)
                s.validity = TRUST_FLAG_REVOKED;
            else if (tdbio_options_match() && (drec.r.dir.flags & DIRF_VALVALID))
                s.validity = drec.r.dir.validity;
        }
    }
    show_path(path, fp ? fp : stderr, highlight_lid);
}

// ---- The certification tree of one key ----

namespace
{

// Keys met at depth 19 are still listed, but their own certifications are not.
enum { MAX_NESTING = 19 };

// Shared by all levels of the recursion, so that line numbers run through the whole tree and a key
// expanded in one branch is known in the others.
struct sig_listing {
    uint32_t root;
    unsigned lineno;
    std::vector<std::pair<uint32_t, unsigned>> listed; // LID, line it was listed at
};

// Lists the certifiers of one key and calls itself for each that has not been expanded yet,
// indenting by four columns per level.
void print_sigs_of(sig_listing *sl, uint32_t lid, int depth)
{
    TrustRecord drec, urec, srec;
    read_trust_record(lid, &drec, RECTYPE_DIR);
    chain_walk uw;
    walk_start(&uw);
    for (uint32_t u = drec.r.dir.uid_list; u; u = urec.r.uid.next) {
        read_chained(&uw, u, &urec, RECTYPE_UID, lid);
        // The listing ends at the first user id without certifications.
        if (!urec.r.uid.sig_list) return;
        chain_walk sw;
        walk_start(&sw);
        for (uint32_t s = urec.r.uid.sig_list; s; s = srec.r.sig.next) {
            // This walk counts its own steps, so a chain that leads back into itself ends at the
            // limit instead of running forever.
            if (++sw.steps > sw.limit) {
                tdbio_walk_error("cycle in the chain at", s);
                trustdb_corrupted();
            }
            read_trust_record(s, &srec, RECTYPE_SIG);
            // Each signature record names the key it belongs to; a different one means that the
            // chain has run into the records of another key.
            if (srec.r.sig.lid != lid) {
                log_error("chained sigrec %lu has a wrong owner\n", (unsigned long)s);
                trustdb_corrupted();
            }
            for (int i = 0; i < SIGS_PER_RECORD; i++) {
                uint32_t slid = srec.r.sig.sig[i].lid;
                if (!slid) continue;
                unsigned flag = srec.r.sig.sig[i].flag;
                unsigned line = ++sl->lineno;
                uint32_t keyid[2];
                bool known = !lid_to_keyid(slid, keyid);
                if (known)
                    std::printf("%6u: %*s%08lX.%lu:", line, depth * 4, "", (unsigned long)keyid[1],
                                (unsigned long)slid);
                else
                    std::printf("%6u: %*s????????.%lu:", line, depth * 4, "", (unsigned long)slid);
                // The column is always three characters wide: "V--" is a valid certification and
                // "VE-" a valid one that has expired. A checked one without any of the three flags
                // looks the same as an unchecked one, "---".
                if (!(flag & SIGF_CHECKED))
                    std::fputs((flag & SIGF_NOPUBKEY) ? "?--" : "---", stdout);
                else
                    std::printf("%c%c%c", (flag & SIGF_VALID) ? 'V' : '-',
                                (flag & SIGF_EXPIRED) ? 'E' : '-',
                                (flag & SIGF_REVOKED) ? 'R' : '-');
                // Without a key ID no user id can be looked up, so the line ends here and the key
                // is not expanded.
                if (!known) {
                    std::putc('\n', stdout);
                    continue;
                }
                std::putc(' ', stdout);
                auto seen = std::find_if(sl->listed.begin(), sl->listed.end(),
                                         [&](const auto &p) { return p.first == slid; });
                // The order of these tests decides the remark. An ultimately trusted key is named
                // as such even if it is the key itself or the root, and is never expanded.
                if (is_ultimately_trusted(slid)) {
                    std::fputs("[ultimately trusted] ", stdout);
                    print_uid_of(stdout, keyid, SIZE_MAX);
                } else if (slid == lid) {
                    std::fputs("[self-signature]\n", stdout);
                } else if (slid == sl->root) {
                    // The root is not in the listed keys, so it needs this test of its own to keep
                    // a loop back to it from being expanded.
                    std::fputs("[closed]\n", stdout);
                } else if (seen != sl->listed.end()) {
                    std::printf("[see line %u]\n", seen->second);
                } else if (depth >= MAX_NESTING) {
                    // The key is not added to the listed ones here, so it can still be expanded if
                    // it turns up again at a lower depth.
                    std::fputs("[too deeply nested] ", stdout);
                    print_uid_of(stdout, keyid, SIZE_MAX);
                } else {
                    print_uid_of(stdout, keyid, SIZE_MAX);
                    // Noted before the descent, so that a loop further down finds it: if B is
                    // certified by C and C by B, the second B only refers to the line of the
                    // first.
                    sl->listed.push_back({slid, line});
                    TrustRecord tmp;
                    read_trust_record(slid, &tmp, 0);
                    if (tmp.rectype == RECTYPE_DIR) print_sigs_of(sl, slid, depth + 1);
                }
            }
        }
    }
}

} // namespace

// Returns the error of lid_to_keyid before anything is printed, and 0 once the tree has been
// listed.
int print_signatures_of(uint32_t lid)
{
    uint32_t keyid[2];
    int rc = lid_to_keyid(lid, keyid);
    if (rc) return rc;
    std::printf("Signatures of %08lX.%lu ", (unsigned long)keyid[1], (unsigned long)lid);
    print_uid_of(stdout, keyid, SIZE_MAX);
    std::fputs("----------------------\n", stdout);
    sig_listing sl;
    sl.root = lid;
    sl.lineno = 0;
    print_sigs_of(&sl, lid, 0);
    std::putc('\n', stdout);
    return 0;
}
