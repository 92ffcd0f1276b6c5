// The utility commands: message digests, random bytes and primes. The
// dispatcher has checked the argument count; argv holds the command's
// arguments (argc of them).
#pragma once

void cmd_print_md(int argc, char **argv);
void cmd_print_mds(int argc, char **argv);
void cmd_gen_random(int argc, char **argv);
void cmd_gen_prime(int argc, char **argv);
