// Keyserver transfer over HKP: sending keys as a URL-form-encoded armored
// "keytext=" body to /pks/add, and fetching a key from /pks/lookup.
//
// What a keyserver answers is outside data and so is everything on the way:
// a fetch takes from the answer only the keyblocks that carry the key asked
// for, and an upload counts as done only when the server says so.
#include "keys/hkp.h"
#include "util/settings.h"
#include "io/armor.h"
#include "io/iobuf.h"
#include "keys/export.h"
#include "keys/http.h"
#include "keys/import.h"
#include "keys/sig-check.h"
#include "packet/packet.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/ttyio.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int (*hkp_export_fn)(iobuf *out, strlist users, int rfc2440_only) = export_public_keys_to;

namespace
{

// ---- Escaping what the server said -----------------------------------------

// The bytes with control characters written as \n, \r, \f, \v, \b, \0 or
// \xNN, as the escaping printer shows them.
std::string escaped(const uint8_t *p, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; i++) {
        uint8_t c = p[i];
        if (c >= 0x20 && c != 0x7f) {
            out += static_cast<char>(c);
            continue;
        }
        char tmp[5];
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\f': out += "\\f"; break;
        case '\v': out += "\\v"; break;
        case '\b': out += "\\b"; break;
        case 0: out += "\\0"; break;
        default:
            std::snprintf(tmp, sizeof tmp, "\\x%02x", c);
            out += tmp;
            break;
        }
    }
    return out;
}

// With --verbose the answer to an upload is shown on standard output, line by
// line, each line escaped: the server cannot move the cursor or paint the
// terminal, and only what http_read_body kept (HKP_MAX_REPLY_BODY) is shown.
void show_reply(const uint8_t *body, size_t n)
{
    const uint8_t *p = body, *end = body + n;
    while (p < end) {
        const uint8_t *nl = static_cast<const uint8_t *>(std::memchr(p, '\n', end - p));
        const uint8_t *stop = nl ? nl : end;
        size_t len = stop - p;
        if (len && p[len - 1] == '\r') len--;
        print_string(stdout, p, len, 0);
        std::putc('\n', stdout);
        p = nl ? nl + 1 : end;
    }
    std::fflush(stdout);
}

// SKS rejects a key with the status 200 and a page saying "Add failed: "
// and why. The reason (up to the end of its line or the next tag, escaped
// and cut to HKP_MAX_REASON bytes) is returned in *reason, and 1; 0 when
// the page says no such thing.
int upload_rejected(const uint8_t *body, size_t n, std::string *reason)
{
    static const char mark[] = "Add failed";
    const size_t marklen = sizeof mark - 1;
    const uint8_t *hit = nullptr;
    for (size_t i = 0; i + marklen <= n; i++) {
        if (!std::memcmp(body + i, mark, marklen)) {
            hit = body + i;
            break;
        }
    }
    if (!hit) return 0;
    const uint8_t *p = hit + marklen, *end = body + n;
    if (p < end && *p == ':') p++;
    while (p < end && (*p == ' ' || *p == '\t'))
        p++;
    const uint8_t *stop = p;
    while (stop < end && *stop != '<' && *stop != '\n' && *stop != '\r' &&
           static_cast<size_t>(stop - p) < HKP_MAX_REASON)
        stop++;
    while (stop > p && (stop[-1] == ' ' || stop[-1] == '\t'))
        stop--;
    *reason = stop > p ? escaped(p, stop - p) : std::string(mark);
    return 1;
}

// ---- Sending -----------------------------------------------------------------

// --send-keys without names would send every public key of the keyrings; it
// does so only when the user says yes, or with --yes.
int confirm_send_all(const char *keyserver)
{
    if (settings.assume_yes) return 1;
    if (settings.batch || settings.assume_no) {
        log_error("no user names given: not sending every public key to `%s' "
                  "without --yes\n",
                  keyserver);
        return 0;
    }
    tty_printf("No user names given: every public key will be sent to `%s'.\n", keyserver);
    if (cpr_get_answer_is_yes("hkp.send_all.okay", "Send them all (y/N)? ")) return 1;
    log_error("nothing sent to `%s'\n", keyserver);
    return 0;
}

// Posts "keytext=" and the n encoded bytes to the keyserver and reports the
// answer.
int post_keys(const char *keyserver, const uint8_t *encoded, size_t n)
{
    std::string url = std::string("x-hkp://") + keyserver + ":11371/pks/add";
    HttpConn conn;
    int rc = http_begin(&conn, HTTP_REQ_POST, url.c_str(), 0);
    if (rc) {
        log_error("can't connect to `%s': %s\n", keyserver, error_string(rc));
        return rc;
    }
    char header[64];
    std::snprintf(header, sizeof header, "Content-Length: %u\n", static_cast<unsigned>(n + 9));
    iobuf_writestr(conn.fp_write, header);
    http_end_headers(&conn);
    iobuf_writestr(conn.fp_write, "keytext=");
    iobuf_write(conn.fp_write, encoded, n);
    iobuf_writestr(conn.fp_write, "\n");

    unsigned status = 0;
    uint8_t *body = nullptr;
    size_t len = 0;
    rc = http_get_response(&conn, &status);
    if (!rc) rc = http_read_body(&conn, HKP_MAX_REPLY_BODY, 0, &body, &len);
    if (rc) {
        log_error("error sending to `%s': %s\n", keyserver, error_string(rc));
    } else {
        if (settings.verbose) show_reply(body, len);
        std::string reason;
        if (upload_rejected(body, len, &reason)) {
            log_error("failed sending to `%s': %s\n", keyserver, reason.c_str());
            rc = VEKERR_NETWORK;
        } else if (status >= 200 && status < 300) {
            log_info("success sending to `%s' (status=%u)\n", keyserver, status);
        } else {
            log_error("failed sending to `%s': status=%u\n", keyserver, status);
            rc = VEKERR_NETWORK;
        }
    }
    m_free(body);
    http_finish(&conn);
    return rc;
}

// ---- Fetching ---------------------------------------------------------------

// The keys asked for in this run, with the result of each request.
struct fetch_record {
    uint32_t keyid[2];
    int rc;
};
struct {
    int count;
    fetch_record done[HKP_MAX_FETCHES];
    int failed;      // a request failed on the network: the server is not asked again
    int noted_limit; // the end of the requests has been noted
} fetches;

int same_keyid(const uint32_t *a, const uint32_t *b)
{
    return a[0] == b[0] && a[1] == b[1];
}

// A malformed armor header in a keyserver's answer makes that answer
// unreadable; it does not end the run as it does for an input file.
void answer_armor_bad(int) {}

// The binary packets of the key material: the data itself when it is
// binary, else what its key-block armor decodes to (only when an armor
// checksum was reached, so that a cut or damaged armor gives nothing).
std::vector<uint8_t> key_packets(const uint8_t *data, size_t n)
{
    std::vector<uint8_t> bin;
    iobuf *inp = iobuf_temp_from(data, n);
    if (!use_armor_filter(inp)) {
        iobuf_close(inp);
        bin.assign(data, data + n);
        return bin;
    }
    armor_context afx;
    std::memset(&afx, 0, sizeof afx);
    afx.only_keyblocks = 1;
    iobuf_push_filter(inp, armor_filter, &afx);
    void (*bad_header_exit)(int) = armor_fatal_exit;
    armor_fatal_exit = answer_armor_bad;
    uint8_t chunk[IOBUF_BUFFER_SIZE];
    int k;
    while ((k = iobuf_read(inp, chunk, sizeof chunk)) > 0)
        bin.insert(bin.end(), chunk, chunk + k);
    armor_fatal_exit = bad_header_exit;
    int good = afx.any_data && !inp->error;
    iobuf_close(inp);
    if (!good) bin.clear();
    return bin;
}

// Ends a keyblock that ran from `start` to `end` of the packets: written to
// `out` when it carries the key asked for (1), else reported (0).
int end_keyblock(iobuf *out, const uint8_t *packets, size_t start, size_t end, int match,
                 const uint32_t *root_keyid)
{
    if (match) {
        iobuf_write(out, packets + start, end - start);
        return 1;
    }
    log_info("key %08lX: not the requested key - skipped\n",
             static_cast<unsigned long>(root_keyid[1]));
    return 0;
}

// A subkey counts for its keyblock only when a binding signature right
// behind it, issued by the primary key, is good: anyone can copy a subkey
// packet (and its binding) of the key asked for into another keyblock, and
// the import, which takes only such bindings, would drop that subkey and
// keep the rest.
int subkey_is_bound(KeyblockNode *block, const uint32_t *primary, KeyblockNode *subkey,
                    KeyblockNode *last_uid)
{
    for (KeyblockNode *s = subkey->next; s && s->pkt->pkttype == PKT_SIGNATURE; s = s->next) {
        const Signature *sig = s->pkt->pkt.signature;
        if (sig->sig_class == 0x18 && same_keyid(sig->keyid, primary) &&
            !check_keyblock_signature_after(block, s, last_uid, subkey, nullptr))
            return 1;
    }
    return 0;
}

// The import filter of a fetch: the block goes in when it is a public
// keyblock whose primary key, or one of whose bound subkeys, has the key ID.
struct requested_key {
    uint32_t keyid[2];
    int kept;
};

int requested_key_only(KeyblockNode *block, void *opaque)
{
    requested_key *want = static_cast<requested_key *>(opaque);
    const Packet *first = block->pkt;
    uint32_t kid[2] = {0, 0};
    if (first->pkttype == PKT_PUBLIC_KEY) {
        keyid_of_public_key(first->pkt.public_key, kid);
        int match = same_keyid(kid, want->keyid);
        KeyblockNode *last_uid = nullptr;
        for (KeyblockNode *n = block->next; n && !match; n = n->next) {
            if (n->pkt->pkttype == PKT_USER_ID) last_uid = n;
            if (n->pkt->pkttype != PKT_PUBLIC_SUBKEY) continue;
            uint32_t sub[2];
            keyid_of_public_key(n->pkt->pkt.public_key, sub);
            match = same_keyid(sub, want->keyid) && subkey_is_bound(block, kid, n, last_uid);
        }
        if (match) {
            want->kept++;
            return 1;
        }
    } else if (first->pkttype == PKT_SECRET_KEY) {
        keyid_of_secret_key(first->pkt.secret_key, kid);
    } else if (first->pkttype == PKT_SIGNATURE) {
        kid[1] = first->pkt.signature->keyid[1];
    }
    log_info("key %08lX: not the requested key - skipped\n", static_cast<unsigned long>(kid[1]));
    return 0;
}

} // namespace

int urlencode_filter(void *, int control, iobuf *chain, uint8_t *buf, size_t *ret_len)
{
    static const char hex[] = "0123456789ABCDEF";
    if (control == IOBUFCTRL_DESC) {
        *reinterpret_cast<const char **>(buf) = "urlencode_filter";
        return 0;
    }
    if (control != IOBUFCTRL_FLUSH) return 0;
    char out[3 * 256];
    size_t k = 0;
    for (size_t i = 0; i < *ret_len; i++) {
        uint8_t c = buf[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-') {
            out[k++] = static_cast<char>(c);
        } else if (c == ' ') {
            out[k++] = '+';
        } else {
            out[k++] = '%';
            out[k++] = hex[c >> 4];
            out[k++] = hex[c & 15];
        }
        if (k > sizeof out - 3 || i + 1 == *ret_len) {
            if (iobuf_write(chain, out, k)) return VEKERR_FILE_WRITE;
            k = 0;
        }
    }
    return 0;
}

int hkp_send_keys(strlist users)
{
    const char *keyserver = settings.keyserver;
    if (!keyserver) {
        log_error("no keyserver known (use option --keyserver)\n");
        return -1;
    }
    if (!users && !confirm_send_all(keyserver)) return VEKERR_GENERAL;

    // The keys are armored and the armor URL-encoded on the way into memory.
    iobuf *temp = iobuf_temp();
    iobuf_push_filter(temp, urlencode_filter, nullptr);
    armor_context afx;
    std::memset(&afx, 0, sizeof afx);
    afx.what = ARMOR_PUBLIC_KEY_BLOCK;
    iobuf_push_filter(temp, armor_filter, &afx);
    int rc = hkp_export_fn(temp, users, 1);
    if (rc) {
        iobuf_close(temp);
        return rc == -1 ? 0 : rc; // nothing exported: nothing to send
    }
    iobuf_flush_temp(temp);
    rc = post_keys(keyserver, iobuf_get_temp_buffer(temp), iobuf_get_temp_length(temp));
    iobuf_close(temp);
    return rc;
}

int hkp_select_keyblocks(const uint8_t *data, size_t n, const uint32_t *keyid, iobuf *out)
{
    std::vector<uint8_t> bin = key_packets(data, n);
    if (bin.empty()) return 0;
    iobuf *a = iobuf_temp_from(bin.data(), bin.size());

    // A keyblock runs from a primary key to the next one. Only a public
    // keyblock can be the key asked for; packets before the first key belong
    // to no keyblock and go nowhere.
    int count = 0;
    int in_block = 0, is_public = 0, match = 0;
    size_t start = 0;
    uint32_t root_keyid[2] = {0, 0};
    Packet pkt;
    init_packet(&pkt);
    for (;;) {
        size_t pos = iobuf_tell(a);
        int rc = parse_packet(a, &pkt);
        if (rc == VEKERR_UNKNOWN_PACKET_TYPE) {
            free_packet(&pkt);
            init_packet(&pkt);
            continue;
        }
        if (rc) {
            free_packet(&pkt);
            // At the end the last keyblock is complete; after a damaged
            // packet it is not, and it goes.
            if (rc == -1 && in_block)
                count += end_keyblock(out, bin.data(), start, iobuf_tell(a), match, root_keyid);
            break;
        }
        uint32_t kid[2];
        if (pkt.pkttype == PKT_PUBLIC_KEY || pkt.pkttype == PKT_SECRET_KEY) {
            if (in_block) count += end_keyblock(out, bin.data(), start, pos, match, root_keyid);
            in_block = 1;
            start = pos;
            is_public = pkt.pkttype == PKT_PUBLIC_KEY;
            if (is_public) {
                keyid_of_public_key(pkt.pkt.public_key, root_keyid);
                match = same_keyid(root_keyid, keyid);
            } else {
                keyid_of_secret_key(pkt.pkt.secret_key, root_keyid);
                match = 0; // a keyserver has no business sending secret keys
            }
        } else if (is_public && pkt.pkttype == PKT_PUBLIC_SUBKEY && !match) {
            keyid_of_public_key(pkt.pkt.public_key, kid);
            match = same_keyid(kid, keyid);
        }
        free_packet(&pkt);
        init_packet(&pkt);
    }
    iobuf_close(a);
    return count;
}

int hkp_ask_import(const uint32_t *keyid, iobuf **ret_keys)
{
    *ret_keys = nullptr;
    const char *keyserver = settings.keyserver;
    if (!keyserver) return -1;
    log_info("requesting key %08lX from %s ...\n", static_cast<unsigned long>(keyid[1]), keyserver);
    std::string url = std::string("x-hkp://") + keyserver + ":11371/pks/lookup?op=get&search=0x";
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08lX", static_cast<unsigned long>(keyid[1]));
    url += hex;

    HttpConn conn;
    int rc = http_get_document(&conn, url.c_str(), 0);
    if (rc) {
        log_info("can't get key from keyserver: %s\n", error_string(rc));
        return rc;
    }
    unsigned status = conn.status_code;
    uint8_t *body = nullptr;
    size_t len = 0;
    if (status == 200) rc = http_read_body(&conn, HKP_MAX_KEYS_BODY, 1, &body, &len);
    http_finish(&conn);
    if (status != 200) {
        log_info("can't get key from keyserver: status=%u\n", status);
        return status == 404 ? VEKERR_PUBLIC_KEY_NOT_FOUND : VEKERR_NETWORK;
    }
    if (rc) {
        log_info("can't get key from keyserver: %s\n", error_string(rc));
        return rc;
    }

    iobuf *keys = iobuf_temp();
    int kept = hkp_select_keyblocks(body, len, keyid, keys);
    m_free(body);
    iobuf_flush_temp(keys);
    if (!kept) {
        iobuf_close(keys);
        log_info("can't get key from keyserver: %s\n", error_string(VEKERR_PUBLIC_KEY_NOT_FOUND));
        return VEKERR_PUBLIC_KEY_NOT_FOUND;
    }
    *ret_keys = keys;
    return 0;
}

int hkp_import_fetched(const uint8_t *data, size_t n, const uint32_t *keyid, int fast, int *kept)
{
    // The selection cut the answer at its keys; the import reads it again
    // its own way (a keyblock may hold compressed data with more keys
    // inside), so each block it is about to store is checked once more.
    requested_key want{{keyid[0], keyid[1]}, 0};
    int rc = import_keys_from_buffer(data, n, fast, requested_key_only, &want);
    *kept = want.kept;
    return rc;
}

int hkp_fetch_key(const uint32_t *keyid)
{
    if (!settings.keyserver) return -1;
    for (int i = 0; i < fetches.count; i++)
        if (same_keyid(fetches.done[i].keyid, keyid)) return fetches.done[i].rc;
    if (fetches.failed || fetches.count == HKP_MAX_FETCHES) {
        if (!fetches.noted_limit) {
            if (fetches.failed)
                log_info("the keyserver failed before: no more keys are requested in this run\n");
            else
                log_info("no more than %d keys are requested from the keyserver in one run\n",
                         HKP_MAX_FETCHES);
            fetches.noted_limit = 1;
        }
        return VEKERR_RESOURCE_LIMIT;
    }

    iobuf *keys = nullptr;
    int rc = hkp_ask_import(keyid, &keys);
    if (!rc) {
        int kept = 0;
        rc = hkp_import_fetched(iobuf_get_temp_buffer(keys), iobuf_get_temp_length(keys), keyid, 0,
                                &kept);
        iobuf_close(keys);
        if (rc == -1) rc = VEKERR_GENERAL; // -1 would read as "no keyserver"
        if (!rc && !kept) {
            log_info("can't get key from keyserver: %s\n",
                     error_string(VEKERR_PUBLIC_KEY_NOT_FOUND));
            rc = VEKERR_PUBLIC_KEY_NOT_FOUND;
        }
    }
    fetch_record *r = &fetches.done[fetches.count++];
    r->keyid[0] = keyid[0];
    r->keyid[1] = keyid[1];
    r->rc = rc;
    if (rc == VEKERR_NETWORK) fetches.failed = 1;
    return rc;
}
