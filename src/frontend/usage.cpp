// The program's texts for the parser's help, version and usage output, and
// the lists of supported algorithms shown with them.
#include "cipher/cipher.h"
#include "cipher/md.h"
#include "frontend/frontend.h"
#include "cipher/pubkey.h"
#include "util/argparse.h"
#include "util/memory.h"

#include <string>

namespace
{

// Answers requests for program texts by number, and makes the algorithm lists by probing ids with
// a check and a name function. Each list is made on first request and its pointer kept in a static
// for later calls. pubkey_check_algo gives the two-argument usage check the one-argument form
// build_algo_list takes.
int pubkey_check_algo(int algo)
{
    return pubkey_check_usage(algo, 0);
}

// Built on first request and kept for the rest of the run.
char *cipher_list;
char *pubkey_list;
char *digest_list;

} // namespace

char *build_algo_list(const char *heading, const char *(*name_of)(int), int (*check)(int))
{
    std::string list;
    for (int algo = 1; algo < 110; algo++) {
        // A nonzero result rules the id out. If only ids 1 and 3 pass, named A and B, the heading
        // "Hash: " gives "Hash: A, B" and a newline.
        if (check(algo)) continue;
        const char *name = name_of(algo);
        if (!name) continue;
        if (!list.empty()) list += ", ";
        list += name;
    }
    // With nothing to list the heading is dropped too, but the result is still a heap string.
    if (list.empty()) return m_strdup("");
    return m_strdup((heading + list + "\n").c_str());
}

const char *usage_text(int level)
{
    switch (level) {
    case 1:
    case 40: return "Usage: srlm [options] [files] (-h for help)";
    case 11: return "srlm (Sarlo)";
    case 13: return "0.9.2";
    case 17: return "OS/2";
    case 19: return "Please report bugs to <https://srlm.example.org/bugs/>.\n";
    case 31: return "\nSupported algorithms:\n";
    case 32:
        if (!cipher_list)
            cipher_list = build_algo_list("Cipher: ", cipher_id_to_name, cipher_check_id);
        return cipher_list;
    case 33:
        if (!pubkey_list)
            pubkey_list = build_algo_list("Pubkey: ", pubkey_id_to_name, pubkey_check_algo);
        return pubkey_list;
    case 34:
        if (!digest_list)
            digest_list = build_algo_list("Hash: ", digest_id_to_name, digest_check_id);
        return digest_list;
    case 41: return "Syntax: srlm [options] [files]\nSarlo maintenance utility\n";
    default: return nullptr;
    }
}
