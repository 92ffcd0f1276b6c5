// Helpers of the decryption tests: the fixture files of tests/data/decrypt
// and the facts its maker recorded (scripts/fixtures/make_decrypt.py), the
// packets of a message read up to its encrypted packet, and a SHA-1 of
// collected bytes.
#pragma once

#include "testutil.h"

#include "cipher/md.h"
#include "io/iobuf.h"
#include "packet/packet.h"

#include <gtest/gtest.h>

#include <string>

// The value of a string field of one file's record in facts.json ("" when
// absent). The maker writes one field per line, records in braces.
inline std::string fact(const std::string &file, const std::string &field)
{
    static const std::string facts = [] {
        bytes b = read_test_data("decrypt/facts.json");
        return std::string(b.begin(), b.end());
    }();
    size_t at = facts.find("\"" + file + "\": {");
    if (at == std::string::npos) return "";
    size_t end = facts.find('}', at);
    size_t f = facts.find("\"" + field + "\": ", at);
    if (f == std::string::npos || f > end) return "";
    f += field.size() + 4;
    if (facts[f] == '"') {
        size_t close = facts.find('"', f + 1);
        return facts.substr(f + 1, close - f - 1);
    }
    size_t close = facts.find_first_of(",\n", f);
    return facts.substr(f, close - f);
}

inline std::string sha1_hex(const bytes &b)
{
    md_handle md = md_new(DIGEST_ALGO_SHA1, 0);
    md_write(md, b.data(), b.size());
    md_finish(md);
    std::string h = hex(md_read(md, DIGEST_ALGO_SHA1), 20, true);
    md_release(md);
    return h;
}

// A message held in memory and read packet by packet.
struct MessageReader {
    iobuf *in;
    explicit MessageReader(const bytes &data) : in(iobuf_temp_from(data.data(), data.size())) {}
    ~MessageReader() { iobuf_close(in); }
    MessageReader(const MessageReader &) = delete;
    MessageReader &operator=(const MessageReader &) = delete;

    // Parses packets into pkt, freeing those of other types, until one of
    // the type comes: 0, or the first parse result that is not 0.
    int next(Packet *pkt, int type)
    {
        for (;;) {
            init_packet(pkt);
            int rc = parse_packet(in, pkt);
            if (rc) return rc;
            if (pkt->pkttype == type) return 0;
            free_packet(pkt);
        }
    }
};
