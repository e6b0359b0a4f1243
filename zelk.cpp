// zelk: the command-line front end.
#include "frontend/program.h"
#include "zelk.h"

// Hands program_run a table of the library's encoder functions, listed in the member order of
// fe_encoder_api, and returns its result.
int main(int argc, char **argv) {
    const zelk::fe_encoder_api api = {zelk_encoder_open,  zelk_encoder_headers,        zelk_encoder_encode,
                                      zelk_encoder_close, zelk_encoder_pending_frames, zelk_encoder_parameters};
    return zelk::program_run(argc, argv, &api);
}
