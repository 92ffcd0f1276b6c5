// The 40-octet layouts of the trust records: decoding, encoding and the
// one-line dump of --list-trustdb.
#include "trust/tdbio.h"
#include "util/errors.h"

#include <cstring>

namespace
{

// Converts trust records between their fixed 40-octet form in the file and the `TrustRecord`
// struct, and prints a struct as one line of text. Octet 0 holds the type, which selects a case in
// decoding, encoding and printing alike, so a layout change has to be made in decoder and encoder
// together. Numbers are stored most significant octet first, whatever the host's byte order. The
// code keeps no state of its own: `tdbio_get_record` decodes octets from the cache or the file,
// and `tdbio_write_record` encodes a struct before caching it. Decoding reports damage through its
// return code, while encoding refuses a record that breaks a numbering rule.
uint32_t get32(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Inverse of `get32`: 0x01020304 becomes the octets 01 02 03 04. Each cast keeps the low eight
// bits of the shifted value.
void put32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

} // namespace

// Fills `rec` from the 40 octets at `buf` and returns 0 or VEKERR_TRUSTDB. `recnum` is not part of
// most layouts, so the caller passes it in; where the octets repeat it, the two must agree. A
// failed check does not stop the decoding, so `rec` holds the decoded fields even when an error is
// returned.
int tdbio_decode_record(const uint8_t *buf, uint32_t recnum, TrustRecord *rec)
{
    // Clearing first leaves fields that the record's type does not set at zero instead of at
    // leftovers from an earlier use of the struct.
    std::memset(rec, 0, sizeof *rec);
    rec->recnum = recnum;
    rec->rectype = buf[0];
    // Octet 1 is skipped, and the body of an ordinary record starts at octet 2. The version record
    // uses offsets from `buf` instead, as its magic already begins at octet 1.
    const uint8_t *p = buf + 2;
    const char *db = tdbio_file_name();
    int rc = 0;
    switch (rec->rectype) {
    case RECTYPE_BLANK: break;
    case RECTYPE_VER:
        rec->r.ver.version = buf[4];
        rec->r.ver.marginals_needed = buf[5];
        rec->r.ver.completes_needed = buf[6];
        rec->r.ver.max_cert_depth = buf[7];
        rec->r.ver.created = get32(buf + 12);
        rec->r.ver.reserved[0] = get32(buf + 16);
        rec->r.ver.reserved[1] = get32(buf + 20);
        rec->r.ver.key_hash_table = get32(buf + 24);
        rec->r.ver.first_free = get32(buf + 28);
        rec->r.ver.sdir_hash_table = get32(buf + 32);
        // The chain reports only the first mismatch: magic, then position, then format version.
        // The version record is valid only as record 0, and only version 2 is accepted.
        if (std::memcmp(buf + 1, "srl", 3)) {
            log_error("%s: not a trustdb file\n", db);
            rc = VEKERR_TRUSTDB;
        } else if (recnum) {
            log_error("%s: version record with recnum %lu\n", db, (unsigned long)recnum);
            rc = VEKERR_TRUSTDB;
        } else if (rec->r.ver.version != 2) {
            log_error("%s: invalid file version %d\n", db, rec->r.ver.version);
            rc = VEKERR_TRUSTDB;
        }
        break;
    // The free list is linked through this number, and 0 ends it: `tdbio_alloc_record` appends to
    // the file once the version record's `first_free` is 0.
    case RECTYPE_FREE: rec->r.free.next = get32(p); break;
    case RECTYPE_DIR:
        rec->r.dir.lid = get32(p);
        rec->r.dir.key_list = get32(p + 4);
        rec->r.dir.uid_list = get32(p + 8);
        rec->r.dir.cache_rec = get32(p + 12);
        rec->r.dir.ownertrust = buf[18];
        rec->r.dir.flags = buf[19];
        rec->r.dir.validity = buf[20];
        // Accepted values are 0 and 2 to 6. Anything else is logged and read as 0 without failing
        // the record. Only the struct changes here; the octets passed in stay as they are until
        // the record is written again.
        if (rec->r.dir.validity == 1 || rec->r.dir.validity > 6) {
            log_info("lid %lu: invalid validity value - cleared\n", (unsigned long)recnum);
            rec->r.dir.validity = 0;
        }
        // A directory record's LID is its own record number, so a difference means that the octets
        // belong elsewhere or are damaged. The encoder holds to the same rule.
        if (rec->r.dir.lid != recnum) {
            log_error("%s: dir LID != recnum (%lu,%lu)\n", db, (unsigned long)rec->r.dir.lid,
                      (unsigned long)recnum);
            rc = VEKERR_TRUSTDB;
        }
        break;
    case RECTYPE_KEY:
        rec->r.key.lid = get32(p);
        rec->r.key.next = get32(p + 4);
        rec->r.key.flags = buf[17];
        rec->r.key.pubkey_algo = buf[18];
        rec->r.key.fpr_length = buf[19];
        // A length outside 1 to 20 is taken as 20, so a stored 0 or 45 both become 20. This keeps
        // later users of the length, such as the dump loop and the hash-table update, within the
        // 20 octets copied below.
        if (rec->r.key.fpr_length < 1 || rec->r.key.fpr_length > 20) rec->r.key.fpr_length = 20;
        // All 20 octets are copied whatever the length says; they fill the record up to its last
        // octet, 39.
        std::memcpy(rec->r.key.fingerprint, buf + 20, 20);
        break;
    case RECTYPE_UID:
        rec->r.uid.lid = get32(p);
        rec->r.uid.next = get32(p + 4);
        rec->r.uid.pref_list = get32(p + 8);
        rec->r.uid.sig_list = get32(p + 12);
        rec->r.uid.flags = buf[18];
        std::memcpy(rec->r.uid.name_hash, buf + 20, 20);
        break;
    case RECTYPE_PREF:
        rec->r.pref.lid = get32(p);
        rec->r.pref.next = get32(p + 4);
        // The data follows the two numbers at octets 2 to 9.
        std::memcpy(rec->r.pref.data, buf + 10, ITEMS_PER_PREF_RECORD);
        break;
    case RECTYPE_SIG:
        rec->r.sig.lid = get32(p);
        rec->r.sig.next = get32(p + 4);
        for (int i = 0; i < SIGS_PER_RECORD; i++) {
            // Each slot takes five octets, a four-octet LID and its flag. Slot 1 thus has its LID
            // at octets 15 to 18 and its flag at 19.
            rec->r.sig.sig[i].lid = get32(buf + 10 + 5 * i);
            rec->r.sig.sig[i].flag = buf[14 + 5 * i];
        }
        break;
    case RECTYPE_SDIR:
        rec->r.sdir.lid = get32(p);
        rec->r.sdir.keyid[0] = get32(p + 4);
        rec->r.sdir.keyid[1] = get32(p + 8);
        rec->r.sdir.pubkey_algo = buf[14];
        rec->r.sdir.hint_list = get32(buf + 18);
        // As with a directory record, the LID must equal the record's own number.
        if (rec->r.sdir.lid != recnum) {
            log_error("%s: sdir LID != recnum (%lu,%lu)\n", db, (unsigned long)rec->r.sdir.lid,
                      (unsigned long)recnum);
            rc = VEKERR_TRUSTDB;
        }
        break;
    case RECTYPE_CACH:
        rec->r.cache.lid = get32(p);
        std::memcpy(rec->r.cache.block_hash, buf + 6, 20);
        rec->r.cache.trust_level = buf[26];
        break;
    case RECTYPE_HTBL:
        for (int i = 0; i < ITEMS_PER_HTBL_RECORD; i++)
            rec->r.htbl.slot[i] = get32(p + 4 * i);
        break;
    case RECTYPE_HLST:
        // The link to the next list record comes first, so slot 0 starts at octet 6, four octets
        // later than in a hash-table record.
        rec->r.hlst.next = get32(p);
        for (int i = 0; i < ITEMS_PER_HLST_RECORD; i++)
            rec->r.hlst.slot[i] = get32(p + 4 + 4 * i);
        break;
    // For an unknown type only the number and the type are set in `rec`, which is enough for the
    // dump to name it.
    default:
        log_error("%s: invalid record type %d at recnum %lu\n", db, rec->rectype,
                  (unsigned long)recnum);
        rc = VEKERR_TRUSTDB;
        break;
    }
    return rc;
}

// Writes `rec` as 40 octets to `buf`, which must have room for TRUST_RECORD_LEN. Returns
// VEKERR_TRUSTDB for an unknown type or a record whose number breaks its type's rule; `buf` is
// then only partly filled and must not be used. `tdbio_write_record` treats such a failure as a
// program bug, not as a damaged file.
int tdbio_encode_record(const TrustRecord *rec, uint8_t *buf)
{
    // Octets that a layout leaves out must come out as zero, not as stack leftovers: the cache
    // compares all 40 octets to tell whether a record changed, so equal structs have to encode
    // equally.
    std::memset(buf, 0, TRUST_RECORD_LEN);
    buf[0] = uint8_t(rec->rectype);
    uint8_t *p = buf + 2;
    switch (rec->rectype) {
    case RECTYPE_BLANK: break;
    case RECTYPE_VER:
        // The version record may only be record 0, where the decoder demands it.
        if (rec->recnum) return VEKERR_TRUSTDB;
        std::memcpy(buf + 1, "srl", 3);
        buf[4] = uint8_t(rec->r.ver.version);
        buf[5] = rec->r.ver.marginals_needed;
        buf[6] = rec->r.ver.completes_needed;
        buf[7] = rec->r.ver.max_cert_depth;
        put32(buf + 12, rec->r.ver.created);
        put32(buf + 16, rec->r.ver.reserved[0]);
        put32(buf + 20, rec->r.ver.reserved[1]);
        put32(buf + 24, rec->r.ver.key_hash_table);
        put32(buf + 28, rec->r.ver.first_free);
        put32(buf + 32, rec->r.ver.sdir_hash_table);
        break;
    // `tdbio_free_record` stores the former head of the list here, so the record freed last is
    // reused first.
    case RECTYPE_FREE: put32(p, rec->r.free.next); break;
    case RECTYPE_DIR:
        // Refused here because the decoder would reject the record when it is next read.
        if (rec->r.dir.lid != rec->recnum) return VEKERR_TRUSTDB;
        put32(p, rec->r.dir.lid);
        put32(p + 4, rec->r.dir.key_list);
        put32(p + 8, rec->r.dir.uid_list);
        put32(p + 12, rec->r.dir.cache_rec);
        buf[18] = rec->r.dir.ownertrust;
        buf[19] = rec->r.dir.flags;
        buf[20] = rec->r.dir.validity;
        break;
    case RECTYPE_KEY:
        put32(p, rec->r.key.lid);
        put32(p + 4, rec->r.key.next);
        buf[17] = rec->r.key.flags;
        buf[18] = rec->r.key.pubkey_algo;
        // Length and fingerprint go out as given; the range of 1 to 20 is applied only on
        // decoding.
        buf[19] = rec->r.key.fpr_length;
        std::memcpy(buf + 20, rec->r.key.fingerprint, 20);
        break;
    case RECTYPE_UID:
        put32(p, rec->r.uid.lid);
        put32(p + 4, rec->r.uid.next);
        put32(p + 8, rec->r.uid.pref_list);
        put32(p + 12, rec->r.uid.sig_list);
        buf[18] = rec->r.uid.flags;
        std::memcpy(buf + 20, rec->r.uid.name_hash, 20);
        break;
    case RECTYPE_PREF:
        put32(p, rec->r.pref.lid);
        put32(p + 4, rec->r.pref.next);
        std::memcpy(buf + 10, rec->r.pref.data, ITEMS_PER_PREF_RECORD);
        break;
    case RECTYPE_SIG:
        put32(p, rec->r.sig.lid);
        put32(p + 4, rec->r.sig.next);
        for (int i = 0; i < SIGS_PER_RECORD; i++) {
            // Must mirror the decoder's five-octet slots: the LID at 10 + 5 * i and the flag right
            // behind it.
            put32(buf + 10 + 5 * i, rec->r.sig.sig[i].lid);
            buf[14 + 5 * i] = rec->r.sig.sig[i].flag;
        }
        break;
    case RECTYPE_SDIR:
        if (rec->r.sdir.lid != rec->recnum) return VEKERR_TRUSTDB;
        put32(p, rec->r.sdir.lid);
        put32(p + 4, rec->r.sdir.keyid[0]);
        put32(p + 8, rec->r.sdir.keyid[1]);
        buf[14] = rec->r.sdir.pubkey_algo;
        put32(buf + 18, rec->r.sdir.hint_list);
        break;
    case RECTYPE_CACH:
        put32(p, rec->r.cache.lid);
        std::memcpy(buf + 6, rec->r.cache.block_hash, 20);
        buf[26] = rec->r.cache.trust_level;
        break;
    case RECTYPE_HTBL:
        for (int i = 0; i < ITEMS_PER_HTBL_RECORD; i++)
            put32(p + 4 * i, rec->r.htbl.slot[i]);
        break;
    case RECTYPE_HLST:
        put32(p, rec->r.hlst.next);
        for (int i = 0; i < ITEMS_PER_HLST_RECORD; i++)
            put32(p + 4 + 4 * i, rec->r.hlst.slot[i]);
        break;
    default: return VEKERR_TRUSTDB;
    }
    return 0;
}

namespace
{

// Callers test their type's "checked" flag first and then pass the whole flag octet. Flags of 0x0A
// print ", valid, revoked". User-ID records pass false for `with_expired`, so bit 0x04 is left out
// of their line.
void print_flag_words(FILE *fp, unsigned flags, bool with_expired)
{
    if (flags & 0x02) std::fputs(", valid", fp);
    if (with_expired && (flags & 0x04)) std::fputs(", expired", fp);
    if (flags & 0x08) std::fputs(", revoked", fp);
}

} // namespace

// Prints the struct as it stands, without checking it or reading other records. Each case ends the
// line itself, so a new case must write its own newline.
void tdbio_print_record(const TrustRecord *rec, FILE *fp)
{
    std::fprintf(fp, "rec %5lu, ", (unsigned long)rec->recnum);
    switch (rec->rectype) {
    case RECTYPE_BLANK: std::fputs("blank\n", fp); break;
    case RECTYPE_VER:
        std::fprintf(fp, "version, kd=%lu, sd=%lu, free=%lu, m/c/d=%d/%d/%d\n",
                     (unsigned long)rec->r.ver.key_hash_table,
                     (unsigned long)rec->r.ver.sdir_hash_table,
                     (unsigned long)rec->r.ver.first_free, rec->r.ver.marginals_needed,
                     rec->r.ver.completes_needed, rec->r.ver.max_cert_depth);
        break;
    case RECTYPE_FREE: std::fprintf(fp, "free, next=%lu\n", (unsigned long)rec->r.free.next); break;
    case RECTYPE_DIR:
        std::fprintf(fp, "dir %lu, keys=%lu, uids=%lu, t=%02x", (unsigned long)rec->r.dir.lid,
                     (unsigned long)rec->r.dir.key_list, (unsigned long)rec->r.dir.uid_list,
                     rec->r.dir.ownertrust);
        // The validity is printed only when its flag says that the field holds one; without the
        // flag nothing is shown, not even a zero.
        if (rec->r.dir.flags & DIRF_VALVALID) std::fprintf(fp, ", v=%02x", rec->r.dir.validity);
        if (rec->r.dir.flags & DIRF_CHECKED) print_flag_words(fp, rec->r.dir.flags, true);
        std::putc('\n', fp);
        break;
    case RECTYPE_KEY:
        std::fprintf(fp, "key %lu, n=%lu a=%d ", (unsigned long)rec->r.key.lid,
                     (unsigned long)rec->r.key.next, rec->r.key.pubkey_algo);
        // Prints two hex digits per octet, so a 16-octet fingerprint gives 32 digits. The loop
        // relies on the decoder having limited the length to 20.
        for (int i = 0; i < rec->r.key.fpr_length; i++)
            std::fprintf(fp, "%02X", rec->r.key.fingerprint[i]);
        if (rec->r.key.flags & KEYF_CHECKED) print_flag_words(fp, rec->r.key.flags, true);
        std::putc('\n', fp);
        break;
    case RECTYPE_UID:
        // Only the last two of the 20 hash octets are shown, as a short tag.
        std::fprintf(fp, "uid %lu, next=%lu, pref=%lu, sig=%lu, hash=%02X%02X",
                     (unsigned long)rec->r.uid.lid, (unsigned long)rec->r.uid.next,
                     (unsigned long)rec->r.uid.pref_list, (unsigned long)rec->r.uid.sig_list,
                     rec->r.uid.name_hash[18], rec->r.uid.name_hash[19]);
        if (rec->r.uid.flags & UIDF_CHECKED) print_flag_words(fp, rec->r.uid.flags, false);
        std::putc('\n', fp);
        break;
    case RECTYPE_PREF:
        std::fprintf(fp, "pref %lu, next=%lu,", (unsigned long)rec->r.pref.lid,
                     (unsigned long)rec->r.pref.next);
        // The data is read as pairs of kind and value: a PREFTYPE_SYM entry with value 7 prints as
        // " S7". A zero kind marks an unused pair and is skipped, not taken as the end, so later
        // pairs still appear.
        for (int i = 0; i < ITEMS_PER_PREF_RECORD; i += 2) {
            int kind = rec->r.pref.data[i];
            if (!kind) continue;
            int letter = kind == PREFTYPE_SYM     ? 'S'
                         : kind == PREFTYPE_HASH  ? 'H'
                         : kind == PREFTYPE_COMPR ? 'Z'
                                                  : '?';
            std::fprintf(fp, " %c%d", letter, rec->r.pref.data[i + 1]);
        }
        std::putc('\n', fp);
        break;
    case RECTYPE_SIG:
        std::fprintf(fp, "sig %lu, next=%lu,", (unsigned long)rec->r.sig.lid,
                     (unsigned long)rec->r.sig.next);
        for (int i = 0; i < SIGS_PER_RECORD; i++) {
            // A LID of 0 marks an empty slot; filled slots after it are still printed.
            if (!rec->r.sig.sig[i].lid) continue;
            unsigned f = rec->r.sig.sig[i].flag;
            std::fprintf(fp, " %lu:", (unsigned long)rec->r.sig.sig[i].lid);
            // The status is three characters wide in either branch. An unchecked signature shows
            // "?--" when its key is missing; a checked one shows a letter or a dash for each flag,
            // such as "V--" when only the valid flag is set.
            if (!(f & SIGF_CHECKED))
                std::fputs((f & SIGF_NOPUBKEY) ? "?--" : "---", fp);
            else
                std::fprintf(fp, "%c%c%c", (f & SIGF_VALID) ? 'V' : '-',
                             (f & SIGF_EXPIRED) ? 'E' : '-', (f & SIGF_REVOKED) ? 'R' : '-');
        }
        std::putc('\n', fp);
        break;
    case RECTYPE_SDIR:
        // Each half of the key ID is padded to eight digits, so leading zeros of the second half
        // are not lost and the ID is 16 digits long.
        std::fprintf(fp, "sdir %lu, keyid=%08lX%08lX, algo=%d, hint=%lu\n",
                     (unsigned long)rec->r.sdir.lid, (unsigned long)rec->r.sdir.keyid[0],
                     (unsigned long)rec->r.sdir.keyid[1], rec->r.sdir.pubkey_algo,
                     (unsigned long)rec->r.sdir.hint_list);
        break;
    case RECTYPE_CACH: std::fputs("cach\n", fp); break;
    case RECTYPE_HTBL:
        std::fputs("htbl,", fp);
        // Empty slots are printed too, as 0, so a number's place in the line gives its slot index.
        for (int i = 0; i < ITEMS_PER_HTBL_RECORD; i++)
            std::fprintf(fp, " %lu", (unsigned long)rec->r.htbl.slot[i]);
        std::putc('\n', fp);
        break;
    case RECTYPE_HLST:
        std::fprintf(fp, "hlst, next=%lu,", (unsigned long)rec->r.hlst.next);
        for (int i = 0; i < ITEMS_PER_HLST_RECORD; i++)
            std::fprintf(fp, " %lu", (unsigned long)rec->r.hlst.slot[i]);
        std::putc('\n', fp);
        break;
    // Reached for a struct whose type the decoder rejected, since the type is stored before it is
    // checked.
    default: std::fprintf(fp, "unknown type %d\n", rec->rectype); break;
    }
}
