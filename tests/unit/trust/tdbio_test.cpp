// The record file layer on a real file: allocation and the free list, the
// hash lists (searched through their mirrors and by walking them, with the
// same results), stale hash-table entries, transactions (cancel, the size
// limit), refused frees and the decoding of damaged records. The file's
// octets are read back with the small decoder below, not with tdbio.
#include "trust/tdbio-internal.h"
#include "trust/tdbio.h"
#include "trust/trustdb.h"
#include "util/errors.h"

#include "testutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

namespace
{

uint32_t be32(const bytes &b, size_t off)
{
    return uint32_t(b[off]) << 24 | uint32_t(b[off + 1]) << 16 | uint32_t(b[off + 2]) << 8 |
           b[off + 3];
}

class Tdbio : public ::testing::Test
{
  protected:
    TempDir tmp{"tdbio"};
    std::string db;

    void SetUp() override
    {
        db = tmp.file("trustdb.srl");
        trustdb_test_reset();
        ASSERT_EQ(tdbio_select_file(db.c_str(), 1), 0);
    }
    void TearDown() override
    {
        trustdb_test_reset();
    }

    bytes file()
    {
        std::ifstream in(db, std::ios::binary);
        return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Record n of the file as last synced.
    bytes record(uint32_t n)
    {
        bytes f = file();
        if (f.size() < (n + 1) * 40u) return bytes();
        return bytes(f.begin() + n * 40, f.begin() + (n + 1) * 40);
    }
    void write_raw(uint32_t n, const bytes &rec)
    {
        bytes f = file();
        if (f.size() < (n + 1) * 40u) f.resize((n + 1) * 40);
        std::memcpy(f.data() + n * 40, rec.data(), 40);
        std::ofstream(db, std::ios::binary)
            .write(reinterpret_cast<const char *>(f.data()), std::streamsize(f.size()));
        trustdb_test_reset();
        ASSERT_EQ(tdbio_select_file(db.c_str(), 0), 0);
    }
    // A key record with this fingerprint, at a fresh number.
    uint32_t add_key(const bytes &fpr)
    {
        TrustRecord rec;
        std::memset(&rec, 0, sizeof rec);
        rec.rectype = RECTYPE_KEY;
        rec.recnum = tdbio_alloc_record();
        rec.r.key.lid = 99;
        rec.r.key.fpr_length = uint8_t(fpr.size());
        rec.r.key.pubkey_algo = 17;
        std::memcpy(rec.r.key.fingerprint, fpr.data(), fpr.size());
        EXPECT_EQ(tdbio_write_record(&rec), 0);
        return rec.recnum;
    }
    bytes fpr(uint8_t first, uint8_t last)
    {
        bytes f(20, 0x55);
        f[0] = first;
        f[19] = last;
        return f;
    }
};

TEST_F(Tdbio, FreedRecordsComeBackBlankAndTheFreeListMoves)
{
    uint32_t a = tdbio_alloc_record(), b = tdbio_alloc_record();
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    ASSERT_EQ(tdbio_free_record(a), 0);
    ASSERT_EQ(tdbio_free_record(b), 0);
    ASSERT_EQ(tdbio_sync(), 0);
    EXPECT_EQ(be32(record(0), 28), b); // first_free
    EXPECT_EQ(record(b)[0], 254);
    EXPECT_EQ(be32(record(b), 2), a);
    EXPECT_EQ(tdbio_alloc_record(), b);
    ASSERT_EQ(tdbio_sync(), 0);
    EXPECT_EQ(record(b), bytes(40, 0));
    EXPECT_EQ(be32(record(0), 28), a);
    // Record 0, a free record and one past the end cannot be freed.
    for (uint32_t n : {0u, a, 1000u})
        EXPECT_EQ(tdbio_free_record(n), VEKERR_TRUSTDB) << n;
    EXPECT_EQ(file().size() % 40, 0u);
}

TEST_F(Tdbio, ReadingPastTheEndIsTheEndOfTheFile)
{
    TrustRecord rec;
    EXPECT_EQ(tdbio_get_record(1, &rec, 0), -1);
    EXPECT_EQ(tdbio_get_record(0xffffffffu, &rec, 0), -1);
    EXPECT_EQ(tdbio_get_record(0, &rec, RECTYPE_VER), 0);
    EXPECT_EQ(tdbio_get_record(0, &rec, RECTYPE_DIR), VEKERR_TRUSTDB);
}

TEST_F(Tdbio, SevenKeysUnderOnePrefixNeedTwoHashLists)
{
    std::vector<uint32_t> keys;
    for (uint8_t i = 0; i < 7; i++)
        keys.push_back(add_key(fpr(0xAB, i)));
    ASSERT_EQ(tdbio_sync(), 0);
    // Byte 0xAB is slot 171 % 9 of record table + 171 / 9.
    uint32_t table = be32(record(0), 24);
    uint32_t slot = be32(record(table + 171 / 9), 2 + 4 * (171 % 9));
    bytes first = record(slot);
    ASSERT_EQ(first[0], RECTYPE_HLST);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(be32(first, 6 + 4 * i), keys[size_t(i)]);
    bytes second = record(be32(first, 2));
    ASSERT_EQ(second[0], RECTYPE_HLST);
    EXPECT_EQ(be32(second, 6), keys[6]);
    EXPECT_EQ(be32(second, 2), 0u);
    for (uint8_t i = 0; i < 7; i++) {
        TrustRecord rec;
        bytes f = fpr(0xAB, i);
        // No directory behind these keys: found, then the directory is bad.
        EXPECT_NE(tdbio_search_dir_by_fingerprint(f.data(), 20, 0, &rec), -1) << int(i);
    }
    TrustRecord rec;
    bytes other = fpr(0xAB, 9);
    EXPECT_EQ(tdbio_search_dir_by_fingerprint(other.data(), 20, 0, &rec), -1);
}

TEST_F(Tdbio, AStaleTableEntryIsOverwritten)
{
    uint32_t a = add_key(fpr(0x42, 1));
    ASSERT_EQ(tdbio_free_record(a), 0);
    // The freed number now holds a user id; the table still names it.
    TrustRecord uid;
    std::memset(&uid, 0, sizeof uid);
    uid.rectype = RECTYPE_UID;
    uid.recnum = tdbio_alloc_record();
    ASSERT_EQ(uid.recnum, a);
    ASSERT_EQ(tdbio_write_record(&uid), 0);
    uint32_t b = add_key(fpr(0x42, 2));
    ASSERT_EQ(tdbio_sync(), 0);
    uint32_t table = be32(record(0), 24);
    EXPECT_EQ(be32(record(table + 0x42 / 9), 2 + 4 * (0x42 % 9)), b);
}

TEST_F(Tdbio, ACancelledTransactionLeavesNothing)
{
    add_key(fpr(0x10, 1));
    ASSERT_EQ(tdbio_sync(), 0);
    bytes before = file();
    ASSERT_EQ(tdbio_begin_txn(), 0);
    add_key(fpr(0x10, 2));
    add_key(fpr(0x11, 3));
    EXPECT_EQ(tdbio_txn_changed(), 1);
    ASSERT_EQ(tdbio_cancel_txn(), 0);
    ASSERT_EQ(tdbio_sync(), 0);
    EXPECT_EQ(file(), before);
    TrustRecord rec;
    EXPECT_EQ(tdbio_get_record(uint32_t(before.size() / 40), &rec, 0), -1);
}

TEST_F(Tdbio, ATransactionTooLargeFailsAndStoresNothing)
{
    tdbio_set_txn_limit(10);
    ASSERT_EQ(tdbio_sync(), 0);
    bytes before = file();
    ASSERT_EQ(tdbio_begin_txn(), 0);
    int rc = 0;
    for (int i = 0; i < 20 && !rc; i++) {
        TrustRecord rec;
        std::memset(&rec, 0, sizeof rec);
        rec.rectype = RECTYPE_HLST;
        rec.recnum = tdbio_alloc_record();
        if (!rec.recnum)
            rc = VEKERR_RESOURCE_LIMIT;
        else
            rc = tdbio_write_record(&rec);
    }
    EXPECT_EQ(rc, VEKERR_RESOURCE_LIMIT);
    EXPECT_EQ(tdbio_commit_txn(), VEKERR_RESOURCE_LIMIT);
    ASSERT_EQ(tdbio_sync(), 0);
    EXPECT_EQ(file(), before);
    tdbio_set_txn_limit(0);
}

TEST_F(Tdbio, DamagedRecordsAreReadAsTheFormatSays)
{
    // (octets of record 1, expected result, expected validity of a dir)
    struct row {
        bytes rec;
        int rc;
        int validity;
    };
    auto dir = [](uint32_t lid, uint8_t validity) {
        bytes r(40, 0);
        r[0] = RECTYPE_DIR;
        r[2] = uint8_t(lid >> 24), r[3] = uint8_t(lid >> 16), r[4] = uint8_t(lid >> 8),
        r[5] = uint8_t(lid);
        r[20] = validity;
        return r;
    };
    bytes bad_type(40, 0);
    bad_type[0] = 7;
    const row rows[] = {
        {dir(1, 5), 0, 5},
        {dir(1, 1), 0, 0},
        {dir(1, 7), 0, 0},
        {dir(2, 5), VEKERR_TRUSTDB, -1},
        {bad_type, VEKERR_TRUSTDB, -1},
    };
    for (const row &r : rows) {
        write_raw(1, r.rec);
        TrustRecord rec;
        EXPECT_EQ(tdbio_get_record(1, &rec, 0), r.rc) << hex(r.rec);
        if (r.validity >= 0) {
            EXPECT_EQ(rec.r.dir.validity, r.validity);
        }
    }
}

// A long hash list searched through its mirror (false) and by walking it
// (true): both must find what the list's records say.
class TdbioLongList : public Tdbio, public ::testing::WithParamInterface<bool>
{
  protected:
    std::vector<uint32_t> keys;

    void SetUp() override
    {
        Tdbio::SetUp();
        tdbio_test_scan_hash_lists(GetParam());
        for (uint8_t i = 0; i < 20; i++)
            keys.push_back(add_key(fpr(0xAB, i)));
    }
    void TearDown() override
    {
        tdbio_test_scan_hash_lists(0);
        Tdbio::TearDown();
    }
    static int same_key(const void *data, const TrustRecord *rec)
    {
        const bytes *f = static_cast<const bytes *>(data);
        return rec->rectype == RECTYPE_KEY && rec->r.key.fpr_length == f->size() &&
               !std::memcmp(rec->r.key.fingerprint, f->data(), f->size());
    }
    // The record found for the fingerprint: its number, 0 when none, or
    // the error code negated.
    long find(const bytes &f)
    {
        TrustRecord rec;
        int rc = lookup_hashtable(be32(record(0), 24), f.data(), f.size(), same_key, &f, &rec);
        return rc == -1 ? 0 : rc ? -long(rc) : long(rec.recnum);
    }
    void rewrite_key(uint32_t recnum, const bytes &f)
    {
        TrustRecord rec;
        ASSERT_EQ(tdbio_get_record(recnum, &rec, RECTYPE_KEY), 0);
        std::memcpy(rec.r.key.fingerprint, f.data(), f.size());
        ASSERT_EQ(tdbio_write_record(&rec), 0);
    }
};

TEST_P(TdbioLongList, EveryKeyIsFoundAndNoOther)
{
    ASSERT_EQ(tdbio_sync(), 0);
    for (uint8_t i = 0; i < 20; i++)
        EXPECT_EQ(find(fpr(0xAB, i)), long(keys[i])) << int(i);
    EXPECT_EQ(find(fpr(0xAB, 99)), 0);
    EXPECT_EQ(find(fpr(0xAC, 1)), 0);
    // A key entered later lands in the list's last record and is found.
    uint32_t late = add_key(fpr(0xAB, 77));
    EXPECT_EQ(find(fpr(0xAB, 77)), long(late));
}

TEST_P(TdbioLongList, ARecordThatChangesIsFoundUnderItsNewKeyOnly)
{
    EXPECT_EQ(find(fpr(0xAB, 3)), long(keys[3]));
    // The same record under a new fingerprint of the same prefix: entered
    // again, it is found under the new one, no longer under the old.
    rewrite_key(keys[3], fpr(0xAB, 50));
    EXPECT_EQ(find(fpr(0xAB, 50)), long(keys[3]));
    EXPECT_EQ(find(fpr(0xAB, 3)), 0);
    // Another record taking a fingerprint already there: the first in the
    // list is found.
    rewrite_key(keys[9], fpr(0xAB, 4));
    EXPECT_EQ(find(fpr(0xAB, 4)), long(keys[4]));
    rewrite_key(keys[4], fpr(0xAB, 60));
    EXPECT_EQ(find(fpr(0xAB, 4)), long(keys[9]));
    // A freed record is no longer found; its number used again for a key
    // is, under that key.
    ASSERT_EQ(tdbio_free_record(keys[12]), 0);
    EXPECT_EQ(find(fpr(0xAB, 12)), 0);
    EXPECT_EQ(add_key(fpr(0xAB, 88)), keys[12]);
    EXPECT_EQ(find(fpr(0xAB, 88)), long(keys[12]));
}

TEST_P(TdbioLongList, ACancelledTransactionTakesItsKeysAlong)
{
    ASSERT_EQ(tdbio_sync(), 0);
    EXPECT_EQ(find(fpr(0xAB, 1)), long(keys[1]));
    ASSERT_EQ(tdbio_begin_txn(), 0);
    uint32_t in_txn = add_key(fpr(0xAB, 70));
    rewrite_key(keys[2], fpr(0xAB, 71));
    EXPECT_EQ(find(fpr(0xAB, 70)), long(in_txn));
    EXPECT_EQ(find(fpr(0xAB, 71)), long(keys[2]));
    ASSERT_EQ(tdbio_cancel_txn(), 0);
    EXPECT_EQ(find(fpr(0xAB, 70)), 0);
    EXPECT_EQ(find(fpr(0xAB, 71)), 0);
    EXPECT_EQ(find(fpr(0xAB, 2)), long(keys[2]));
    uint32_t after = add_key(fpr(0xAB, 72));
    EXPECT_EQ(after, in_txn);
    EXPECT_EQ(find(fpr(0xAB, 72)), long(after));
}

TEST_P(TdbioLongList, AListRecordChangedElsewhereIsReadAgain)
{
    EXPECT_EQ(find(fpr(0xAB, 0)), long(keys[0]));
    // The list's first record is written directly: its first slot now
    // names the key of another prefix.
    uint32_t other = add_key(fpr(0xCD, 1));
    uint32_t table = be32(record(0), 24);
    TrustRecord htbl, hlst;
    ASSERT_EQ(tdbio_get_record(table + 0xAB / 9, &htbl, RECTYPE_HTBL), 0);
    ASSERT_EQ(tdbio_get_record(htbl.r.htbl.slot[0xAB % 9], &hlst, RECTYPE_HLST), 0);
    hlst.r.hlst.slot[0] = other;
    ASSERT_EQ(tdbio_write_record(&hlst), 0);
    EXPECT_EQ(find(fpr(0xAB, 0)), 0);
    EXPECT_EQ(find(fpr(0xCD, 1)), long(other));
    // Not under 0xAB: the other's record is in the 0xAB list now, but a
    // search under its own first byte goes to its own slot.
    rewrite_key(other, fpr(0xAB, 0));
    EXPECT_EQ(find(fpr(0xAB, 0)), long(other));
}

TEST_P(TdbioLongList, DamagedItemsAreMetAsTheWalkMeetsThem)
{
    ASSERT_EQ(tdbio_sync(), 0);
    uint32_t table = be32(record(0), 24);
    uint32_t first = be32(record(table + 0xAB / 9), 2 + 4 * (0xAB % 9));
    uint32_t second = be32(record(first), 2);
    uint32_t end = uint32_t(file().size() / 40);
    // A slot of the second list record past the end of the file: a search
    // for a key in the first record finds it, any other meets the damage.
    bytes list = record(second);
    list[6] = uint8_t(end >> 24), list[7] = uint8_t(end >> 16), list[8] = uint8_t(end >> 8),
    list[9] = uint8_t(end + 5);
    write_raw(second, list);
    tdbio_test_scan_hash_lists(GetParam());
    EXPECT_EQ(find(fpr(0xAB, 2)), long(keys[2]));
    EXPECT_EQ(find(fpr(0xAB, 15)), -long(VEKERR_TRUSTDB));
    EXPECT_EQ(find(fpr(0xAB, 99)), -long(VEKERR_TRUSTDB));
    // A directory with an invalid validity in a slot: every search that
    // reads it says so, once per reading.
    bytes dir(40, 0);
    dir[0] = RECTYPE_DIR;
    dir[5] = uint8_t(end);
    dir[20] = 7;
    write_raw(end, dir);
    list[9] = uint8_t(end);
    write_raw(second, list);
    tdbio_test_scan_hash_lists(GetParam());
    const std::string note = "lid " + std::to_string(end) + ": invalid validity value - cleared\n";
    for (int round = 0; round < 3; round++) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(find(fpr(0xAB, 99)), 0);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "?: " + note) << round;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(find(fpr(0xAB, 1)), long(keys[1]));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << round;
    }
}

INSTANTIATE_TEST_SUITE_P(MirrorAndWalk, TdbioLongList, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? "Walked" : "Mirrored";
                         });

} // namespace
