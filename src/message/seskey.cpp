// Decoding the session-key frame of a public-key session key packet.
#include "message/seskey.h"

#include "cipher/cipher.h"
#include "message/passphrase.h"
#include "util/errors.h"
#include "util/settings.h"
#include "util/status.h"
#include "util/util.h"

#include <cstring>

// Walks the decrypted frame from front to back with n as the cursor, past the marker and padding
// to the cipher number and then the key, whose length must be exactly what that cipher demands.
// The key and its length reach dek only after the checksum matches.
int decode_dek_frame(const uint8_t *frame, size_t nframe, DEK *dek)
{
    if (settings.debug & DEBUG_CIPHER) log_hexdump("DEK frame:", frame, nframe);
    if (nframe < 7) return VEKERR_WRONG_SECRET_KEY;
    if (frame[0] == 1 && frame[nframe - 1] == 2) {
        // 01, key, checksum, 00, random, 02: the layout of old programs.
        log_info("old encoding of the DEK is not supported\n");
        return VEKERR_UNKNOWN_CIPHER_ALGO;
    }
    if (frame[0] != 2) return VEKERR_WRONG_SECRET_KEY;
    size_t n = 1;
    while (n < nframe && frame[n])
        n++;
    n++; // the zero byte
    // Without a zero byte n is now nframe + 1, so the first test must precede the unsigned
    // subtraction, which would wrap. The least that can follow is four bytes: cipher number, one
    // key byte, checksum.
    if (n >= nframe || nframe - n < 4) return VEKERR_WRONG_SECRET_KEY;

    int algo = frame[n++];
    // If 19 bytes remained at the cipher number, 18 remain here and keylen is 16.
    size_t keylen = nframe - n - 2;
    if (algo == 1) write_status(STATUS_RSA_OR_IDEA);
    dek->algo = algo;
    int rc = cipher_check_id(algo);
    if (rc) {
        // Nothing is known of this cipher's key: stop here.
        dek->algo = 0;
        return rc;
    }
    unsigned want = cipher_get_keylen(algo) / 8;
    if (want < 1 || want > DEK_MAX_KEYLEN) return VEKERR_UNIMPLEMENTED_CIPHER_ALGO;
    if (keylen != want) return VEKERR_WRONG_SECRET_KEY;

    uint16_t csum = checksum(frame + n, keylen);
    uint16_t stored = static_cast<uint16_t>(frame[nframe - 2] << 8 | frame[nframe - 1]);
    if (csum != stored) return VEKERR_WRONG_SECRET_KEY;
    dek->keylen = static_cast<int>(keylen);
    std::memcpy(dek->key, frame + n, keylen);
    if (settings.debug & DEBUG_CIPHER) log_hexdump("DEK is:", dek->key, keylen);
    return 0;
}
