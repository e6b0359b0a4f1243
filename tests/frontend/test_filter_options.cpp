/*
 * Checks the helpers that cut a filter's option text into strings and read values back from them.
 * string_split cuts text at a separator, options_split uses a table of names to turn such text
 * into a flat key/value list, option_lookup finds a value in that list, and the option_get
 * functions convert the value found. Lists end with a nullptr entry, and the tests hand them to
 * List to be freed. Tests that compare error messages use a fixture that fixes the global log
 * level first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/filters/options.h"
#include "frontend/log.h"

using namespace zelk;

namespace {

// Owns a returned list; null_list tells a nullptr result from an empty list.
struct List {
    explicit List(char **l) : list(l) {}
    ~List() { string_list_free(list); }
    // A copy would hold the same pointer, and both destructors would free it.
    List(const List &) = delete;
    List &operator=(const List &) = delete;
    // A nullptr list and an empty one both give an empty vector here, so a test that must tell
    // them apart checks the pointer first.
    std::vector<std::string> items() const {
        std::vector<std::string> v;
        for (char **p = list; p && *p; p++)
            v.emplace_back(*p);
        return v;
    }
    char **list;
};

// Sets the global log level to a known value for a test and puts the old one back, so a test may
// change it freely without affecting later ones.
class FilterOptions : public testing::Test {
protected:
    void SetUp() override {
        saved = fe_log_level;
        fe_log_level = 2;
    }
    void TearDown() override { fe_log_level = saved; }
    int32_t saved = 0;
};

// The order matters: a value without a key takes the name at its own position, so "640,480"
// becomes width and height. No count is passed, so the closing nullptr is what ends the table.
const char *const crop_names[] = {"left", "top", "right", "bottom", nullptr};
const char *const size_names[] = {"width", "height", "method", nullptr};

using Strings = std::vector<std::string>;

TEST(StringSplit, Cases) {
    // A limit of 0 cuts at every separator that is not escaped. A higher limit caps the number of
    // pieces and the last one keeps the rest: "a=b=c=d" with limit 2 gives "a" and "b=c=d". An
    // escaped separator uses up no piece, so "a\,b,c,d" with limit 2 gives "a,b" and "c,d". Empty
    // text gives no piece, while a lone separator gives two empty ones.
    struct {
        const char *text;
        char sep;
        int limit;
        Strings want;
    } cases[] = {
        {"", ',', 0, {}},
        {"abc", ',', 0, {"abc"}},
        {"x\\", ',', 0, {"x\\"}},  // no separator: copied as it is
        {"a,b,c", ',', 0, {"a", "b", "c"}},
        {"a,,b", ',', 0, {"a", "", "b"}},
        {",a", ',', 0, {"", "a"}},
        {"a,", ',', 0, {"a", ""}},
        {",", ',', 0, {"", ""}},
        {",,", ',', 0, {"", "", ""}},
        {"x\\,y", ',', 0, {"x,y"}},
        {"x\\,y\\,z,w", ',', 0, {"x,y,z", "w"}},
        {"\\,a", ',', 0, {",a"}},
        {"a\\\\,b", ',', 0, {"a\\,b"}},  // only the last backslash goes
        {"a\\,", ',', 0, {"a,"}},
        {"key=a=b", '=', 2, {"key", "a=b"}},
        {"a=b=c=d", '=', 2, {"a", "b=c=d"}},
        {"a=", '=', 2, {"a", ""}},
        {"=5", '=', 2, {"", "5"}},
        {"a,b,c", ',', 1, {"a,b,c"}},
        {"a,b", ',', 5, {"a", "b"}},
        {"a\\=b=c", '=', 2, {"a=b", "c"}},
        {"a\\,b,c,d", ',', 2, {"a,b", "c,d"}},
        {"/a/b//", '/', 0, {"", "a", "b", "", ""}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "' limit " + std::to_string(c.limit));
        List l(string_split(c.text, c.sep, c.limit));
        // Needed before items(), which would let a nullptr result pass for the empty list expected
        // from "".
        ASSERT_NE(l.list, nullptr);
        EXPECT_EQ(l.items(), c.want);
    }
}

TEST(StringSplit, NullTextAndNullList) {
    EXPECT_EQ(string_split(nullptr, ',', 0), nullptr);
    string_list_free(nullptr);
}

TEST(StringSplit, TextIsNotChanged) {
    // A local array holds the text, so it can be compared after the split has dropped the
    // backslash from its own result.
    char text[] = "a\\,b,c";
    List l(string_split(text, ',', 0));
    EXPECT_STREQ(text, "a\\,b,c");
    EXPECT_EQ(l.items(), (Strings{"a,b", "c"}));
}

// The full key/value layout, closed by one nullptr.
TEST_F(FilterOptions, PairsInOrder) {
    List l(options_split("640,height=480,method=bicubic", size_names));
    ASSERT_NE(l.list, nullptr);
    EXPECT_EQ(l.items(), (Strings{"width", "640", "height", "480", "method", "bicubic"}));
}

TEST_F(FilterOptions, PositionalNamedAndMixedAgree) {
    // The last spelling reverses the order, so the values have to be found by key and not by their
    // place in the list.
    for (const char *text : {"640,480", "width=640,height=480", "640,height=480", "height=480,width=640"}) {
        SCOPED_TRACE(text);
        testing::internal::CaptureStderr();
        List l(options_split(text, size_names));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_NE(l.list, nullptr);
        EXPECT_STREQ(option_lookup("width", l.list), "640");
        EXPECT_STREQ(option_lookup("height", l.list), "480");
        EXPECT_EQ(option_lookup("method", l.list), nullptr);
    }
}

TEST_F(FilterOptions, NullTextIsNoOptionsAndEmptyTextIsAnEmptyList) {
    testing::internal::CaptureStderr();
    // No text gives nullptr without a message, so nullptr alone does not tell a caller that the
    // options were wrong.
    EXPECT_EQ(options_split(nullptr, crop_names), nullptr);
    List empty(options_split("", crop_names));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(empty.list, nullptr);
    EXPECT_EQ(empty.list[0], nullptr);
    EXPECT_EQ(option_lookup("left", empty.list), nullptr);
}

TEST_F(FilterOptions, Values) {
    // The last pair for a key decides even when its value is empty: "width=1,width=" gives no
    // width, not "1".
    struct {
        const char *text;
        const char *key;
        const char *want;  // nullptr = absent
    } cases[] = {
        {"a,,b", "width", "a"},
        {"a,,b", "height", nullptr},  // the empty second value counts as absent
        {"a,,b", "method", "b"},
        {"width=1,width=2", "width", "2"},  // last one wins
        {"width=1,width=", "width", nullptr},
        {"width=", "width", nullptr},
        {"method=a=b", "method", "a=b"},  // only the first "=" separates
        {"method=a\\,b", "method", "a,b"},
        {"x\\,y", "width", "x,y"},
        {"a\\=b", "width", "a\\=b"},  // no key: the item is a positional value as written
        {",", "width", nullptr},
        {",", "height", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " " + c.key);
        List l(options_split(c.text, size_names));
        ASSERT_NE(l.list, nullptr);
        if (c.want)
            EXPECT_STREQ(option_lookup(c.key, l.list), c.want);
        else
            EXPECT_EQ(option_lookup(c.key, l.list), nullptr);
    }
}

TEST_F(FilterOptions, ErrorsAreReportedUnderOptions) {
    // Empty items count as positional values. In "a,b,c," the fourth, empty item exceeds the three
    // names, and the empty items at the end of "left=2,top=2,," come after named ones. Without a
    // table there is no name to give, so even a single value is too many.
    struct {
        const char *text;
        const char *const *names;
        const char *message;
    } cases[] = {
        {"Left=2", crop_names, "options [error]: Invalid option 'Left'\n"},
        {"0,0,size=3", crop_names, "options [error]: Invalid option 'size'\n"},
        {"=5", crop_names, "options [error]: Invalid option ''\n"},
        {"top=2,3", crop_names, "options [error]: Ordered option given after named\n"},
        {"left=2,top=2,,", crop_names, "options [error]: Ordered option given after named\n"},
        {"1,2,3,4,5", crop_names, "options [error]: Too many options given\n"},
        {"1", nullptr, "options [error]: Too many options given\n"},
        {"a,b,c,", size_names, "options [error]: Too many options given\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        testing::internal::CaptureStderr();
        char **l = options_split(c.text, c.names);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(l, nullptr);
        string_list_free(l);
    }
}

TEST_F(FilterOptions, ErrorsStillFailWhenSilenced) {
    // TearDown restores the level, so nothing has to be reset here.
    fe_log_level = -1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(options_split("Left=2", crop_names), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(OptionLookup, ExactKeyAndLastPair) {
    // The list type is char **, which string literals cannot fill in C++, hence the writable
    // arrays.
    char k1[] = "left", v1[] = "2", k2[] = "Top", v2[] = "4", k3[] = "left", v3[] = "6";
    char *list[] = {k1, v1, k2, v2, k3, v3, nullptr};
    EXPECT_EQ(option_lookup("left", nullptr), nullptr);
    EXPECT_STREQ(option_lookup("left", list), "6");
    EXPECT_STREQ(option_lookup("Top", list), "4");
    EXPECT_EQ(option_lookup("top", list), nullptr);  // case matters
    EXPECT_EQ(option_lookup("LEFT", list), nullptr);
    EXPECT_EQ(option_lookup("right", list), nullptr);
    EXPECT_EQ(option_lookup("2", list), nullptr);  // values are not keys
}

TEST(OptionGetInt, Cases) {
    // The base follows the prefix, so "010" is 8 and "08" fails because 8 is no octal digit. The
    // number must take up the whole text and fit 32 bits: "4294967298" is 2^32 + 2 and has to give
    // the default, not a truncated 2.
    struct {
        const char *text;
        int32_t want;
    } cases[] = {
        {nullptr, -1},  {"42", 42},     {"-7", -7},        {"+3", 3},
        {"0", 0},       {"0x1f", 31},   {"0X10", 16},      {"-0x10", -16},
        {"010", 8},     {"-010", -8},   {"08", -1},        {"12abc", -1},
        {"", -1},       {"abc", -1},    {"0x", -1},        {"5 ", -1},
        {"1.5", -1},    {"2147483647", 2147483647},        {"-2147483648", INT32_MIN},
        {"2147483648", -1}, {"-2147483649", -1}, {"4294967298", -1}, {"0xffffffff", -1},
        {"99999999999999999999", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        EXPECT_EQ(option_get_int(c.text, -1), c.want);
    }
    // A second default shows that the fallback is the argument and not a fixed -1.
    EXPECT_EQ(option_get_int(nullptr, 77), 77);
    EXPECT_EQ(option_get_int("x", 77), 77);
}

TEST(OptionGetFloat, Cases) {
    // Infinity, NaN and overflow such as "1e999" give the default, as does text left over after
    // the number. The expected values are exact in binary, so they can be compared with plain
    // equality.
    struct {
        const char *text;
        double want;
    } cases[] = {
        {nullptr, -1}, {"1.5", 1.5},   {"-2e3", -2000}, {"7", 7},       {".25", 0.25},
        {"0x1p4", 16}, {"1.5x", -1},   {"", -1},        {"x", -1},      {"1.5 ", -1},
        {"inf", -1},   {"-inf", -1},   {"nan", -1},     {"1e999", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        EXPECT_EQ(option_get_float(c.text, -1), c.want);
    }
    EXPECT_EQ(option_get_float(nullptr, 2.5), 2.5);
}

TEST(OptionGetBool, Cases) {
    // Running both defaults shows that the default counts only for nullptr: unknown text gives 0
    // even when the default is 1.
    for (int def : {0, 1}) {
        EXPECT_EQ(option_get_bool(nullptr, def), def);
        for (const char *t : {"true", "TRUE", "True", "1", "yes", "YES", "yEs"})
            EXPECT_EQ(option_get_bool(t, def), 1) << t;
        for (const char *t : {"", "0", "false", "no", "2", "on", "yes ", " 1", "01", "truey"})
            EXPECT_EQ(option_get_bool(t, def), 0) << t;
    }
}

TEST(StringOrDefault, Cases) {
    const char *text = "bicubic";
    // Compares pointers, not characters: the given text itself must come back. Only nullptr is
    // replaced, so an empty string stays empty.
    EXPECT_EQ(string_or_default(text, "x"), text);
    EXPECT_STREQ(string_or_default(nullptr, "fastbilinear"), "fastbilinear");
    EXPECT_STREQ(string_or_default("", "x"), "");
    EXPECT_EQ(string_or_default(nullptr, nullptr), nullptr);
}

}  // namespace
