// libFuzzer target: custom quantisation-matrix files, read into the six lists.
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "common/cqm.h"
#include "fuzz_file.h"

using namespace zelk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static zelk_encoder *h = new zelk_encoder{};
    zelk_params_init_defaults(&h->param);
    h->param.i_log_level = ZELK_LOG_NONE;
    fuzz::temp_file file(data, size, ".cqm");
    int rc = cqm_file_read(h, file.path.c_str());
    if (rc != 0 && rc != -1)
        abort();
    if (rc == 0) {
        // Accepted lists hold only entries 1..255 (a 0 would be refused by the writer).
        const uint8_t *lists[] = {h->param.cqm4iy, h->param.cqm4ic, h->param.cqm4py, h->param.cqm4pc};
        for (const uint8_t *l : lists)
            for (int i = 0; i < 16; i++)
                if (!l[i])
                    abort();
        for (int i = 0; i < 64; i++)
            if (!h->param.cqm8i[i] || !h->param.cqm8p[i])
                abort();
    }
    return 0;
}
