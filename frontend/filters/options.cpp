/*
 * Turns option text into name and value pairs and converts single values to numbers or flags.
 * options_split cuts the text at commas and each item at its equals sign, both through
 * string_split, and returns one flat list of name, value, name, value closed by nullptr, which
 * option_lookup walks in steps of two. The lists own their strings, so a looked-up value is valid
 * only until string_list_free.
 */
#include "frontend/filters/options.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "common/check.h"
#include "frontend/log.h"
#include "zelk.h"

namespace zelk {

static char *copy_text(const char *text) {
    char *copy = strdup(text);
    ZELK_CHECK(copy);
    return copy;
}

// Appends separator and piece to the heap text item.
static char *join(char *item, char separator, const char *piece) {
    size_t len = strlen(item);
    size_t add = strlen(piece);
    // The two extra bytes are for the separator and the terminator. The old pointer may be stale
    // after this, so callers store the result back.
    char *joined = static_cast<char *>(realloc(item, len + add + 2));
    ZELK_CHECK(joined);
    joined[len] = separator;
    memcpy(joined + len + 1, piece, add + 1);
    return joined;
}

// A limit of 0 or less means no limit. Once limit items exist, the rest is joined to the last one:
// "a=b=c" split at '=' with limit 2 gives "a" and "b=c". Empty pieces between separators are kept
// as empty items.
char **string_split(const char *text, char separator, int limit) {
    if (!text)
        return nullptr;
    size_t count = 0;
    for (const char *p = text; *p; p++)
        count += *p == separator;
    // Text without a separator becomes a single item, and empty text an empty list.
    if (count == 0 || separator == '\0') {
        char **list = static_cast<char **>(calloc(2, sizeof(char *)));
        ZELK_CHECK(list);
        if (*text)
            list[0] = copy_text(text);
        return list;
    }
    if (limit < 0)
        limit = 0;
    // count separators make at most count + 1 items, and one more slot holds the closing nullptr.
    size_t room = (limit ? static_cast<size_t>(limit) : count) + 2;
    char **list = static_cast<char **>(calloc(room, sizeof(char *)));
    ZELK_CHECK(list);
    char *copy = copy_text(text);
    size_t items = 0;
    char *piece = copy;
    for (;;) {
        char *end = strchr(piece, separator);
        if (end)
            *end = '\0';
        if (limit && items == static_cast<size_t>(limit)) {
            list[items - 1] = join(list[items - 1], separator, piece);
        } else if (items && *list[items - 1] && list[items - 1][strlen(list[items - 1]) - 1] == '\\') {
            // A backslash before the separator keeps it as text: the backslash goes and the next
            // piece is joined on, so "a\,b" becomes the one item "a,b".
            char *prev = list[items - 1];
            prev[strlen(prev) - 1] = '\0';
            list[items - 1] = join(prev, separator, piece);
        } else {
            ZELK_CHECK(items + 1 < room);
            list[items++] = copy_text(piece);
        }
        if (!end)
            break;
        piece = end + 1;
    }
    free(copy);
    ZELK_CHECK(items < room);
    list[items] = nullptr;
    return list;
}

void string_list_free(char **list) {
    if (!list)
        return;
    for (char **p = list; *p; p++)
        free(*p);
    free(list);
}

static size_t list_length(const char *const *list) {
    size_t n = 0;
    while (list && list[n])
        n++;
    return n;
}

static bool is_option_name(const char *key, const char *const *names) {
    for (size_t i = 0; names && names[i]; i++)
        if (!strcmp(key, names[i]))
            return true;
    return false;
}

char **options_split(const char *text, const char *const *names) {
    if (!text)
        return nullptr;
    char **items = string_split(text, ',', 0);
    size_t n_items = list_length(items);
    size_t n_names = list_length(names);
    // Zero-filled, so after a failure at item j the list ends at slot 2 * j and string_list_free
    // can release the part already built.
    char **pairs = static_cast<char **>(calloc(2 * n_items + 1, sizeof(char *)));
    ZELK_CHECK(pairs);
    bool named = false;
    for (size_t j = 0; j < n_items; j++) {
        char **kv = string_split(items[j], '=', 2);
        bool failed = false;
        if (kv[0] && kv[1]) {
            if (!is_option_name(kv[0], names)) {
                fe_log("options", ZELK_LOG_ERROR, "Invalid option '%s'\n", kv[0]);
                failed = true;
            } else {
                named = true;
                pairs[2 * j] = copy_text(kv[0]);
                pairs[2 * j + 1] = copy_text(kv[1]);
            }
        } else if (named) {
            // Once a name was given, position no longer tells which option is meant: "1,top=2,3"
            // fails at its third item.
            fe_log("options", ZELK_LOG_ERROR, "Ordered option given after named\n");
            failed = true;
        } else if (j >= n_names) {
            fe_log("options", ZELK_LOG_ERROR, "Too many options given\n");
            failed = true;
        } else {
            // An empty item still uses up its position: in "1,,3" the second name gets an empty
            // value, which option_lookup reports as absent.
            pairs[2 * j] = copy_text(names[j]);
            pairs[2 * j + 1] = copy_text(items[j]);
        }
        string_list_free(kv);
        if (failed) {
            string_list_free(pairs);
            string_list_free(items);
            return nullptr;
        }
    }
    string_list_free(items);
    return pairs;
}

// The last pair with the key wins, even when its value is empty: "left=1,left=" gives nullptr.
const char *option_lookup(const char *key, char *const *list) {
    if (!list || !key)
        return nullptr;
    const char *value = nullptr;
    for (size_t i = 0; list[i] && list[i + 1]; i += 2)
        if (!strcmp(list[i], key))
            value = list[i + 1];
    return value && *value ? value : nullptr;
}

int32_t option_get_int(const char *text, int32_t def) {
    if (!text)
        return def;
    char *end;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good number.
    errno = 0;
    // Base 0 also takes prefixed numbers: "0x10" is 16 and "010" is 8.
    long long value = strtoll(text, &end, 0);
    if (end == text || *end || errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
        return def;
    return static_cast<int32_t>(value);
}

double option_get_float(const char *text, double def) {
    if (!text)
        return def;
    char *end;
    double value = strtod(text, &end);
    // strtod also accepts "inf" and "nan"; these give the default, as do empty text and trailing
    // characters.
    if (end == text || *end || !std::isfinite(value))
        return def;
    return value;
}

int option_get_bool(const char *text, int def) {
    if (!text)
        return def;
    // Unrecognised text means 0, not def, which serves only a missing option.
    return !strcasecmp(text, "true") || !strcmp(text, "1") || !strcasecmp(text, "yes");
}

const char *string_or_default(const char *text, const char *def) {
    return text ? text : def;
}

}  // namespace zelk
