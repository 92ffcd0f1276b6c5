// Command dispatch: the argument checks of each command, the trust
// database level it needs, and the call into the subsystem that does the
// work.
#include "frontend/frontend.h"
#include "frontend/options.h"
#include "frontend/tools.h"
#include "io/armor.h"
#include "io/iobuf.h"
#include "keys/delkey.h"
#include "keys/export.h"
#include "keys/hkp.h"
#include "keys/import.h"
#include "keys/keylist.h"
#include "message/mainproc.h"
#include "packet/packet.h"
#include "trust/trustdb.h"
#include "util/argparse.h"
#include "util/errors.h"
#include "util/settings.h"

#include <unistd.h>

namespace
{

// No command, or --list-packets: process the one input as OpenPGP data.
void default_action(int cmd, int argc, char **argv)
{
    // usage_error() ends the process, so past this line there is at most one argument, and fname
    // is null if there is none.
    if (argc > 1) usage_error("[filename]");
    const char *fname = argc ? argv[0] : nullptr;
    // The hint appears only when someone is likely to be typing: no file named, no output file
    // set, and all three standard streams on a terminal.
    if (!fname && !settings.output_file && isatty(0) && isatty(1) && isatty(2))
        log_info("Go ahead and type your message ...\n");

    iobuf *a = iobuf_open(fname);
    if (!a) {
        log_error("can't open `%s'\n", print_fname_stdin(fname));
        return;
    }
    // Lives on the stack until the stream is closed; the filter frees only
    // what it allocated itself.
    armor_context afx{};
    // The filter has to be on the stream before process_packets() reads from it. With no_armor
    // set, the input is not even tested for armor.
    if (!settings.no_armor && use_armor_filter(a)) iobuf_push_filter(a, armor_filter, &afx);
    int list_packets = cmd == CMD_LIST_PACKETS;
    if (list_packets) set_packet_listing(1);
    process_packets(a, list_packets);
    iobuf_close(a);
}

// Commands that take names: once without a name when there are none,
// otherwise once per name.
void for_each_name(void (*fn)(const char *), int argc, char **argv)
{
    // With no arguments the loop below does not run, so fn is called exactly once, with null.
    if (!argc) fn(nullptr);
    for (int i = 0; i < argc; i++)
        fn(argv[i]);
}

} // namespace

// The caller owns the result and releases it with free_strlist(), as run_command() does. Without
// arguments the list is null.
strlist make_name_list(int argc, char **argv)
{
    strlist sl = nullptr;
    for (int i = 0; i < argc; i++)
        add_to_strlist(&sl, argv[i]);
    return sl;
}

// Only works out the level; nothing is opened here. A command not named in the switch gets level
// 1.
int trustdb_level(int cmd, int nargs, int with_colons)
{
    switch (cmd) {
    case CMD_GEN_PRIME:
    case CMD_PRINT_MD:
    case CMD_PRINT_MDS:
    case CMD_FIX_TRUSTDB:
    case CMD_DEARMOR:
    case CMD_ENARMOR:
    case CMD_GEN_RANDOM: return TRUSTDB_NOT_OPENED;
    case CMD_LIST_KEYS:
    case CMD_LIST_SECRET_KEYS:
    // Colon listings show trust values (see command_shows_trust_values) and so need the database;
    // the plain form does without it.
    case CMD_CHECK_SIGS: return with_colons ? 1 : TRUSTDB_NOT_OPENED;
    case CMD_EXPORT_OWNERTRUST: return 0;
    case CMD_LIST_TRUSTDB: return nargs ? 1 : 0;
    default: return 1;
    }
}

// Any nonzero with_colons is normalized to 1; for commands that are not key listings the flag has
// no effect.
int command_shows_trust_values(int cmd, int with_colons)
{
    switch (cmd) {
    case CMD_LIST_KEYS:
    case CMD_LIST_SIGS:
    case CMD_CHECK_SIGS:
    case CMD_LIST_SECRET_KEYS: return with_colons != 0;
    default: return 0;
    }
}

// The two signature commands fix the mode themselves. For other listings, public or secret, the
// verbose setting turns signatures on, but without checking them.
int keylist_signatures(int cmd)
{
    switch (cmd) {
    case CMD_LIST_SIGS: return KEYLIST_SIGS;
    case CMD_CHECK_SIGS: return KEYLIST_CHECK_SIGS;
    default: return settings.verbose ? KEYLIST_SIGS : KEYLIST_NO_SIGS;
    }
}

// The two armor conversions are the exceptions; anything else, even command 0, counts as using
// keyrings.
int command_uses_keyrings(int cmd)
{
    return cmd != CMD_DEARMOR && cmd != CMD_ENARMOR;
}

// Each case checks its arguments before any work starts. usage_error() does not return, so the
// code after such a check can rely on the argument count. Nothing is returned to the caller: the
// failure codes received here are reported through log_error().
void run_command(int cmd, int argc, char **argv)
{
    const char *fname = argc ? argv[0] : nullptr;
    int rc;

    switch (cmd) {
    // 0 means that no command option was given; it shares the path with --list-packets, which only
    // adds the listing.
    case 0:
    case CMD_LIST_PACKETS: default_action(cmd, argc, argv); break;

    case CMD_LIST_SIGS:
    case CMD_CHECK_SIGS:
    case CMD_LIST_KEYS: public_key_list(argc, argv, keylist_signatures(cmd)); break;
    case CMD_LIST_SECRET_KEYS: secret_key_list(argc, argv, keylist_signatures(cmd)); break;

    case CMD_DELETE_KEY:
    case CMD_DELETE_SECRET_KEY: {
        int secret = cmd == CMD_DELETE_SECRET_KEY;
        if (argc != 1)
            usage_error(secret ? "--delete-secret-key username" : "--delete-key username");
        // argc is exactly 1 here, so fname is not null.
        if ((rc = remove_key(fname, secret)))
            log_error("%s: delete key failed: %s\n", fname, error_string(rc));
        break;
    }

    case CMD_IMPORT:
    case CMD_FAST_IMPORT: {
        int fast = cmd == CMD_FAST_IMPORT;
        // Without file names there is a single import with a null name, and the loop below does
        // nothing.
        if (!argc) {
            if ((rc = import_from_file(nullptr, fast)))
                log_error("import failed: %s\n", error_string(rc));
        }
        // A file that fails is logged and the loop goes on, so one bad file does not keep the
        // others from being imported.
        for (int i = 0; i < argc; i++) {
            if ((rc = import_from_file(argv[i], fast)))
                log_error("import from `%s' failed: %s\n", argv[i], error_string(rc));
        }
        break;
    }

    case CMD_EXPORT:
    case CMD_EXPORT_ALL:
    case CMD_SEND_KEYS:
    case CMD_EXPORT_SECRET_KEYS: {
        // With no names given the list is null, and it is passed on like that. The list belongs to
        // this case and is freed after whichever call was made.
        strlist sl = make_name_list(argc, argv);
        if (cmd == CMD_SEND_KEYS)
            hkp_send_keys(sl);
        else if (cmd == CMD_EXPORT_SECRET_KEYS)
            export_secret_keys(sl);
        else
            export_public_keys(sl, cmd == CMD_EXPORT);
        free_strlist(sl);
        break;
    }

    case CMD_EXPORT_OWNERTRUST:
        if (argc) usage_error("--export-ownertrust");
        write_ownertrust_list();
        break;
    case CMD_IMPORT_OWNERTRUST:
        if (argc > 1) usage_error("--import-ownertrust [file]");
        // fname is null when no file was named.
        read_ownertrust_list(fname);
        break;
    case CMD_UPDATE_TRUSTDB:
        if (argc) usage_error("--update-trustdb");
        run_update_trustdb();
        break;
    case CMD_CHECK_TRUSTDB: for_each_name(run_check_trustdb, argc, argv); break;
    case CMD_FIX_TRUSTDB:
        log_error("this command ist not yet implemented.\"\n");
        log_error("A workaround is to use \"--export-ownertrust\", remove\n");
        log_error("the trustdb file and do an \"--import-ownertrust\".\n");
        break;
    case CMD_LIST_TRUSTDB: for_each_name(dump_trustdb, argc, argv); break;
    case CMD_LIST_TRUST_PATH:
        if (!argc) usage_error("--list-trust-path <usernames>");
        // At least one name is required here, unlike the commands that go through for_each_name(),
        // so null is not passed.
        for (int i = 0; i < argc; i++)
            run_list_trust_path(argv[i]);
        break;

    case CMD_DEARMOR:
        if (argc > 1) usage_error("--dearmor [file]");
        if ((rc = dearmor_file(fname))) log_error("dearmoring failed: %s\n", error_string(rc));
        break;
    case CMD_ENARMOR:
        if (argc > 1) usage_error("--enarmor [file]");
        if ((rc = enarmor_file(fname))) log_error("enarmoring failed: %s\n", error_string(rc));
        break;

    case CMD_PRINT_MD:
        // Only the algorithm is required. It stays in argv[0], as the whole argument list is
        // handed on.
        if (argc < 1) usage_error("--print-md algo [file]");
        cmd_print_md(argc, argv);
        break;
    case CMD_PRINT_MDS: cmd_print_mds(argc, argv); break;
    case CMD_GEN_PRIME:
        if (argc < 1 || argc > 4) usage(1);
        cmd_gen_prime(argc, argv);
        break;
    case CMD_GEN_RANDOM:
        if (argc < 1 || argc > 2) usage_error("--gen-random level [hex]");
        cmd_gen_random(argc, argv);
        break;

    // Reached by a command value without a case above. A new command needs one here, and also an
    // entry in trustdb_level() unless level 1 suits it.
    default: BUG();
    }
}
