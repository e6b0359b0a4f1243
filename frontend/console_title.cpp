/*
 * Forms the title sequence in a 256-byte buffer and sends it to standard error with one fwrite
 * when that is a terminal.
 */
#include "frontend/console_title.h"

#include <cstdio>
#include <unistd.h>

namespace zelk {

size_t console_title_format(char *buf, size_t size, const char *text) {
    static const char start[] = "\033]2;";
    if (!size)
        return 0;
    // sizeof(start) counts its NUL, so the least size is 6: four sequence bytes, BEL and NUL.
    if (size < sizeof(start) + 1) {  // no room for the sequence
        buf[0] = '\0';
        return 0;
    }
    size_t n = 0;
    for (const char *p = start; *p; p++)
        buf[n++] = *p;
    // Bytes from 0x80 up pass, so UTF-8 text survives.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); p && *p && n + 2 < size; p++)
        if (*p >= 0x20 && *p != 0x7f)
            buf[n++] = static_cast<char>(*p);
    buf[n++] = '\a';
    buf[n] = '\0';
    return n;
}

void console_title_set(const char *text) {
    if (!isatty(fileno(stderr)))
        return;
    char buf[256];
    size_t n = console_title_format(buf, sizeof(buf), text);
    fwrite(buf, 1, n, stderr);
}

}  // namespace zelk
