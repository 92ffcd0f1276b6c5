// The --dearmor and --enarmor commands: a file (or standard input) through
// the armor filter to the output chosen by the output-file rules.
#include "io/armor.h"
#include "io/openfile.h"

#include "util/errors.h"
#include "util/util.h"

#include <cerrno>
#include <cstring>

namespace
{

iobuf *open_input(const char *fname)
{
    iobuf *inp = iobuf_open(fname);
    if (!inp) log_error("can't open %s: %s\n", print_fname_stdin(fname), std::strerror(errno));
    return inp;
}

// Copies every byte from inp to out up to the end of the input's filter.
// 0, VEKERR_FILE_WRITE, or `read_error` when the input stream failed (its
// error was logged). The bytes are taken as iobuf_peek shows them: unlike
// iobuf_read it stops at the end of a filter and never goes on into the
// stream below it.
int copy_stream(iobuf *inp, iobuf *out, int read_error)
{
    uint8_t buf[IOBUF_BUFFER_SIZE];
    int n;
    while ((n = iobuf_peek(inp, buf, sizeof buf)) > 0) {
        iobuf_read(inp, buf, static_cast<size_t>(n));
        if (iobuf_write(out, buf, static_cast<size_t>(n))) return VEKERR_FILE_WRITE;
    }
    return inp->error ? read_error : 0;
}

// Closes the output, or removes it when the copy failed, so that a failed
// conversion leaves no file that looks complete.
int finish_output(iobuf *out, int rc)
{
    if (rc) {
        iobuf_cancel(out);
        return rc;
    }
    return iobuf_close(out);
}

// A malformed header met while the output is being written ends the run as
// anywhere else, but only after the partial output has been removed.
int bad_header_seen;

void note_bad_header(int)
{
    bad_header_seen = 1;
}

} // namespace

int dearmor_file(const char *fname)
{
    iobuf *inp = open_input(fname);
    if (!inp) return VEKERR_FILE_OPEN;

    armor_context afx;
    std::memset(&afx, 0, sizeof afx);
    iobuf_push_filter(inp, armor_filter, &afx);
    // The first look at the input reads the armor header: a malformed one
    // ends the run before an output file is made.
    uint8_t c;
    iobuf_peek(inp, &c, 1);

    iobuf *out = nullptr;
    int rc = open_outfile(fname, 0, &out);
    if (!rc) {
        void (*bad_header_exit)(int) = armor_fatal_exit;
        armor_fatal_exit = note_bad_header;
        bad_header_seen = 0;
        rc = copy_stream(inp, out, VEKERR_INVALID_ARMOR);
        armor_fatal_exit = bad_header_exit;
        if (bad_header_seen) {
            iobuf_cancel(out);
            bad_header_exit(1);
            iobuf_close(inp);
            return VEKERR_INVALID_ARMOR;
        }
        if (!rc && !afx.any_data && !afx.inp_bypass) {
            // The input ended before any checksum: what was decoded is
            // unchecked and the filter has reported it, so the output goes
            // like that of a failed conversion.
            iobuf_cancel(out);
        } else {
            rc = finish_output(out, rc);
        }
    }
    iobuf_close(inp);
    return rc;
}

int enarmor_file(const char *fname)
{
    iobuf *inp = open_input(fname);
    if (!inp) return VEKERR_FILE_OPEN;

    iobuf *out = nullptr;
    int rc = open_outfile(fname, 1, &out);
    if (!rc) {
        armor_context afx;
        std::memset(&afx, 0, sizeof afx);
        afx.what = ARMOR_ARMORED_FILE;
        afx.hdrlines = "Comment: Use \"srlm --dearmor\" for unpacking\n";
        rc = iobuf_push_filter(out, armor_filter, &afx);
        if (!rc) rc = copy_stream(inp, out, VEKERR_FILE_READ);
        rc = finish_output(out, rc);
    }
    iobuf_close(inp);
    return rc;
}
