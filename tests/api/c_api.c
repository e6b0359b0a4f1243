/* The public header compiles as C, and its entry points link. */
#include <stdio.h>
#include <string.h>

#include "zelk.h"

int main(void) {
    zelk_params param;
    zelk_picture pic;
    zelk_params_init_defaults(&param);
    if (param.i_keyint != 250 || param.rc.f_crf != 23.0f || strcmp(param.rc.psz_stat_in, "zelk_2pass.log"))
        return 1;
    if (zelk_picture_allocate_planes(&pic, ZELK_CSP_I420, 64, 48) < 0)
        return 1;
    memset(pic.image.plane[0], 0, 64 * 48 * 3 / 2);
    zelk_picture_release_planes(&pic);
    if (pic.image.plane[0])
        return 1;
    /* The level table ends with its zero row; level 1b follows level 1. */
    if (zelk_level_limits[0].level_idc != 10 || zelk_level_limits[1].level_idc != 9 ||
        zelk_level_limits[16].level_idc != 0 || zelk_level_limits[15].dpb != 70778880)
        return 1;
    puts("C API ok");
    return 0;
}
