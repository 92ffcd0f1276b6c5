// The process-wide settings record: the one configuration every subsystem
// reads. Start-up fills it from the defaults, the option file and the
// command line; afterwards it is read-only. What only one command needs
// (whether a key listing shows or checks signatures, whether packets are
// listed) is not kept here: the dispatcher passes it to that command.
#pragma once

#include <cstdint>

enum {
    DEBUG_PACKET = 1,    // packet parser and writer trace
    DEBUG_MPI = 2,       // MPI values in packet listings
    DEBUG_CIPHER = 4,    // key material trace in the crypto code
    DEBUG_FILTER = 8,    // armor and compression filter trace
    DEBUG_IOBUF = 16,    // I/O buffer chain trace
    DEBUG_MEMORY = 32,   // MPI allocation trace
    DEBUG_CACHE = 64,    // key lookup cache trace
    DEBUG_MEMSTAT = 128, // key lookup statistics at exit
    DEBUG_TRUST = 256,   // trust database trace
};

enum { EMULATE_CHECKSUM_BUG = 1 };

struct settings_rec {
    int verbose = 0;
    int quiet = 0;
    uint32_t debug = 0;
    int armor = 0;
    int compress_level = -1;
    const char *output_file = nullptr;
    int batch = 0;
    int assume_yes = 0;
    int assume_no = 0;
    int with_colons = 0;
    int fingerprint = 0;
    int no_armor = 0;
    int cipher_algo = 0;
    int force_v3_sigs = 0;
    int digest_algo = 0;
    int compress_algo = 2;
    const char *default_key = nullptr;
    int no_comment = 0;
    int marginals_needed = 3;
    int completes_needed = 1;
    int max_cert_depth = 5;
    const char *homedir = "~/.sarlo";
    int skip_verify = 0;
    int compress_keys = 0;
    int compress_sigs = 0;
    int always_trust = 0;
    int rfc1991 = 0;
    unsigned bug_emulation = 0;
    const char *set_filename = nullptr;
    const char *comment = nullptr;
    int s2k_mode = 1;
    int s2k_digest_algo = 3;
    int s2k_cipher_algo = 4;
    int not_dash_escaped = 0;
    int escape_from_lines = 0;
    int lock_once = 0;
    const char *keyserver = nullptr;
};

extern settings_rec settings;
extern int algo_verbose;       // second verbosity counter read by the algorithm registries
extern int bad_signature_seen; // set when a signature did not verify

// Fills `settings` with the defaults; homedir comes from SARLOHOME when set
// and not empty, else "~/.sarlo".
void settings_set_defaults();
