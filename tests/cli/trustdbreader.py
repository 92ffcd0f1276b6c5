"""A small reader of the trust database file, written from the record
layouts alone, for tests that check what the program stored: records of
40 octets, big-endian integers, record 0 the version record.

    db = TrustDB.read(path)
    db.records[59]          # {'type': 'dir', 'lid': 59, ...}
    db.dir_of_fingerprint(fpr_hex)   # LID of the key or None
    db.chains_whole()       # every link of every key leads where it should
"""

import struct

TYPES = {0: "blank", 1: "version", 2: "dir", 3: "key", 4: "uid", 5: "pref", 6: "sig",
         8: "sdir", 9: "cach", 10: "htbl", 11: "hlst", 254: "free"}


def u32(b, off):
    return struct.unpack_from(">I", b, off)[0]


def decode(num, b):
    t = b[0]
    r = {"num": num, "type": TYPES.get(t, "invalid %d" % t), "raw": b}
    if t == 1:
        r.update(magic=b[1:4], version=b[4], marginals=b[5], completes=b[6], depth=b[7],
                 created=u32(b, 12), reserved=(u32(b, 16), u32(b, 20)), keyhash=u32(b, 24),
                 first_free=u32(b, 28), sdirhash=u32(b, 32))
    elif t == 2:
        r.update(lid=u32(b, 2), keys=u32(b, 6), uids=u32(b, 10), cache=u32(b, 14),
                 ownertrust=b[18], flags=b[19], validity=b[20])
    elif t == 3:
        n = b[19] if 1 <= b[19] <= 20 else 20
        r.update(lid=u32(b, 2), next=u32(b, 6), flags=b[17], algo=b[18],
                 fpr=b[20:20 + n].hex().upper())
    elif t == 4:
        r.update(lid=u32(b, 2), next=u32(b, 6), prefs=u32(b, 10), sigs=u32(b, 14),
                 flags=b[18], namehash=b[20:40])
    elif t == 5:
        r.update(lid=u32(b, 2), next=u32(b, 6),
                 pairs=[(b[i], b[i + 1]) for i in range(10, 40, 2) if b[i]])
    elif t == 6:
        r.update(lid=u32(b, 2), next=u32(b, 6),
                 entries=[(u32(b, 10 + 5 * i), b[14 + 5 * i]) for i in range(6)])
    elif t == 8:
        r.update(lid=u32(b, 2), keyid="%08X%08X" % (u32(b, 6), u32(b, 10)), algo=b[14],
                 hints=u32(b, 18))
    elif t == 10:
        r.update(slots=[u32(b, 2 + 4 * i) for i in range(9)])
    elif t == 11:
        r.update(next=u32(b, 2), slots=[u32(b, 6 + 4 * i) for i in range(6)])
    elif t == 254:
        r.update(next=u32(b, 2))
    return r


class TrustDB:
    def __init__(self, data):
        self.data = data
        self.records = [decode(i, data[i * 40:i * 40 + 40]) for i in range(len(data) // 40)]

    @classmethod
    def read(cls, path):
        with open(path, "rb") as f:
            return cls(f.read())

    def of_type(self, name):
        return [r for r in self.records if r["type"] == name]

    def chain(self, first, kind):
        """The records of a chain of `kind` records linked through next."""
        out, seen, n = [], set(), first
        while n:
            assert n not in seen and n < len(self.records), "broken chain at %d" % n
            seen.add(n)
            r = self.records[n]
            assert r["type"] == kind, "record %d is %s, not %s" % (n, r["type"], kind)
            out.append(r)
            n = r["next"]
        return out

    def keys_of(self, lid):
        return self.chain(self.records[lid]["keys"], "key")

    def uids_of(self, lid):
        return self.chain(self.records[lid]["uids"], "uid")

    def dir_of_fingerprint(self, fpr):
        """The LID of the directory whose primary key has this fingerprint."""
        fpr = fpr.upper()
        found = [d["num"] for d in self.of_type("dir")
                 if d["keys"] and self.records[d["keys"]]["fpr"] == fpr]
        assert len(found) <= 1, "fingerprint %s in %r" % (fpr, found)
        return found[0] if found else None

    def lids(self):
        return [d["num"] for d in self.of_type("dir")]

    def certifiers(self, lid, uid_index):
        """(LID, flag) of every certification entry of the key's n-th user id."""
        u = self.uids_of(lid)[uid_index]
        return [e for s in self.chain(u["sigs"], "sig") for e in s["entries"] if e[0]]

    def free_list(self):
        return [r["num"] for r in self.chain(self.records[0]["first_free"], "free")]

    def chains_whole(self):
        """Checks every directory's chains: each record is of the right type
        and names its owner; returns the set of records reached."""
        reached = {0}
        ver = self.records[0]
        assert ver["type"] == "version" and ver["magic"] == b"srl" and ver["version"] == 2
        for table in (ver["keyhash"], ver["sdirhash"]):
            if table:
                for i in range(29):
                    assert self.records[table + i]["type"] == "htbl"
                    reached.add(table + i)
        for d in self.of_type("dir"):
            lid = d["num"]
            assert d["lid"] == lid
            reached.add(lid)
            for k in self.keys_of(lid):
                assert k["lid"] == lid
                reached.add(k["num"])
            for u in self.uids_of(lid):
                assert u["lid"] == lid
                reached.add(u["num"])
                for kind, first in (("pref", u["prefs"]), ("sig", u["sigs"])):
                    for r in self.chain(first, kind):
                        assert r["lid"] == lid
                        reached.add(r["num"])
                        if kind == "sig":
                            for elid, _ in r["entries"]:
                                if elid:
                                    assert self.records[elid]["type"] in ("dir", "sdir")
        for s in self.of_type("sdir"):
            assert s["lid"] == s["num"]
            reached.add(s["num"])
            reached.update(r["num"] for r in self.chain(s["hints"], "hlst"))
        reached.update(self.free_list())
        return reached

    def summary(self):
        """What the records say about the keys, independent of record
        numbers: per primary fingerprint its flags, key fingerprints with
        flags, user ids (by hash) with flags, preferences and certifiers
        (by fingerprint or key id) with flags."""
        def name_of(lid):
            r = self.records[lid]
            if r["type"] == "sdir":
                return "sdir:" + r["keyid"]
            return self.records[r["keys"]]["fpr"]

        out = {}
        for d in self.of_type("dir"):
            lid = d["num"]
            if not d["keys"]:
                continue
            keys = [(k["fpr"], k["flags"]) for k in self.keys_of(lid)]
            uids = []
            for u in self.uids_of(lid):
                prefs = [p for r in self.chain(u["prefs"], "pref") for p in r["pairs"]]
                certs = sorted((name_of(e[0]), e[1]) for s in self.chain(u["sigs"], "sig")
                               for e in s["entries"] if e[0])
                uids.append((u["namehash"].hex(), u["flags"], tuple(prefs), tuple(certs)))
            out[keys[0][0]] = (d["ownertrust"], d["flags"] & 0x0f, tuple(keys), tuple(uids))
        return out
