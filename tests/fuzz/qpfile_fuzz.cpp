// libFuzzer target: the qpfile reader, frame by frame as the encode loop calls it.
#include <cstdlib>

#include "frontend/encode_loop.h"
#include "fuzz_file.h"

using namespace zelk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::temp_file file(data, size, ".qp");
    FILE *qp = fopen(file.path.c_str(), "rb");
    if (!qp)
        abort();
    for (int frame = 0; frame < 64 && qp; frame++) {
        zelk_picture pic;
        zelk_picture_reset(&pic);
        qpfile_read(&qp, &pic, frame);
        if (pic.i_qp_plus1 < 0 || pic.i_qp_plus1 > 52)
            abort();
    }
    if (qp)
        fclose(qp);
    return 0;
}
