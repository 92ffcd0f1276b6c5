// Trust decisions after a good signature, and the ownertrust editor.
#include "trust/pkclist.h"
#include "trust/trustdb.h"

#include "keyring/getkey.h"
#include "packet/packet.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"
#include "util/status.h"
#include "util/ttyio.h"
#include "util/util.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace
{

// The menu answers "1" to "4" and the ownertrust each stores.
const unsigned menu_values[4] = {TRUST_UNDEFINED, TRUST_NEVER, TRUST_MARGINAL, TRUST_FULLY};

// The user id comes back as counted bytes in a buffer this function must free, so the length goes
// along to the printer.
void print_uid_of(const uint32_t *keyid)
{
    size_t n;
    char *p = get_user_id_octets(keyid, &n);
    tty_print_name_string(reinterpret_cast<const unsigned char *>(p), n);
    m_free(p);
}

// The public key of a LID, or null after the error is logged; *keyid gets
// its key id.
PublicKey *key_of_lid(uint32_t lid, uint32_t *keyid)
{
    // A nonzero result means the LID gave no key id. On success keyid is filled before the key
    // lookup, so the next error message can name the key.
    if (lid_to_keyid(lid, keyid)) {
        log_error("ooops: can't get keyid for lid %lu\n", static_cast<unsigned long>(lid));
        return nullptr;
    }
    // The record starts zeroed and belongs to the caller on success, who releases it with
    // free_public_key_record; the failure branch below releases it here.
    auto *pk = static_cast<PublicKey *>(m_alloc_clear(sizeof(PublicKey)));
    int rc = get_public_key(pk, keyid);
    if (rc) {
        log_error("key %08lX: public key not found: %s\n", static_cast<unsigned long>(keyid[1]),
                  error_string(rc));
        free_public_key_record(pk);
        return nullptr;
    }
    return pk;
}

// The last menu line must agree with the letters edit_ownertrust accepts for the same from_menu.
void print_menu(int from_menu)
{
    tty_printf("Please decide how far you trust this user to correctly\n"
               "verify other users' keys (by looking at passports,\n"
               "checking fingerprints from different sources...)?\n\n"
               " 1 = Don't know\n"
               " 2 = I do NOT trust\n"
               " 3 = I trust marginally\n"
               " 4 = I trust fully\n"
               " s = please show me more information\n");
    if (from_menu)
        tty_printf(" m = back to the main menu\n");
    else
        tty_printf(" q = quit\n");
    tty_printf("\n");
}

void warn(const char *line1, const char *line2)
{
    log_info("%s", line1);
    log_info("%s", line2);
}

// Whether to offer the editor for a key of undefined validity: only to a
// user at a terminal who has not been asked during this check yet.
bool may_ask(bool asked)
{
    return !asked && !settings.batch && !settings.assume_no && tty_is_available();
}

} // namespace

// Loops until a level settles the answer. A pass that inserts the key's records, or that runs the
// ownertrust editor, goes round again, because either can alter the level; every other outcome
// leaves the loop with rc set.
int check_signatures_trust(Signature *sig)
{
    auto *pk = static_cast<PublicKey *>(m_alloc_clear(sizeof(PublicKey)));
    int rc = get_public_key(pk, sig->keyid);
    if (rc) {
        log_error("Ooops; the key vanished  - can't check the trust\n");
        free_public_key_record(pk);
        return VEKERR_PUBLIC_KEY_NOT_FOUND;
    }

    // have_level marks that trustlevel already holds the check made right after an insertion, so
    // the next pass does not repeat it.
    bool asked = false, inserted = false, have_level = false;
    unsigned trustlevel = 0;
    for (;;) {
        if (!have_level) {
            rc = check_trust(pk, &trustlevel);
            if (rc) {
                log_error("check trust failed: %s\n", error_string(rc));
                break;
            }
        }
        // The saved level serves one pass only; after the editor has run it must be computed anew.
        have_level = false;
        if (trustlevel & TRUST_FLAG_REVOKED) {
            write_status(STATUS_KEYREVOKED);
            warn("WARNING: This key has been revoked by its owner!\n",
                 "         This could mean that the signature is forgery.\n");
        }
        // The level alone: a revoked key still has one.
        unsigned level = trustlevel & TRUST_MASK;
        // Example: an unknown key is inserted and checked again, giving, say, TRUST_UNDEFINED, and
        // the next pass takes that to the switch. If it is still unknown then, it counts as
        // undefined, so a key is inserted at most once per call.
        if (level == TRUST_UNKNOWN) {
            if (inserted) {
                // The records are there, and still nothing is known.
                level = TRUST_UNDEFINED;
            } else {
                rc = insert_trust_record(pk);
                if (rc) {
                    log_error("failed to insert it into the trustdb: %s\n", error_string(rc));
                    // A later check must not find a number for a key that
                    // is not in the database.
                    pk->local_id = 0;
                    break;
                }
                inserted = true;
                rc = check_trust(pk, &trustlevel);
                if (rc) log_fatal("trust check after insert failed: %s\n", error_string(rc));
                have_level = true;
                continue;
            }
        }
        switch (level) {
        // An expired key gets a note but no status line here, and the signature still passes.
        case TRUST_EXPIRED:
            log_info("Note: This key has expired!\n");
            rc = 0;
            break;
        case TRUST_UNDEFINED:
            if (may_ask(asked)) {
                int quit = 0;
                // add_ownertrust returns 0 after a change. Then asked stays false, and the editor
                // may be offered again if the new check still gives undefined. With nothing
                // changed, or on quitting, asked becomes true and the next undefined result falls
                // through to the warning.
                if (add_ownertrust(pk, &quit) || quit) asked = true;
                continue;
            }
            write_status(STATUS_TRUST_UNDEFINED);
            warn("WARNING: This key is not certified with a trusted signature!\n",
                 "         There is no indication that the signature belongs to the owner.\n");
            rc = 0;
            break;
        case TRUST_NEVER:
            write_status(STATUS_TRUST_NEVER);
            warn("WARNING: We do NOT trust this key!\n",
                 "         The signature is probably a FORGERY.\n");
            // The one level that turns a good signature into a bad one for the caller; undefined
            // and marginal only warn.
            rc = VEKERR_BAD_SIGNATURE;
            break;
        case TRUST_MARGINAL:
            write_status(STATUS_TRUST_MARGINAL);
            warn("WARNING: This key is not certified with sufficiently trusted signatures!\n",
                 "         It is not certain that the signature belongs to the owner.\n");
            rc = 0;
            break;
        case TRUST_FULLY:
            write_status(STATUS_TRUST_FULLY);
            rc = 0;
            break;
        case TRUST_ULTIMATE:
            write_status(STATUS_TRUST_ULTIMATE);
            rc = 0;
            break;
        default:
            log_error("check trust failed: %s\n", error_string(VEKERR_TRUSTDB));
            rc = VEKERR_TRUSTDB;
            break;
        }
        // A break inside the switch leaves only the switch; this one leaves the loop. The continue
        // after the editor skips it.
        break;
    }
    free_public_key_record(pk);
    return rc;
}

int add_ownertrust(PublicKey *pk, int *quit)
{
    *quit = 0;
    // The editor asks at the terminal; with nobody there it does nothing.
    if (!tty_is_available()) {
        *quit = 1;
        return -1;
    }
    tty_printf("Could not find a valid trust path to the key.  Let's see whether we\n"
               "can assign some missing owner trust values.\n\n");
    TrustRecord rec;
    if (get_dir_record(pk, &rec)) {
        log_error("Ooops: not in trustdb\n");
        return -1;
    }
    // The LID already noted in the key is preferred; the directory record's number stands in when
    // there is none.
    uint32_t keylid = pk->local_id ? pk->local_id : rec.recnum;

    void *context = nullptr;
    bool any_path = false, any_undefined = false, changed = false;
    // A certifier on several paths is asked once.
    std::vector<uint32_t> asked;
    // lid goes in as the key whose paths are wanted and comes back as the key at each step, hence
    // the separate keylid for comparison.
    uint32_t lid = keylid;
    unsigned ot, validity;
    while (next_cert_path(&context, &lid, &ot, &validity) != -1) {
        if (lid == keylid) continue;
        any_path = true;
        // The user's own keys are trusted ultimately; they are not offered.
        if (is_ultimately_trusted(lid)) continue;
        // After a change, the value delivered by the walk may be older than the one stored, so it
        // is read again.
        if (changed) ot = ownertrust_of(lid);
        if ((ot & TRUST_MASK) != TRUST_UNDEFINED) continue;
        any_undefined = true;
        if (std::find(asked.begin(), asked.end(), lid) != asked.end()) continue;
        asked.push_back(lid);
        print_cert_path(context, stderr, changed, lid);
        std::fputc('\n', stderr);
        // A 0 covers both an unchanged value and a key that could not be read; either way the walk
        // goes on to the next certifier.
        int r = edit_ownertrust(lid, 0);
        if (r == -1) {
            *quit = 1;
            break;
        }
        if (r == 1) changed = true;
    }
    // Ends the walk, also when quitting left the loop early with context still in use.
    next_cert_path(&context, nullptr, nullptr, nullptr);

    if (!any_path)
        tty_printf("No path leading to one of our keys found.\n\n");
    else if (!any_undefined)
        tty_printf("No certificates with undefined trust found.\n\n");
    else if (!changed)
        tty_printf("No trust values changed.\n\n");
    // Values stored before the user quit still count: the result is then 0 with *quit set.
    return changed ? 0 : -1;
}

int edit_ownertrust(uint32_t lid, int from_menu)
{
    uint32_t keyid[2];
    PublicKey *pk = key_of_lid(lid, keyid);
    // Reported as no change rather than as quitting, so one unreadable key does not stop
    // add_ownertrust.
    if (!pk) return 0;
    if (!from_menu) {
        tty_printf("No trust value assigned to %lu:\n%4u%c/%08lX %s \"",
                   static_cast<unsigned long>(lid), nbits_of_public_key(pk),
                   pubkey_algo_letter(pk->pubkey_algo), static_cast<unsigned long>(keyid[1]),
                   date_of_public_key(pk));
        print_uid_of(keyid);
        tty_printf("\"\n\n");
    }
    free_public_key_record(pk);
    print_menu(from_menu);

    for (;;) {
        char *p = cpr_get("edit_ownertrust.value", "Your decision? ");
        trim_spaces(p);
        cpr_kill_prompt();
        // Only one-character answers count. "12" or an empty line becomes 0, matches nothing below
        // and brings the prompt again.
        int c = std::strlen(p) == 1 ? static_cast<unsigned char>(p[0]) : 0;
        m_free(p);
        if (c >= '1' && c <= '4') {
            // For example, '3' gives index 2, which is TRUST_MARGINAL.
            unsigned value = menu_values[c - '1'];
            // The same value again is no change: nothing is stored and the
            // validity need not be computed again.
            if (ownertrust_of(lid) == value) return 0;
            set_ownertrust(lid, value);
            return 1;
        }
        if (c == 's' || c == 'S') {
            tty_printf("Certificates leading to an ultimately trusted key:\n");
            show_cert_paths(lid, 1);
            continue;
        }
        // The 4 is a character code, not the digit '4', which was taken as a menu answer above.
        if (from_menu && (c == 'm' || c == 'M' || c == 4)) return 0;
        // The end of the input quits: nobody is there to answer.
        if (!from_menu && (c == 'q' || c == 'Q' || c == 4)) return -1;
    }
}

void show_cert_paths(uint32_t lid, int first_only)
{
    void *context = nullptr;
    // -1 means nothing has been printed yet, so the first step never looks like the start of a
    // second path.
    int last_depth = -1;
    uint32_t seg = lid;
    unsigned ot, validity;
    for (;;) {
        int depth = next_cert_path(&context, &seg, &ot, &validity);
        // With first_only, depths 0, 1, 2, 0 print three lines and stop at the second 0.
        if (depth == -1) break;
        // A path starts again at depth 0: the first one is complete.
        if (first_only && last_depth != -1 && depth <= last_depth) break;
        last_depth = depth;
        uint32_t keyid[2];
        PublicKey *pk = key_of_lid(seg, keyid);
        if (!pk) break;
        // Each depth indents by two columns, so depth 3 starts after six blanks. The quote opened
        // here is closed after the user id.
        tty_printf("%*s%4u%c/%08lX.%lu %s \"", depth * 2, "", nbits_of_public_key(pk),
                   pubkey_algo_letter(pk->pubkey_algo), static_cast<unsigned long>(keyid[1]),
                   static_cast<unsigned long>(seg), date_of_public_key(pk));
        free_public_key_record(pk);
        print_uid_of(keyid);
        tty_printf("\"\n");
    }
    next_cert_path(&context, nullptr, nullptr, nullptr);
    tty_printf("\n");
}
