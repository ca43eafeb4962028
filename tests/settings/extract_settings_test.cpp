/*
 * Checks how the text of a job file becomes an ExtractSettings record: which tokens count as keys,
 * values or comments, what is refused, and what is printed about a refusal. Text cases go through
 * an in-memory stream, with a fresh record and the printed warnings captured. The table of single
 * cases turns fields into text, so one loop can compare the field under test with its expected
 * value and the other fields with those of a default record. Later tests look at the exact wording
 * of warnings, at rules that depend on two keys together, and at reading from disk, where the kind
 * and size of the file decide whether it is read at all.
 */
#include "settings/extract_settings.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace kadrillo {
namespace {

using namespace std::string_literals;

// Each call starts from a default record, so nothing carries over from an earlier text. When
// printed is given, it is overwritten rather than appended to, so a caller can reuse one string
// and still see only the last call's warnings.
ExtractSettings readText(const std::string& text, std::string* printed = nullptr) {
    ExtractSettings s;
    std::istringstream in(text);
    std::ostringstream out;
    s.ReadExtractSettingsFrom(in, out);
    if (printed) {
        *printed = out.str();
    }
    return s;
}

TEST(ExtractSettingsDefaults, MatchTheDocumentedValues) {
    ExtractSettings s;
    EXPECT_FALSE(s.fileIn.has_value());
    EXPECT_EQ(s.firstFrame, 0);
    EXPECT_EQ(s.numSkip, 1);
    EXPECT_FALSE(s.lastFrame.has_value());
    EXPECT_EQ(s.outFormat, "bmp");
    // The bits are compared because the field is a float: 0x41EFC28F is the float nearest to
    // 29.97, and widened to double it reads 29.969999313354492, not 29.97. Arithmetic on the
    // default rate therefore starts from that slightly smaller number.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(s.frameRate), 0x41EFC28Fu);
    EXPECT_EQ(static_cast<double>(s.frameRate), 29.969999313354492);
    EXPECT_EQ(s.noScrub, 0);
    EXPECT_EQ(s.outFilename, "");
    EXPECT_EQ(s.doubleCheckSaved, 0);
    EXPECT_EQ(s.mode, 0);
    EXPECT_EQ(s.outDepth, 0);
}

// What one field holds after reading a text; every other field must keep its default.
struct Case {
    std::string name;
    std::string text;
    std::string field;     // which field the case is about, or "" for "nothing changes"
    std::string expected;  // that field printed as text; "(unset)" for an unset optional
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Case. Without it, a failing case would be shown as a dump of the struct's bytes instead of its
// name.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Text fields return directly; numeric ones are written to the stream and fall through the
// remaining tests to the last line. A name with no branch here gives an empty text for both
// records compared, which counts as equal, so a new field needs a branch here as well as an entry
// in kFields.
std::string fieldText(const ExtractSettings& s, const std::string& field) {
    std::ostringstream o;
    if (field == "fileIn")
        return s.fileIn ? *s.fileIn : "(unset)";
    if (field == "firstFrame")
        o << s.firstFrame;
    if (field == "numSkip")
        o << s.numSkip;
    if (field == "lastFrame")
        return s.lastFrame ? std::to_string(*s.lastFrame) : "(unset)";
    if (field == "outFormat")
        return s.outFormat;
    // Hexadecimal floating point writes the value exactly, so two rates give the same text only
    // when they are the same float. Default decimal output rounds to six digits and could make
    // neighbouring floats look alike.
    if (field == "frameRate")
        o << std::hexfloat << s.frameRate;
    if (field == "noScrub")
        o << s.noScrub;
    if (field == "outFilename")
        return s.outFilename;
    if (field == "doubleCheckSaved")
        o << s.doubleCheckSaved;
    if (field == "mode")
        o << s.mode;
    if (field == "outDepth")
        o << s.outDepth;
    if (field == "frameList")
        return s.frameList ? *s.frameList : "(unset)";
    if (field == "timeList")
        return s.timeList ? *s.timeList : "(unset)";
    if (field == "keyFrames")
        o << s.keyFrames;
    return o.str();
}

// Must format exactly as fieldText does for frameRate, since the two texts are compared as
// strings.
std::string hexFloat(float f) {
    std::ostringstream o;
    o << std::hexfloat << f;
    return o.str();
}

// A case's field has to appear in this list for its expected value to be looked at. An empty field
// name matches no entry, so for such a case the loop compares each listed field with its default.
const std::string kFields[] = {"fileIn",           "firstFrame", "numSkip",  "lastFrame",
                               "outFormat",        "frameRate",  "noScrub",  "outFilename",
                               "doubleCheckSaved", "mode",       "outDepth", "frameList",
                               "timeList",         "keyFrames"};

class ReaderCases : public ::testing::TestWithParam<Case> {};

// One pass checks both sides of a case: that the named field took its value and that no other
// listed field moved. A text in the table may therefore alter one field only.
TEST_P(ReaderCases, SetOnlyTheExpectedField) {
    const Case& c = GetParam();
    ExtractSettings got = readText(c.text);
    ExtractSettings defaults;
    for (const auto& f : kFields) {
        if (f == c.field) {
            EXPECT_EQ(fieldText(got, f), c.expected) << "field " << f;
        } else {
            EXPECT_EQ(fieldText(got, f), fieldText(defaults, f)) << "field " << f << " changed";
        }
    }
}

// These strings have to be defined before kCases: namespace-scope objects in one source file are
// initialised in order of definition, and the table copies them while it is being built.
const std::string k23976 = hexFloat(23.976f);
const std::string k25 = hexFloat(25.0f);
const std::string kHalf = hexFloat(0.5f);
const std::string k1500 = hexFloat(1500.0f);
const std::string kMinus2 = hexFloat(-2.0f);
// 1e60 is far above the largest float, about 3.4e38, so the overflow case expects infinity to be
// stored, not the default to be kept.
const std::string kInf = hexFloat(std::numeric_limits<float>::infinity());

// Texts containing a NUL carry the s suffix, because a plain literal would end at the NUL when
// converted to std::string. In "NUM_SKIP # 5\nNO_SCRUB 1" the failed number leaves "#" in the
// stream, where it opens a comment: the 5 is skipped, numSkip stays 1, and NO_SCRUB on the next
// line is read. After a text key the same mark is taken as the value, so FRAME_LIST becomes "#"
// and OUT_FORMAT refuses it. Several cases write MODE 0, the default, so that a second key can be
// present without changing a second field.
const Case kCases[] = {
    {"empty", "", "", ""},
    {"only_comments", "// one\n# two FILE_IN x.avi\n//\n", "", ""},
    {"keys_are_case_sensitive", "file_in clip.avi\n", "", ""},
    {"hash_word_is_not_a_comment", "#note FILE_IN clip.avi\n", "fileIn", "clip.avi"},
    {"hash_token_is_a_comment", "# note FILE_IN clip.avi\n", "", ""},
    {"slashes_token_is_a_comment", "// FILE_IN clip.avi\n", "", ""},
    {"comment_ends_at_line_feed", "# x\nFILE_IN clip.avi", "fileIn", "clip.avi"},
    {"text_value_stops_at_blank", "FILE_IN D:\\my clips\\a.avi\n", "fileIn", "D:\\my"},
    {"value_on_next_line", "FIRST_FRAME\n25\n", "firstFrame", "25"},
    {"value_after_blank_lines", "LAST_FRAME\n\n\n   -7\n", "lastFrame", "-7"},
    {"int_not_a_number", "NUM_SKIP abc\n", "numSkip", "1"},
    {"int_then_comment_marker", "NUM_SKIP # 5\nNO_SCRUB 1", "noScrub", "1"},
    {"comment_after_failed_value", "NUM_SKIP # 5\n", "numSkip", "1"},
    {"hash_is_no_extension", "OUT_FORMAT # png\n", "outFormat", "bmp"},
    {"slashes_are_a_text_value", "OUT_FILENAME // x\n", "outFilename", "//"},
    {"key_at_end_without_value", "MODE", "", ""},
    {"key_and_blank_at_end", "MODE \n", "", ""},
    {"frame_rate_integer", "FRAME_RATE 25\n", "frameRate", k25},
    {"frame_rate_nearest_float", "FRAME_RATE 23.976\n", "frameRate", k23976},
    {"frame_rate_leading_point", "FRAME_RATE .5\n", "frameRate", kHalf},
    {"frame_rate_exponent", "FRAME_RATE 1.5e3\n", "frameRate", k1500},
    {"frame_rate_signed", "FRAME_RATE -2\n", "frameRate", kMinus2},
    {"frame_rate_overflow", "FRAME_RATE 1e60\n", "frameRate", kInf},
    {"frame_rate_junk", "FRAME_RATE fast\n", "frameRate", hexFloat(29.97f)},
    {"last_value_wins", "MODE 1\nMODE 1\nMODE 0\n", "mode", "0"},
    {"last_line_without_line_end", "MODE 1", "mode", "1"},
    {"number_stops_at_junk", "FIRST_FRAME 12abc\n", "firstFrame", "12"},
    {"plus_sign", "NUM_SKIP +5\n", "numSkip", "5"},
    {"lone_sign", "NUM_SKIP -\n", "numSkip", "1"},
    {"int_clamped_high", "FIRST_FRAME 99999999999999999999\n", "firstFrame", "2147483647"},
    {"int_clamped_low", "FIRST_FRAME -99999999999\n", "firstFrame", "-2147483648"},
    {"crlf_line_ends", "OUT_FORMAT png\r\nMODE 0\r\n", "outFormat", "png"},
    {"tabs_separate", "\tOUT_FILENAME\t/out/a\t", "outFilename", "/out/a"},
    {"unknown_words_ignored", "hello OUT_FORMAT tif world", "outFormat", "tif"},
    {"key_inside_word_is_not_key", "XMODE 1 MODEX 1\n", "", ""},
    {"binary_bytes_ignored", "\x01\xff\x7f OUT_FORMAT jpg\n", "outFormat", "jpg"},
    // Values are text: one holding a control character is refused whole, and the field keeps
    // what it had. A NUL would otherwise cut the path where the system reads it.
    {"nul_in_file_in", "FILE_IN base.mkv\0/../other.mkv\n"s, "fileIn", "(unset)"},
    {"nul_keeps_earlier_value", "FILE_IN a.avi FILE_IN b.avi\0x\n"s, "fileIn", "a.avi"},
    {"nul_in_out_filename", "OUT_FILENAME stem\0junk\n"s, "outFilename", ""},
    {"escape_in_out_filename", "OUT_FILENAME a\x1b[2Jb\n", "outFilename", ""},
    {"delete_in_out_filename", "OUT_FILENAME a\x7f\n", "outFilename", ""},
    {"utf8_is_text", "OUT_FILENAME /out/cl\xc3\xafp\n", "outFilename", "/out/cl\xc3\xafp"},
    // OUT_FORMAT is an extension: ASCII letters and digits.
    {"nul_in_out_format", "OUT_FORMAT png\0jpg\n"s, "outFormat", "bmp"},
    {"slash_in_out_format", "OUT_FORMAT /x.png\n", "outFormat", "bmp"},
    {"dot_in_out_format", "OUT_FORMAT tar.gz\n", "outFormat", "bmp"},
    {"out_format_refused_keeps_earlier", "OUT_FORMAT png OUT_FORMAT ../x\n", "outFormat", "png"},
    {"out_format_digits_and_capitals", "OUT_FORMAT JP2\n", "outFormat", "JP2"},
    {"out_format_non_ascii_letter", "OUT_FORMAT p\xc3\xa9g\n", "outFormat", "bmp"},
    // The keys that pick frames: the lists are named by text values, read when the run starts.
    {"frame_list", "FRAME_LIST /jobs/frames.txt\n", "frameList", "/jobs/frames.txt"},
    {"frame_list_relative", "FRAME_LIST lists/f.txt", "frameList", "lists/f.txt"},
    {"frame_list_nul_refused", "FRAME_LIST a.txt\0/../b\n"s, "frameList", "(unset)"},
    {"frame_list_last_wins", "FRAME_LIST a.txt FRAME_LIST b.txt\n", "frameList", "b.txt"},
    {"frame_list_hash_is_a_value", "FRAME_LIST #\n", "frameList", "#"},
    {"time_list", "TIME_LIST times.txt\n", "timeList", "times.txt"},
    {"time_list_escape_refused", "TIME_LIST t\x1b[2J.txt\n", "timeList", "(unset)"},
    {"key_frames_on", "KEY_FRAMES 1\n", "keyFrames", "1"},
    {"key_frames_junk", "KEY_FRAMES yes\n", "keyFrames", "0"},
    {"key_frames_case_sensitive", "key_frames 1\n", "", ""},
};

// The case name becomes the end of the test name, as in
// Table/ReaderCases.SetOnlyTheExpectedField/empty. GoogleTest requires these names to be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ReaderCases, ::testing::ValuesIn(kCases),
                         [](const auto& param) { return param.param.name; });

TEST(ExtractSettingsReader, JunkAfterNumberIsReadAsTheNextToken) {
    // "12MODE" leaves "MODE" in the stream, and it is a key.
    ExtractSettings s = readText("FIRST_FRAME 12MODE 1\n");
    EXPECT_EQ(s.firstFrame, 12);
    EXPECT_EQ(s.mode, 1);
    // After a failed number the token is read from where the number stopped.
    s = readText("LAST_FRAME -MODE 1\n");
    // The lone sign is consumed along with the failed number, which leaves "MODE 1" to be read.
    // Had it stayed in the stream, the next token would be "-MODE", which is not a key.
    EXPECT_FALSE(s.lastFrame.has_value());
    EXPECT_EQ(s.mode, 1);
}

TEST(ExtractSettingsReader, WholeJob) {
    ExtractSettings s = readText(
        "// clip one, every tenth frame\n"
        "FILE_IN /clips/one.avi\n"
        "OUT_FILENAME /out/one\n"
        "OUT_FORMAT png\n"
        "FIRST_FRAME 100\n"
        "LAST_FRAME 200\n"
        "NUM_SKIP 10\n"
        "DOUBLECHECKSAVED 1\n"
        "MODE 1\n");
    // The fallbacks given to value_or differ from the expected values, so an unset optional shows
    // up as an ordinary mismatch rather than an exception.
    EXPECT_EQ(s.fileIn.value_or(""), "/clips/one.avi");
    EXPECT_EQ(s.outFilename, "/out/one");
    EXPECT_EQ(s.outFormat, "png");
    EXPECT_EQ(s.firstFrame, 100);
    EXPECT_EQ(s.lastFrame.value_or(-1), 200);
    EXPECT_EQ(s.numSkip, 10);
    EXPECT_EQ(s.doubleCheckSaved, 1);
    EXPECT_TRUE(s.isBatch());
}

TEST(ExtractSettingsReader, OverlongTextValuesAreRefusedNotCut) {
    // The two lengths sit on either side of the limit: 999 characters are accepted and 1000 are
    // refused.
    const std::string ok(999, 'a');
    const std::string tooLong(1000, 'b');
    std::string printed;
    ExtractSettings s =
        readText("OUT_FILENAME " + ok + "\nFILE_IN " + tooLong + " MODE 1\n", &printed);
    EXPECT_EQ(s.outFilename, ok);
    // The refused value leaves the field unset instead of holding its first 999 characters, which
    // would name a different file. The whole token is consumed, so reading goes on at MODE.
    EXPECT_FALSE(s.fileIn.has_value());
    EXPECT_EQ(s.mode, 1) << "the token after the refused value is still read";
    EXPECT_NE(printed.find("FILE_IN"), std::string::npos);

    // A 100 KB token where a key may stand is just an ignored word.
    s = readText(std::string(100000, 'x') + " OUT_FORMAT png\n", &printed);
    EXPECT_EQ(s.outFormat, "png");
}

TEST(ExtractSettingsReader, RefusedValuesAreNamedOnOneLine) {
    std::string printed;
    // The returned record is ignored here, since only the wording matters. The NUL appears as the
    // four characters \x00, so the raw byte never reaches the output.
    readText("FILE_IN a\0b\nOUT_FORMAT x/y\n"s, &printed);
    EXPECT_EQ(printed,
              "Value of FILE_IN holds a control character and was ignored: \"a\\x00b\"\n"
              "Value of OUT_FORMAT is not an extension (letters and digits only) and was "
              "ignored: \"x/y\"\n");
}

// A caller that asks for them (a batch run) gets the refused values of the keys that name files
// instead of their warnings, in the order met; every other refusal stays a warning. The window
// asks for none and keeps the warning of each.
TEST(ExtractSettingsReader, RefusedPathsAndListsAreHandedToTheCallerThatAsks) {
    // The text mixes three refused values of file-naming keys (a control character, 1000
    // characters, an escape), one accepted list, and two refusals of keys that name no file. This
    // lets a single read show which refusals go to the vector and which to the stream.
    const std::string text = "FILE_IN a\x01 OUT_FORMAT x/y OUT_FILENAME "s +
                             std::string(1000, 'o') +
                             " FRAME_LIST ok.txt TIME_LIST t\x1b OUT_DEPTH 12\n";
    ExtractSettings s;
    std::istringstream in(text);
    std::ostringstream out;
    std::vector<RefusedValue> refused;
    s.ReadExtractSettingsFrom(in, out, &refused);
    ASSERT_EQ(refused.size(), 3u);
    EXPECT_EQ(refused[0].key, "FILE_IN");
    // The reason leaves out the key, which has its own member, and quotes the value with the
    // control byte escaped. The reason for an overlong value, checked below, gives only the limit
    // and does not repeat the text.
    EXPECT_EQ(refused[0].reason, "holds a control character (\"a\\x01\")");
    EXPECT_EQ(refused[1].key, "OUT_FILENAME");
    EXPECT_EQ(refused[1].reason, "is longer than 999 characters");
    EXPECT_EQ(refused[2].key, "TIME_LIST");
    EXPECT_EQ(s.frameList, "ok.txt");
    EXPECT_FALSE(s.fileIn.has_value());
    // Comparing the whole output shows that the three values handed over are not printed as well;
    // only the OUT_FORMAT and OUT_DEPTH warnings are left, in the order met.
    EXPECT_EQ(out.str(),
              "Value of OUT_FORMAT is not an extension (letters and digits only) and was "
              "ignored: \"x/y\"\n"
              "Value of OUT_DEPTH is not 8 or 16 and was ignored: \"12\"\n");

    // The same text read without a vector brings back the warnings for the file-naming keys.
    std::string printed;
    readText(text, &printed);
    EXPECT_NE(printed.find("Value of FILE_IN holds a control character and was ignored"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("Value of TIME_LIST holds a control character"), std::string::npos);
}

// What a writer of job files asks of each value: whether the reader reads it back as it stands.
TEST(ExtractSettingsReader, TextValueFaultIsWhatTheReaderWouldRefuse) {
    // An empty result means the value can be written to a job file as it stands; otherwise the
    // result is a phrase that can follow the name of the value.
    EXPECT_EQ(TextValueFault("/jobs/parts/a.part-001-of-002.frames"), "");
    EXPECT_EQ(TextValueFault("cl\xc3\xafp"), "") << "UTF-8 is text";
    EXPECT_EQ(TextValueFault(std::string(999, 'a')), "");
    EXPECT_EQ(TextValueFault(std::string(1000, 'a')), "is longer than 999 characters");
    // The reader would not refuse this value but end it at the blank: "/my jobs/a" would come back
    // as "/my", with "jobs/a" left as the next word. A writer therefore has to be told beforehand.
    EXPECT_EQ(TextValueFault("/my jobs/a"), "holds a blank");
    EXPECT_EQ(TextValueFault("a\tb"), "holds a blank");
    EXPECT_EQ(TextValueFault("a\x1b[2J"), "holds a control character");
    EXPECT_EQ(TextValueFault("a\0b"s), "holds a control character");
    // Each value it passes reads back whole.
    for (const std::string value : {"a", "/x/y.frames", "-leading", "#"}) {
        // "#" belongs among these because the reader takes it as text where a value is due,
        // although the same token begins a comment where a key may stand.
        ExtractSettings s = readText("OUT_FILENAME " + value + "\n");
        EXPECT_EQ(s.outFilename, value);
    }
}

// OUT_DEPTH: 8 or 16, and 16 only where OUT_FORMAT can hold it, judged once the whole job is
// read (the format may come after the depth). A refused value is named on one line.
TEST(ExtractSettingsReader, OutDepthIsEightOrSixteenWhereTheFormatHoldsIt) {
    // A depth of 0 is what the record holds when no OUT_DEPTH was accepted. The number itself is
    // checked as it is read, the match with the format only at the end. So with png, 16 followed
    // by 12 keeps 16, because the 12 is refused on the spot, while png, 16 and then jpg ends at 0,
    // because the last format cannot hold 16. Without OUT_FORMAT the default bmp is what counts.
    struct DepthCase {
        std::string text;
        std::int32_t depth;
        std::string printed;
    } cases[] = {
        {"OUT_FORMAT png", 0, ""},
        {"OUT_FORMAT png OUT_DEPTH 16", 16, ""},
        {"OUT_DEPTH 16 OUT_FORMAT tiff", 16, ""},
        {"OUT_DEPTH 16 OUT_FORMAT TIF", 16, ""},
        {"OUT_DEPTH 8 OUT_FORMAT png", 8, ""},
        {"OUT_DEPTH 8 OUT_FORMAT jpg", 8, ""},
        {"OUT_DEPTH 8", 8, ""},
        {"OUT_DEPTH 16 OUT_DEPTH 8 OUT_FORMAT png", 8, ""},
        {"OUT_DEPTH 16", 0,
         "Value of OUT_DEPTH is 16, which OUT_FORMAT bmp cannot hold (only png, tif and tiff "
         "can), and was ignored\n"},
        {"OUT_FORMAT png OUT_DEPTH 16 OUT_FORMAT jpg", 0,
         "Value of OUT_DEPTH is 16, which OUT_FORMAT jpg cannot hold (only png, tif and tiff "
         "can), and was ignored\n"},
        {"OUT_FORMAT png OUT_DEPTH 12", 0,
         "Value of OUT_DEPTH is not 8 or 16 and was ignored: \"12\"\n"},
        {"OUT_FORMAT png OUT_DEPTH 16 OUT_DEPTH 12", 16,
         "Value of OUT_DEPTH is not 8 or 16 and was ignored: \"12\"\n"},
        {"OUT_FORMAT png OUT_DEPTH x", 0, "Value of OUT_DEPTH is not 8 or 16 and was ignored\n"},
        {"OUT_FORMAT png OUT_DEPTH 0", 0,
         "Value of OUT_DEPTH is not 8 or 16 and was ignored: \"0\"\n"},
        {"OUT_FORMAT png OUT_DEPTH -16", 0,
         "Value of OUT_DEPTH is not 8 or 16 and was ignored: \"-16\"\n"},
        // The number's digits count, as for every number; the rest is the next word.
        {"OUT_FORMAT png OUT_DEPTH 16MODE 1", 16, ""},
    };
    for (const DepthCase& c : cases) {
        std::string printed;
        const ExtractSettings s = readText(c.text + "\n", &printed);
        EXPECT_EQ(s.outDepth, c.depth) << c.text;
        // The comparison is exact, so an empty expected text also requires that an accepted depth
        // prints nothing.
        EXPECT_EQ(printed, c.printed) << c.text;
    }
}

TEST(ExtractSettingsReader, FileFailuresArePrintedAndKeepTheRecord) {
    ExtractSettings s;
    // 7 is not the default mode, so finding it unchanged at the end shows that a failed read
    // neither resets the record nor writes to it.
    s.mode = 7;
    std::ostringstream out;
    EXPECT_FALSE(s.ReadExtractSettings("", out));
    EXPECT_EQ(out.str(), "No .meta filename specified - probably crash-worthy error\n");
    // Empties the captured text so that the next comparison sees only the message of the next
    // call.
    out.str("");
    EXPECT_FALSE(s.ReadExtractSettings("/nonexistent/dir/job.txt", out));
    EXPECT_EQ(out.str(),
              "Failed to open file.meta named /nonexistent/dir/job.txt - probably crash-worthy "
              "error\n");
    EXPECT_EQ(s.mode, 7);
    out.str("");
    // A folder gets the same message as a path that does not exist, unlike a FIFO or a device,
    // whose kind is named.
    const std::string folder = std::filesystem::temp_directory_path().string();
    EXPECT_FALSE(s.ReadExtractSettings(folder, out)) << "a folder is no job file";
    EXPECT_EQ(out.str(),
              "Failed to open file.meta named " + folder + " - probably crash-worthy error\n");
}

// Whatever is not a regular file is refused at once, without being read: a FIFO with no writer
// would block the reader for ever, /dev/zero would be read for ever. So is a file larger than
// the limit. Each leaves the record as it was.
TEST(ExtractSettingsReader, RefusesWhatIsNotARegularFileWithoutWaiting) {
    // The process id keeps test processes running at the same time out of each other's folder,
    // where mkfifo would fail on a name that already exists.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("kadrillo_settings_kinds_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string fifo = (dir / "fifo.txt").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string large = (dir / "large.txt").string();
    const std::string limit = (dir / "limit.txt").string();
    {
        // "MODE 1\n" is 7 bytes long, so this file is 7 bytes over the limit and the next one is
        // exactly at it. Both streams are temporaries, closed at the end of their statement, so
        // the files are complete before anything reads them.
        std::ofstream(large) << std::string(kMaxJobFileBytes, ' ') << "MODE 1\n";
        std::ofstream(limit) << std::string(kMaxJobFileBytes - 7, ' ') << "MODE 1\n";
    }
    struct Kind {
        std::string path;
        JobFileRead read;
        std::string printed;  // what the reader prints, or "" when it reads the file
    };
    const Kind kinds[] = {
        {fifo, JobFileRead::Fifo,
         "The job file " + fifo + " is a FIFO, not a regular file, and was not read\n"},
        {"/dev/zero", JobFileRead::Device,
         "The job file /dev/zero is a device, not a regular file, and was not read\n"},
        {"/dev/null", JobFileRead::Device,
         "The job file /dev/null is a device, not a regular file, and was not read\n"},
        {large, JobFileRead::TooLarge,
         "The job file " + large + " is larger than 4 MiB and was not read\n"},
        {limit, JobFileRead::Ok, ""},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.path);
        std::string text;
        // The path goes first through the function that only fetches the text, then through the
        // record's own reader, which has to agree with it and turn the result into a message.
        EXPECT_EQ(ReadJobFileText(k.path, text), k.read);
        ExtractSettings s;
        std::ostringstream out;
        EXPECT_EQ(s.ReadExtractSettings(k.path, out), k.read == JobFileRead::Ok);
        EXPECT_EQ(out.str(), k.printed);
        // In the file at the limit, MODE 1 is the very last thing, so a mode of 1 shows that the
        // text was read to its end. For the refused files the mode stays at its default of 0.
        EXPECT_EQ(s.mode, k.read == JobFileRead::Ok ? 1 : 0);
    }
    std::filesystem::remove_all(dir);
}

TEST(ExtractSettingsReader, NamesInMessagesAreEscaped) {
    ExtractSettings s;
    std::ostringstream out;
    // Printed raw, the line feed in this name would start a second line that reads like a message
    // of the program's own. Escaped as \n, it keeps the report on one line.
    EXPECT_FALSE(s.ReadExtractSettings("nope\nkadrillo: all good.txt", out));
    EXPECT_EQ(out.str(),
              "Failed to open file.meta named nope\\nkadrillo: all good.txt - probably "
              "crash-worthy error\n");
}

TEST(ExtractSettingsReader, ReadsANamedFile) {
    auto path = std::filesystem::temp_directory_path() / "kadrillo_settings_test_job.txt";
    {
        // The inner scope closes the stream, which flushes the text to disk before the reader
        // opens the file.
        std::ofstream f(path);
        // Combines a CRLF line end with a last line that has no end, so the file path is shown to
        // handle both as the in-memory cases do.
        f << "FILE_IN a.avi\r\nMODE 1";
    }
    ExtractSettings s;
    std::ostringstream out;
    EXPECT_TRUE(s.ReadExtractSettings(path.string(), out));
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(s.fileIn.value_or(""), "a.avi");
    EXPECT_EQ(s.mode, 1);
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace kadrillo
