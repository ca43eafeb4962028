/*
 * Checks how the text of a batch list becomes 64-bit values: frame indices, or times in units of
 * 100 ns. ReadBatchList takes the words in order and stops at the first that does not read,
 * leaving the entries before it and an error that names the file, the line and the word. One table
 * drives most of the checks through a parameterised test. Two single tests cover what the table
 * does not compare: the exact words kept for times, and a file name that needs escaping.
 */
#include "processing/batch_list.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace kadrillo::processing {
namespace {

using namespace std::string_literals;

// One second in units of 100 ns, so 12.48 s is 124'800'000.
constexpr std::int64_t kSecond = 10'000'000;
// A number too large for 64 bits is held at this value instead of wrapping or being refused.
constexpr std::int64_t kHuge = std::numeric_limits<std::int64_t>::max();

struct ListCase {
    const char* name;
    BatchListKind kind;
    std::string text;
    std::vector<std::int64_t> values;  // the entries read, in order
    std::string error;                 // "" when every word reads
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ListCase. It makes a failure print the row's name.
void PrintTo(const ListCase& c, std::ostream* os) {
    *os << c.name;
}

const ListCase kListCases[] = {
    {"frames_blanks_and_lines", BatchListKind::Frames, "12 7\n\n  300\t5\r\n", {12, 7, 300, 5}, ""},
    {"frames_repeats_kept", BatchListKind::Frames, "4 4 4", {4, 4, 4}, ""},
    {"frames_empty_file", BatchListKind::Frames, "", {}, ""},
    {"frames_only_blanks", BatchListKind::Frames, " \n\t\n", {}, ""},
    {"frames_comment_to_line_end",
     BatchListKind::Frames,
     "# take these\n1 2 #3 4\n5",
     {1, 2, 5},
     ""},
    {"frames_huge_is_held", BatchListKind::Frames, "99999999999999999999999", {kHuge}, ""},
    {"frames_leading_zeros", BatchListKind::Frames, "007", {7}, ""},
    {"frames_refuse_a_sign",
     BatchListKind::Frames,
     "1\n-2",
     {1},
     "f.txt line 2: \"-2\" is not a frame index (digits only)"},
    {"frames_refuse_a_fraction",
     BatchListKind::Frames,
     "1 2\n\n3.5",
     {1, 2},
     "f.txt line 3: \"3.5\" is not a frame index (digits only)"},
    {"frames_refuse_a_time",
     BatchListKind::Frames,
     "0:01",
     {},
     "f.txt line 1: \"0:01\" is not a frame index (digits only)"},
    {"frames_comma_is_no_blank",
     BatchListKind::Frames,
     "1,2",
     {},
     "f.txt line 1: \"1,2\" is not a frame index (digits only)"},
    {"frames_control_bytes_escaped",
     BatchListKind::Frames,
     "5 a\x1b[2J\n",
     {5},
     "f.txt line 1: \"a\\x1B[2J\" is not a frame index (digits only)"},
    {"frames_nul_is_part_of_a_word",
     BatchListKind::Frames,
     "1\0002"s,
     {},
     "f.txt line 1: \"1\\x002\" is not a frame index (digits only)"},
    {"frames_long_word_cut_in_message",
     BatchListKind::Frames,
     std::string(100, 'x'),
     {},
     "f.txt line 1: \"" + std::string(40, 'x') + "...\" is not a frame index (digits only)"},
    {"times_seconds",
     BatchListKind::Times,
     "12.48 12 0.0333667 12.5s",
     {124'800'000, 12 * kSecond, 333'667, 125'000'000},
     ""},
    {"times_clock",
     BatchListKind::Times,
     "0:00:12.480 1:02.5 1:00:00",
     {124'800'000, 625'000'000, 3600 * kSecond},
     ""},
    {"times_past_seven_digits_dropped", BatchListKind::Times, "1.123456789", {11'234'567}, ""},
    {"times_zero", BatchListKind::Times, "0 0.0 0:00", {0, 0, 0}, ""},
    {"times_refuse_a_sign",
     BatchListKind::Times,
     "1 -1",
     {kSecond},
     "f.txt line 1: \"-1\" is not a time (seconds such as 12.48, or h:mm:ss.mmm)"},
    {"times_refuse_minutes_of_60",
     BatchListKind::Times,
     "1:60",
     {},
     "f.txt line 1: \"1:60\" is not a time (seconds such as 12.48, or h:mm:ss.mmm)"},
    {"times_refuse_a_word",
     BatchListKind::Times,
     "1\n2\nnoon",
     {kSecond, 2 * kSecond},
     "f.txt line 3: \"noon\" is not a time (seconds such as 12.48, or h:mm:ss.mmm)"},
    {"times_refuse_a_bare_point",
     BatchListKind::Times,
     "3.",
     {},
     "f.txt line 1: \"3.\" is not a time (seconds such as 12.48, or h:mm:ss.mmm)"},
};

class BatchListCases : public ::testing::TestWithParam<ListCase> {};

TEST_P(BatchListCases, ReadTheWordsOrNameTheFirstBadOne) {
    const ListCase& c = GetParam();
    // The text is handed over directly; "f.txt" only labels the error and no such file is opened.
    const BatchList list = ReadBatchList(c.text, c.kind, "f.txt");
    std::vector<std::int64_t> values;
    for (const BatchListEntry& e : list.entries) {
        values.push_back(e.value);
        // Times keep the word as written, for the manifest; frames keep none.
        EXPECT_EQ(e.word.empty(), c.kind == BatchListKind::Frames);
    }
    EXPECT_EQ(values, c.values);
    EXPECT_EQ(list.error, c.error);
}

// The row names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, BatchListCases, ::testing::ValuesIn(kListCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(BatchList, TimesKeepTheWordAsWritten) {
    const BatchList list = ReadBatchList("0:00:01.000\n1.50s", BatchListKind::Times, "t.txt");
    // Stops here if an entry is absent, since the next lines index both.
    ASSERT_EQ(list.entries.size(), 2u);
    EXPECT_EQ(list.entries[0].word, "0:00:01.000");
    EXPECT_EQ(list.entries[1].word, "1.50s");
}

// The line break in the name comes out as a backslash and an n, which keeps the error on one line.
TEST(BatchList, TheFileNameIsEscapedInTheError) {
    const BatchList list = ReadBatchList("x", BatchListKind::Frames, "a\nb.txt");
    EXPECT_EQ(list.error, "a\\nb.txt line 1: \"x\" is not a frame index (digits only)");
}

}  // namespace
}  // namespace kadrillo::processing
