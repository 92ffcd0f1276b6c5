// Helpers of the packet tests: building packets octet by octet, reading
// files, running the parser over a buffer, capturing its output.
#pragma once

#include "testutil.h"

#include "io/iobuf.h"
#include "packet/packet.h"
#include "util/errors.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace pkttest
{

inline bytes cat(std::initializer_list<bytes> parts)
{
    bytes v;
    for (const auto &p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}

inline bytes fill(size_t n, uint8_t start = 0)
{
    bytes v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint8_t>(start + i * 7);
    return v;
}

inline bytes be16(unsigned v)
{
    return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

inline bytes be32(uint32_t v)
{
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// A new-format header with the shortest length form (RFC 4880 4.2.2).
inline bytes new_header(int type, size_t len)
{
    bytes h = {static_cast<uint8_t>(0xC0 | type)};
    if (len < 192) {
        h.push_back(static_cast<uint8_t>(len));
    } else if (len < 8384) {
        h.push_back(static_cast<uint8_t>(((len - 192) >> 8) + 192));
        h.push_back(static_cast<uint8_t>((len - 192) & 0xff));
    } else {
        h.push_back(0xff);
        bytes l = be32(static_cast<uint32_t>(len));
        h.insert(h.end(), l.begin(), l.end());
    }
    return h;
}

// An old-format header with 1, 2 or 4 length octets.
inline bytes old_header(int type, size_t len, int lenbytes)
{
    int lt = lenbytes == 1 ? 0 : lenbytes == 2 ? 1 : 2;
    bytes h = {static_cast<uint8_t>(0x80 | (type << 2) | lt)};
    for (int i = lenbytes - 1; i >= 0; i--)
        h.push_back(static_cast<uint8_t>(len >> (8 * i)));
    return h;
}

inline bytes new_packet(int type, const bytes &body)
{
    return cat({new_header(type, body.size()), body});
}

inline bytes old_packet(int type, const bytes &body)
{
    return cat({old_header(type, body.size(),
                           body.size() < 256     ? 1
                           : body.size() < 65536 ? 2
                                                 : 4),
                body});
}

// An MPI in wire form from big-endian magnitude octets (leading zero
// octets are dropped).
inline bytes mpi_wire(bytes mag)
{
    while (!mag.empty() && !mag[0])
        mag.erase(mag.begin());
    unsigned bits = 0;
    if (!mag.empty()) {
        bits = static_cast<unsigned>(mag.size() - 1) * 8;
        for (unsigned top = mag[0]; top; top >>= 1)
            bits++;
    }
    return cat({be16(bits), mag});
}

// Parses one packet from a buffer that holds exactly the given octets.
struct parsed {
    int rc;
    Packet pkt;
    size_t consumed; // stream position after the call
    iobuf *inp;
};

// A whole buffer parsed packet by packet: result codes and types.
struct parse_run {
    std::vector<int> rcs;
    std::vector<int> types;
    unsigned errors; // errors logged during the run
};

inline parse_run parse_all(const bytes &data, int max_packets = 100000)
{
    parse_run r;
    log_get_errorcount(1);
    iobuf *a = iobuf_temp_from(data.data(), data.size());
    Packet pkt;
    init_packet(&pkt);
    int rc;
    for (int n = 0; n < max_packets && (rc = parse_packet(a, &pkt)) != -1; n++) {
        r.rcs.push_back(rc);
        r.types.push_back(pkt.pkttype);
        free_packet(&pkt);
        init_packet(&pkt);
        if (rc == VEKERR_INVALID_PACKET) break;
    }
    iobuf_close(a);
    r.errors = log_get_errorcount(1);
    return r;
}

// Standard output of the parser's listing, and standard error.
struct captured {
    std::string out, err;
};

inline void start_capture()
{
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
}

inline captured end_capture()
{
    std::fflush(stdout);
    std::fflush(stderr);
    captured c;
    c.out = testing::internal::GetCapturedStdout();
    c.err = testing::internal::GetCapturedStderr();
    return c;
}

// The listing of every packet of a buffer, and what was logged.
inline captured list_all(const bytes &data)
{
    int old = set_packet_listing(1);
    start_capture();
    parse_all(data);
    captured c = end_capture();
    set_packet_listing(old);
    return c;
}

} // namespace pkttest
