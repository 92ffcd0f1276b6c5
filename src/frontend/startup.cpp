// Start-up of a run: defaults, a first pass over the command line for the
// few options that decide which option file to read, then the option file
// and the command line applied in order, the checks of the result, and the
// set-up the selected command needs.
#include "cipher/cipher.h"
#include "cipher/dynload.h"
#include "cipher/md.h"
#include "cipher/random.h"
#include "frontend/frontend.h"
#include "frontend/options.h"
#include "io/armor.h"
#include "keyring/ringedit.h"
#include "message/mainproc.h"
#include "packet/packet.h"
#include "trust/trustdb.h"
#include "util/argparse.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"
#include "util/status.h"
#include "util/ttyio.h"
#include "util/util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace
{

// Kept in static storage: the parse state holds the alias definitions and
// strings from option files belong to the settings for the whole run.
parse_args pargs;
// Strings from option files that a setting points at: one per option. A
// later value of the same option frees the one it replaces, and a string
// that is copied or only looked at where it is applied is freed right
// after, so that an alias used a thousand times leaves no thousand copies
// of its value.
struct kept_string {
    int opt;
    char *s;
};
kept_string *kept_strings;
size_t n_kept, max_kept;

// The options whose setting keeps the string itself.
bool setting_keeps_string(int opt)
{
    switch (opt) {
    case OPT_OUTPUT:
    case OPT_DEFAULT_KEY:
    case OPT_KEYSERVER:
    case OPT_S2K_DIGEST_ALGO:
    case OPT_S2K_CIPHER_ALGO:
    case OPT_TRUSTDB_NAME:
    case OPT_HOMEDIR:
    case OPT_SET_FILENAME:
    case OPT_COMMENT: return true;
    default: return false;
    }
}

void settle_file_string(int opt, char *s)
{
    if (!setting_keeps_string(opt)) {
        m_free(s);
        return;
    }
    for (size_t i = 0; i < n_kept; i++) {
        if (kept_strings[i].opt == opt) {
            m_free(kept_strings[i].s);
            kept_strings[i].s = s;
            return;
        }
    }
    if (n_kept == max_kept) {
        max_kept = max_kept ? 2 * max_kept : 16;
        kept_strings =
            static_cast<kept_string *>(m_realloc(kept_strings, max_kept * sizeof *kept_strings));
    }
    kept_strings[n_kept++] = {opt, s};
}

void first_pass(int argc, char **argv, startup_info &st)
{
    argparse_release(&pargs);
    pargs = parse_args{};
    pargs.argc = &argc;
    pargs.argv = &argv;
    pargs.flags = ARGPARSE_FLAG_NO_VERSION;
    while (parse_command_line(&pargs, option_table)) {
        switch (pargs.r_opt) {
        case OPT_DEBUG:
        case OPT_DEBUG_ALL: st.debug_count++; break;
        case OPT_OPTIONS:
        case OPT_NO_OPTIONS: st.read_default_options = 0; break;
        case OPT_HOMEDIR: settings.homedir = pargs.r.ret_str; break;
        default: break;
        }
    }
}

// Opens an option file; a missing default file is silent (a note with
// --debug), any other failure ends the run.
FILE *open_option_file(const char *name, bool is_default, const startup_info &st)
{
    FILE *fp = std::fopen(name, "r");
    if (!fp) {
        // Saved at once, because a later library call may change errno.
        int e = errno;
        // ENOTDIR means that a part of the path is not a directory, which counts as missing too. A
        // default file that exists but cannot be read, for example with EACCES, still ends the
        // run.
        if (is_default && (e == ENOENT || e == ENOTDIR)) {
            if (st.debug_count) log_info("NOTE: no default option file `%s'\n", name);
            return nullptr;
        }
        log_error("option file `%s': %s\n", name, std::strerror(e));
        program_exit(2);
    }
    if (st.debug_count) log_info("reading options from `%s'\n", name);
    return fp;
}

// Applies one result of the second pass.
void apply_option(int r, bool from_file, startup_info &st, FILE **configfp, char **configname,
                  unsigned *configlineno)
{
    char *str = pargs.r.ret_str;
    bool file_string = from_file && r > 0 && pargs.r_type == ARGPARSE_TYPE_STRING;

    switch (r) {
    case OPT_ARMOR:
        settings.armor = 1;
        settings.no_armor = 0;
        break;
    case OPT_OUTPUT: settings.output_file = str; break;
    case OPT_VERBOSE:
        settings.verbose++;
        algo_verbose++;
        break;
    case OPT_QUIET: settings.quiet = 1; break;
    case OPT_FORCE_V3_SIGS: settings.force_v3_sigs = 1; break;
    case OPT_BATCH:
        settings.batch = 1;
        st.greeting = 0;
        break;
    case OPT_YES: settings.assume_yes = 1; break;
    case OPT_NO: settings.assume_no = 1; break;
    case OPT_KEYRING: append_to_strlist(&st.pub_keyrings, str); break;
    case OPT_SECRET_KEYRING: append_to_strlist(&st.sec_keyrings, str); break;
    case OPT_DEFAULT_KEY: settings.default_key = str; break;
    case OPT_KEYSERVER: settings.keyserver = str; break;
    case OPT_CHARSET:
        if (set_native_charset(str)) log_error("%s is not a valid character set\n", str);
        break;
    case OPT_OPTIONS:
        // Only the command line may name another option file.
        if (!from_file) {
            *configname = m_strdup(str);
            *configlineno = 0;
            *configfp = open_option_file(*configname, false, st);
        }
        break;
    case OPT_DEBUG: settings.debug |= static_cast<uint32_t>(pargs.r.ret_ulong); break;
    case OPT_DEBUG_ALL: settings.debug = ~0u; break;
    case OPT_STATUS_FD: status_set_fd(pargs.r.ret_int); break;
    case OPT_NO_COMMENT: settings.no_comment = 1; break;
    case OPT_COMPLETES_NEEDED: settings.completes_needed = pargs.r.ret_int; break;
    case OPT_MARGINALS_NEEDED: settings.marginals_needed = pargs.r.ret_int; break;
    case OPT_MAX_CERT_DEPTH: settings.max_cert_depth = pargs.r.ret_int; break;
    case OPT_TRUSTED_KEY: add_trusted_keyid(str); break;
    case OPT_LOAD_EXTENSION: register_extension(st.program_path, str); break;
    case OPT_RFC1991:
        settings.rfc1991 = 1;
        settings.no_comment = 1;
        settings.escape_from_lines = 1;
        break;
    case OPT_S2K_MODE: settings.s2k_mode = pargs.r.ret_int; break;
    case OPT_S2K_DIGEST_ALGO: st.s2k_digest_name = str; break;
    case OPT_S2K_CIPHER_ALGO: st.s2k_cipher_name = str; break;
    case OPT_CIPHER_ALGO:
    case OPT_DIGEST_ALGO: break;
    case OPT_COMPRESS_ALGO: settings.compress_algo = pargs.r.ret_int; break;
    case OPT_QUICK_RANDOM: random_set_quick(1); break;
    case OPT_NO_VERBOSE:
        settings.verbose = 0;
        algo_verbose = 0;
        break;
    case OPT_TRUSTDB_NAME: st.trustdb_name = str; break;
    case OPT_NO_SECMEM_WARNING: break;
    case OPT_NO_ARMOR:
        settings.no_armor = 1;
        settings.armor = 0;
        break;
    case OPT_NO_DEFAULT_KEYRING: st.add_default_keyrings = 0; break;
    case OPT_NO_GREETING: st.greeting = 0; break;
    case OPT_NO_OPTIONS: break;
    case OPT_HOMEDIR: settings.homedir = str; break;
    case OPT_NO_BATCH: settings.batch = 0; break;
    case OPT_WITH_COLONS: settings.with_colons = ':'; break;
    case OPT_SKIP_VERIFY: settings.skip_verify = 1; break;
    case OPT_COMPRESS_KEYS: settings.compress_keys = 1; break;
    case OPT_COMPRESS_SIGS: settings.compress_sigs = 1; break;
    case OPT_ALWAYS_TRUST: settings.always_trust = 1; break;
    case OPT_EMULATE_CHECKSUM_BUG: settings.bug_emulation |= EMULATE_CHECKSUM_BUG; break;
    case OPT_RUN_AS_SHM_COPROCESS:
        log_error("shared memory coprocessing is not available\n");
        break;
    case OPT_SET_FILENAME: settings.set_filename = str; break;
    case OPT_COMMENT: settings.comment = str; break;
    case OPT_NOT_DASH_ESCAPED: settings.not_dash_escaped = 1; break;
    case OPT_ESCAPE_FROM_LINES: settings.escape_from_lines = 1; break;
    case OPT_LOCK_ONCE: settings.lock_once = 1; break;

    case CMD_FINGERPRINT: settings.fingerprint++; break;
    case CMD_LIST_KEYS:
    case CMD_LIST_SIGS:
    case CMD_CHECK_SIGS:
    case CMD_LIST_SECRET_KEYS:
    case CMD_DELETE_KEY:
    case CMD_DELETE_SECRET_KEY:
    case CMD_EXPORT:
    case CMD_SEND_KEYS:
    case CMD_EXPORT_ALL:
    case CMD_EXPORT_SECRET_KEYS:
    case CMD_IMPORT:
    case CMD_FAST_IMPORT:
    case CMD_LIST_PACKETS:
    case CMD_EXPORT_OWNERTRUST:
    case CMD_IMPORT_OWNERTRUST:
    case CMD_UPDATE_TRUSTDB:
    case CMD_CHECK_TRUSTDB:
    case CMD_FIX_TRUSTDB:
    case CMD_LIST_TRUSTDB:
    case CMD_LIST_TRUST_PATH:
    case CMD_DEARMOR:
    case CMD_ENARMOR:
    case CMD_PRINT_MD:
    case CMD_PRINT_MDS:
    case CMD_GEN_PRIME:
    case CMD_GEN_RANDOM: select_command(&st.cmd, r); break;

    default:
        // Reported by the parser on its next call: from an option file it
        // goes on, on the command line it ends the run.
        pargs.err = from_file ? ARGPARSE_ERR_CONTINUE : ARGPARSE_ERR_EXIT;
        break;
    }
    if (file_string) settle_file_string(r, str);
}

// Leaves *argc and *argv at the words after the options.
void second_pass(int *argc, char ***argv, startup_info &st)
{
    char *configname = nullptr;
    FILE *configfp = nullptr;
    unsigned configlineno = 0;
    if (st.read_default_options) {
        configname = make_filename(settings.homedir, "options", nullptr);
        configfp = open_option_file(configname, true, st);
        if (!configfp) {
            m_free(configname);
            configname = nullptr;
        }
    }

    argparse_release(&pargs);
    pargs = parse_args{};
    pargs.argc = argc;
    pargs.argv = argv;
    for (;;) {
        int r = parse_option_file(configfp, configname, &configlineno, &pargs, option_table);
        if (!r) {
            if (!configfp) break;
            std::fclose(configfp);
            configfp = nullptr;
            m_free(configname);
            configname = nullptr;
            continue;
        }
        apply_option(r, configfp != nullptr, st, &configfp, &configname, &configlineno);
    }
}

// Range checks of the settings; each failure is logged and checking goes on.
void check_settings()
{
    // The defaults pass all these checks: algorithm 2, 1 complete, 3 marginals, depth 5 and S2K
    // mode 1. Logged errors stop the run at the error count test that follows in srlm_main, so
    // several bad values are reported together.
    if (settings.compress_algo < 1 || settings.compress_algo > 2)
        log_error("compress algorithm must be in range %d..%d\n", 1, 2);
    if (settings.completes_needed < 1) log_error("completes-needed must be greater than 0\n");
    if (settings.marginals_needed < 2) log_error("marginals-needed must be greater than 1\n");
    if (settings.max_cert_depth < 1 || settings.max_cert_depth > 255)
        log_error("max-cert-depth must be in range 1 to 255\n");
    switch (settings.s2k_mode) {
    // Mode 0 is only noted and the run continues, whereas mode 2 falls to the default and counts
    // as an error.
    case 0: log_info("NOTE: simple S2K mode (0) is strongly discouraged\n"); break;
    case 1:
    case 3: break;
    default: log_error("invalid S2K mode; must be 0, 1 or 3\n"); break;
    }
}

// A standard descriptor left closed by the caller would be handed to the
// next file the run opens, which would then receive the diagnostics or the
// output meant for that stream. Each closed one is taken by /dev/null,
// opened the other way round, so that using it still fails as it did.
void occupy_closed_std_descriptors()
{
    // The ascending order matters, because open returns the lowest free descriptor. If 0 and 2 are
    // closed, the first open yields 0 and the second 2, each matching fd and therefore left open.
    for (int fd = 0; fd <= 2; fd++) {
        // errno is looked at only when fcntl failed; EBADF is the sign that the descriptor is
        // closed.
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int nfd = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (nfd != -1 && nfd != fd) close(nfd);
    }
}

void register_keyrings(startup_info &st)
{
    // --no-default-keyring takes effect only if a keyring of the same kind was named. With
    // --keyring x the order is pubring.srl, then x; adding --no-default-keyring leaves x alone,
    // but without --keyring pubring.srl is registered anyway. Secret keyrings follow the same
    // rule.
    if (!st.sec_keyrings || st.add_default_keyrings) register_keyring("secring.srl", 0, 1);
    for (strlist sl = st.sec_keyrings; sl; sl = sl->next)
        register_keyring(sl->d, 0, 1);
    if (!st.pub_keyrings || st.add_default_keyrings) register_keyring("pubring.srl", 0, 0);
    for (strlist sl = st.pub_keyrings; sl; sl = sl->next)
        register_keyring(sl->d, 0, 0);
}

} // namespace

void parse_settings(int *argc, char ***argv, startup_info *st)
{
    *st = startup_info{};
    // Taken before second_pass moves *argv past the options; --load-extension needs it during that
    // pass.
    st->program_path = *argc > 0 ? (*argv)[0] : nullptr;
    // Must come before first_pass, since resetting the record later would discard the homedir
    // found there. algo_verbose lies outside the record and is cleared separately.
    settings_set_defaults();
    algo_verbose = 0;
    first_pass(*argc, *argv, *st);
    second_pass(argc, argv, *st);
}

void srlm_main(int argc, char **argv)
{
    startup_info st;

    occupy_closed_std_descriptors();
    armor_fatal_exit = program_exit;
    armor_digest_check = digest_check_id;
    verify_batch_exit = program_exit;
    secmem_set_flags(secmem_get_flags() | SECMEM_WARNING_SUSPENDED);
    secmem_init(0);
    log_set_name("srlm");
    init_signals();
    parse_settings(&argc, &argv, &st);
    if (log_get_errorcount(0)) program_exit(2);

    if (st.greeting) {
        tty_printf("%s %s; %s\n", argparse_text(11), argparse_text(13), argparse_text(14));
        tty_printf("%s\n", argparse_text(15));
    }
    secmem_set_flags(secmem_get_flags() & ~SECMEM_WARNING_SUSPENDED);
    apply_debug_flags();

    if (st.s2k_cipher_name) {
        settings.s2k_cipher_algo = cipher_name_to_id(st.s2k_cipher_name);
        if (cipher_check_id(settings.s2k_cipher_algo))
            log_error("selected cipher algorithm is invalid\n");
    }
    if (st.s2k_digest_name) {
        settings.s2k_digest_algo = digest_name_to_id(st.s2k_digest_name);
        if (digest_check_id(settings.s2k_digest_algo))
            log_error("selected digest algorithm is invalid\n");
    }
    check_settings();
    if (std::strspn(argparse_text(13), "0123456789.") != std::strlen(argparse_text(13)))
        log_info("NOTE: this is a development version!\n");

    if (log_get_errorcount(0)) program_exit(2);

    if (!st.cmd && settings.fingerprint) st.cmd = CMD_LIST_KEYS;
    if (settings.verbose > 1) set_packet_listing(1);

    if (command_uses_keyrings(st.cmd)) register_keyrings(st);
    free_strlist(st.sec_keyrings);
    free_strlist(st.pub_keyrings);
    st.sec_keyrings = st.pub_keyrings = nullptr;

    int level = trustdb_level(st.cmd, argc, settings.with_colons);
    if (level != TRUSTDB_NOT_OPENED) {
        int rc = init_trustdb(level, st.trustdb_name);
        if (rc) log_error("failed to initialize the TrustDB: %s\n", error_string(rc));
    }

    run_command(st.cmd, argc, argv);
    program_exit(0);
}
