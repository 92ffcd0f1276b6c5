// Online help for the prompts: the text shown when a prompt is answered
// with "?", looked up by the prompt's help key.
#include "util/ttyio.h"

#include <cstring>

namespace
{

// Pairs a prompt's help key with its text. Both members point at string literals, so an entry owns
// nothing and the table needs no cleanup.
struct help_entry {
    const char *key;
    // Stored without a final newline, because display_online_help ends the output with one; the
    // line breaks inside a longer text are part of the string.
    const char *text;
};

// Searched in order by exact key. Besides the keys of the prompts this
// program asks, the table keeps the texts for the key-generation and
// key-editing prompts of the tool set.
const help_entry help_table[] = {
    {"edit_ownertrust.value",
     "It's up to you to assign a value here; this value will never be exported\n"
     "to any 3rd party.  We need it to implement the web-of-trust; it has nothing\n"
     "to do with the (implicitly created) web-of-certificates."},
    {"revoked_key.override", "If you want to use this revoked key anyway, answer \"yes\"."},
    {"untrusted_key.override", "If you want to use this untrusted key anyway, answer \"yes\"."},
    {"pklist.user_id.enter",
     "Enter the user id of the addressee to whom you want to send the message."},
    {"keygen.algo", "Choose the public-key algorithm of the new key by its number."},
    {"keygen.algo.elg_se",
     "ElGamal keys that both sign and encrypt are weaker for signing than DSA;\n"
     "answer \"yes\" only if you really want such a key."},
    {"keygen.size", "Enter the size of the key in bits."},
    {"keygen.size.huge.okay",
     "A key this large takes very long to create and to use; answer \"yes\" to\n"
     "create it anyway."},
    {"keygen.size.large.okay",
     "Large keys are slow to use and give little extra safety; answer \"yes\" to\n"
     "use this size anyway."},
    {"keygen.valid",
     "Enter how long the key shall be valid: 0 for no expiry, or a number with\n"
     "the suffix \"w\" (weeks), \"m\" (months) or \"y\" (years); a plain number counts days."},
    {"keygen.valid.okay", "Answer \"yes\" if the expiry date shown is what you want."},
    {"keygen.name", "Enter the real name of the key's owner."},
    {"keygen.email", "Enter an e-mail address; it is optional but strongly recommended."},
    {"keygen.comment", "Enter an optional comment to add to the user id."},
    {"keygen.userid.cmd", "N to change the name, C to change the comment, E to change the e-mail\n"
                          "address, O to go on with key generation, Q to quit."},
    {"keygen.sub.okay", "Answer \"yes\" (or just \"y\") to create the subkey."},
    {"sign_uid.okay", "Answer \"yes\" if you want to sign this user id with your key."},
    {"change_passwd.empty.okay",
     "An empty passphrase leaves the secret key unprotected; answer \"yes\" only if\n"
     "you really want that."},
    {"keyedit.cmd", "Enter a key-editing command; \"help\" lists the commands."},
    {"keyedit.save.okay", "Answer \"yes\" to save your changes before leaving."},
    {"keyedit.cancel.okay", "Answer \"yes\" to leave without saving your changes."},
    {"keyedit.sign_all.okay", "Answer \"yes\" to sign all user ids of this key."},
    {"keyedit.remove.uid.okay", "Answer \"yes\" to remove this user id with all its signatures."},
    {"keyedit.remove.subkey.okay", "Answer \"yes\" to remove this subkey."},
    {"passphrase.enter", "Please enter the passhrase; this is a secret sentence \n"
                         "  Blurb, blurb,.... "},
    {"passphrase.repeat", "Please repeat the last passphrase, so you are sure what you typed in."},
    {"detached_signature.filename", "Give the name fo the file to which the signature applies"},
    {"openfile.overwrite.okay", "Answer \"yes\" if it is okay to overwrite the file"},
};

// Returns a pointer to a static string, which the caller must not free, or null for a key that has
// no entry. The key itself must not be null, since strcmp reads it; display_online_help handles
// that case before calling.
const char *find_help_text(const char *key)
{
    // Whole keys are compared, so "keygen.size" does not pick up "keygen.size.huge.okay", and the
    // order of such related keys does not matter. If a key were entered twice, the earlier entry
    // would hide the later one.
    for (const help_entry &e : help_table)
        if (!std::strcmp(e.key, key)) return e.text;
    return nullptr;
}

} // namespace

// Accepts a null keyword as well as an unknown one; both produce a message, so the user gets an
// answer either way.
void display_online_help(const char *keyword)
{
    tty_kill_prompt();
    if (!keyword) {
        tty_printf("No help available");
    } else {
        const char *text = find_help_text(keyword);
        // An entry with an empty text is treated like a missing one, giving the fallback that
        // names the key instead of a blank line. Passing the text through "%s" keeps a percent
        // sign in it from being read as a format directive.
        if (text && *text)
            tty_printf("%s", text);
        else
            tty_printf("No help available for `%s'", keyword);
    }
    // Shared by the three branches above, none of which ends its own line.
    tty_printf("\n");
}
