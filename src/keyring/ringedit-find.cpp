// The searches by a name the user gave: key lookup finds the key, then the
// resources are searched for its keyblock.
#include "keyring/getkey.h"
#include "keyring/ringedit-internal.h"

#include "packet/packet.h"
#include "util/memory.h"

int find_keyblock_by_name(KeyblockPos *kbpos, const char *username)
{
    PublicKey *pk = static_cast<PublicKey *>(m_alloc_clear(sizeof *pk));
    int rc = get_public_key_by_name(nullptr, pk, username, nullptr);
    if (!rc) rc = find_keyblock_by_public_key(kbpos, pk);
    free_public_key_record(pk);
    return rc;
}

int find_secret_keyblock_by_name(KeyblockPos *kbpos, const char *username)
{
    SecretKey *sk = static_cast<SecretKey *>(m_alloc_secure_clear(sizeof *sk));
    int rc = get_secret_key_by_name(sk, username, 0);
    if (!rc) {
        Packet pkt;
        pkt.pkttype = PKT_SECRET_KEY;
        pkt.pkt.secret_key = sk;
        rc = search_resources(&pkt, kbpos, 1);
    }
    free_secret_key_record(sk);
    return rc;
}
