/*
 * Passes the arguments to srlm_main, which never returns here.
 */
#include "frontend/frontend.h"

int main(int argc, char **argv)
{
    srlm_main(argc, argv);
}
