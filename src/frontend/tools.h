// The digest, random-byte and prime commands. The dispatcher calls each
// with the arguments left after option parsing, once their number has been
// checked.
#pragma once

void cmd_print_md(int argc, char **argv);
void cmd_print_mds(int argc, char **argv);
void cmd_gen_random(int argc, char **argv);
void cmd_gen_prime(int argc, char **argv);
