// Option text of the filters: key/value lists, typed readers and string lists.
#pragma once
#include <cstdint>

namespace zelk {

// Splits "v0,v1,name=v,..." against the filter's NULL-terminated option names (their
// positional order). Returns the key/value list (key, value, ..., nullptr), released with
// string_list_free; nullptr for a nullptr text, and nullptr after logging the reason under
// "options" for an unknown name, a positional value after a named one, or more positional
// values than names. An empty text gives an empty list. A comma inside a value is written
// as "\,"; only the first "=" of an item separates key and value.
char **options_split(const char *text, const char *const *names);

// The value of the last pair with exactly this key; nullptr when the list is nullptr, the key
// is missing or its value is empty.
const char *option_lookup(const char *key, char *const *list);

// The text as a whole number ("0x" hexadecimal, leading 0 octal, else decimal); the default
// for nullptr, no digits, trailing characters, or a value outside 32 bits.
int32_t option_get_int(const char *text, int32_t def);
// The text as a finite real number; the default for nullptr, no number, trailing characters,
// or an infinite or not-a-number result.
double option_get_float(const char *text, double def);
// The default for nullptr; 1 for "true", "1" or "yes" (letters in any case); else 0.
int option_get_bool(const char *text, int def);

// The text, or the default when the text is nullptr.
const char *string_or_default(const char *text, const char *def);

// Splits the text at a one-character separator into a nullptr-closed list of copies.
// With a limit above 0, pieces beyond the limit stay joined to the last item. A piece
// after an item ending in a backslash joins that item, the backslash replaced by the
// separator. A text without the separator gives one item (or none when it is empty).
// nullptr for a nullptr text. Running out of memory stops the program.
char **string_split(const char *text, char separator, int limit);
// Frees every text of the list and the list; nullptr does nothing.
void string_list_free(char **list);

}  // namespace zelk
