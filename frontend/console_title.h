// The console window title: the terminal's title sequence on standard error, written only
// when standard error is a terminal.
#pragma once
#include <cstddef>

namespace zelk {

// Forms ESC ] 2 ; text BEL in buf (always terminated, text cut to fit; control characters
// of text are left out so that they cannot end the sequence early). The length formed.
size_t console_title_format(char *buf, size_t size, const char *text);

// Sets the title to text when standard error is a terminal; otherwise does nothing.
void console_title_set(const char *text);

}  // namespace zelk
