// Names of the enumerated parameter values: position in the list = stored value.
// Each list ends with nullptr. Empty names hold the places of reserved codes.
#pragma once

namespace zelk {

inline constexpr const char *param_me_method_names[] = {"dia", "hex", "umh", "esa", "tesa", nullptr};
inline constexpr const char *param_nal_hrd_names[] = {"none", "vbr", "cbr", nullptr};
inline constexpr const char *param_overscan_names[] = {"undef", "show", "crop", nullptr};
inline constexpr const char *param_videoformat_names[] = {"component", "pal", "ntsc", "secam",
                                                         "mac",       "undef", nullptr};
inline constexpr const char *param_fullrange_names[] = {"off", "on", nullptr};
inline constexpr const char *param_colorprim_names[] = {"",          "bt709",     "undef", "",
                                                       "bt470m",    "bt470bg",   "smpte170m",
                                                       "smpte240m", "film",      nullptr};
inline constexpr const char *param_transfer_names[] = {"",          "bt709",     "undef",  "",       "bt470m",
                                                      "bt470bg",   "smpte170m", "smpte240m", "linear",
                                                      "log100",    "log316",    nullptr};
inline constexpr const char *param_colormatrix_names[] = {"GBR",       "bt709",     "undef", "",
                                                         "fcc",       "bt470bg",   "smpte170m",
                                                         "smpte240m", "YCgCo",     nullptr};
inline constexpr const char *param_b_pyramid_names[] = {"none", "strict", "normal", nullptr};
inline constexpr const char *param_open_gop_names[] = {"none", "normal", "bluray", nullptr};
inline constexpr const char *param_direct_names[] = {"none", "spatial", "temporal", "auto", nullptr};

// The name of value v in a list, or nullptr when v is not a position of the list.
inline const char *param_name_of(const char *const *names, int v) {
    for (int i = 0; names[i]; i++)
        if (i == v)
            return names[i];
    return nullptr;
}

}  // namespace zelk
