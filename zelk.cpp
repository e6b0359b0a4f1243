// zelk: the command-line front end.
#include <cstdio>

#include "frontend/program.h"
#include "zelk.h"

// The encoder's entry points may be missing from a library built without the encoder; the
// program then reports that it cannot encode instead of failing to link.
#pragma weak zelk_encoder_open
#pragma weak zelk_encoder_headers
#pragma weak zelk_encoder_encode
#pragma weak zelk_encoder_close
#pragma weak zelk_encoder_pending_frames
#pragma weak zelk_encoder_get_parameters

namespace {

zelk_encoder *open_missing(zelk_params *) {
    fprintf(stderr, "zelk [error]: this build has no encoder\n");
    return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
    zelk::fe_encoder_api api = {zelk_encoder_open,  zelk_encoder_headers,        zelk_encoder_encode,
                                zelk_encoder_close, zelk_encoder_pending_frames, zelk_encoder_get_parameters};
    if (!api.open || !api.headers || !api.encode || !api.close || !api.pending_frames || !api.get_parameters)
        api.open = open_missing;
    return zelk::program_run(argc, argv, &api);
}
