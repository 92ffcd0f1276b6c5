// Notes about algorithms that should not be used, each shown once per run.
#include "util/errors.h"
#include "util/util.h"

namespace
{

bool experimental_note_shown;
bool deprecated_cipher_note_shown;

// Shared by every kind of algorithm numbered in the experimental range.
void print_experimental_note()
{
    if (experimental_note_shown) return;
    experimental_note_shown = true;
    log_info("Experimental algorithms should not be used!\n");
}

} // namespace

void print_cipher_algo_note(int algo)
{
    if (algo >= 100 && algo <= 110) {
        print_experimental_note();
    } else if (algo != 2 && algo != 3 && algo != 4) {
        if (deprecated_cipher_note_shown) return;
        deprecated_cipher_note_shown = true;
        log_info("this cipher algorithm is depreciated; please use a more standard one!\n");
    }
}
