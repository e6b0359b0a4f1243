// zelk: the command-line front end.
#include <cstdio>

#include "zelk.h"

int main(int argc, char **argv) {
    (void)argc;
    (void)argv;
    zelk_params param;
    zelk_params_init_defaults(&param);
    fprintf(stderr, "zelk " ZELK_VERSION_TEXT ": the encode loop is not built yet\n");
    return -1;
}
