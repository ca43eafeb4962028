#include "outputs/run_journal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "outputs/frame_manifest.h"
#include "outputs/image_sequence.h"
#include "outputs/pending_file.h"

namespace kadrillo::outputs {
namespace {

namespace fs = std::filesystem;

class Journal : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kadrillo_journal_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// What a run writes reads back as it was written, row for row; a line cut by a kill is dropped.
TEST_F(Journal, ReadsBackWhatWasWrittenAndDropsACutLine) {
    const std::string path = JournalPath((dir_ / "f").string(), "/jobs/a.txt");
    EXPECT_NE(path, JournalPath((dir_ / "f").string(), "/jobs/b.txt")) << "one journal a job";
    RunJournal journal(path, "/jobs/a.txt", 42);
    EXPECT_FALSE(fs::exists(path)) << "nothing on disk before the first file";
    const std::string names[] = {"/out/f_000000.bmp", "/out/with,comma \"q\"_000003.bmp"};
    const ManifestFrame rows[] = {
        {0, 0.0, names[0], 0, 1, 30000, true, 'I', ""},
        {3, 0.12, names[1], std::nullopt, 0, 1, false, 'B', "0,12 \"s\""},
    };
    ASSERT_TRUE(journal.add(100, ManifestRow(rows[0])));
    ASSERT_TRUE(journal.add(200, ManifestRow(rows[1])));
    ASSERT_TRUE(journal.sync());
    std::ofstream(path, std::ios::app) << "300,6,0.24,/out/f_0000";  // cut by a kill

    const JournalContents read = ReadJournal(path, 42);
    ASSERT_EQ(read.status, JournalContents::Status::Ok);
    EXPECT_EQ(read.job, "/jobs/a.txt");
    ASSERT_EQ(read.entries.size(), 2u);
    EXPECT_EQ(read.entries[1].frame, 3);
    EXPECT_EQ(read.entries[1].size, 200u);
    EXPECT_EQ(read.entries[1].fileName, names[1]);
    EXPECT_EQ(read.entries[1].manifestRow, ManifestRow(rows[1]));
    EXPECT_EQ(read.entries[0].manifestRow, "0,0,/out/f_000000.bmp,0,1/30000,1,I,\n");
    EXPECT_EQ(read.entries[1].manifestRow,
              "3,0.12,\"/out/with,comma \"\"q\"\"_000003.bmp\",,,0,B,\"0,12 \"\"s\"\"\"\n");

    EXPECT_EQ(ReadJournal(path, 43).status, JournalContents::Status::OtherJob);
    EXPECT_EQ(ReadJournal(path + "x", 42).status, JournalContents::Status::Missing);
    std::ofstream(dir_ / "junk") << "not a journal\n";
    EXPECT_EQ(ReadJournal((dir_ / "junk").string(), 42).status,
              JournalContents::Status::Unreadable);

    // A journal of the earlier version (three columns a row) is told apart, not read as rows.
    std::ofstream(dir_ / "older") << "kadrillo journal 1\njob /jobs/a.txt\nidentity "
                                     "000000000000002a\n100,0,0,/out/f_000000.bmp\n";
    const JournalContents older = ReadJournal((dir_ / "older").string(), 42);
    EXPECT_EQ(older.status, JournalContents::Status::OlderVersion);
    EXPECT_TRUE(older.entries.empty());

    // A resumed run writes the journal anew with the files it keeps; finish() removes it.
    RunJournal again(path, "/jobs/a.txt", 42);
    ASSERT_TRUE(again.start({read.entries[0]}));
    EXPECT_EQ(ReadJournal(path, 42).entries.size(), 1u);
    again.finish();
    EXPECT_FALSE(fs::exists(path));
}

// The suffix a run's names add to its stem is the longest of them: the images (with the digits of
// the largest frame) with their temporaries, and the journal with its temporary.
TEST(LongestRunSuffix, CoversEveryNameARunWritesBesideItsImages) {
    const std::string stem = "/out/clip";
    const std::string journal = JournalPath(stem, "/jobs/a.txt");
    EXPECT_GE(LongestRunSuffix(3, 3), journal.size() - stem.size());
    for (const auto& [format, frame] : {std::pair<std::string, std::int32_t>{"bmp", 3},
                                        {"tiff", 999999},
                                        {"png", 1000000},
                                        {std::string(40, 'x'), 2147483647}}) {
        const std::string temporary =
            SequenceFileName(stem, frame, format) + std::string(kTemporarySuffixLength, 't');
        EXPECT_GE(LongestRunSuffix(format.size(), frame), temporary.size() - stem.size())
            << format << " " << frame;
    }
    // The images' digits count where they are the longest name: seven digits are one more.
    EXPECT_EQ(LongestRunSuffix(40, 1000000), LongestRunSuffix(40, 999999) + 1);
    EXPECT_EQ(LongestRunSuffix(40, -5), LongestRunSuffix(40, 0));
}

// Which of an earlier run's files a resumed run keeps: the entries from the first on while each is
// the job's, after the one before, and on disk as recorded. Job: frames 3, 10, 17, ...
TEST(KeptEntries, StopsAtTheFirstFileThatCannotBeTrusted) {
    const auto entry = [](std::int64_t frame, std::uint64_t size) {
        return JournalEntry{frame, size, "f_" + std::to_string(frame), ""};
    };
    const auto isTarget = [](std::int64_t f) { return f >= 3 && (f - 3) % 7 == 0; };
    const auto nameOf = [](std::int64_t f) { return "f_" + std::to_string(f); };
    struct Case {
        std::string name;
        std::vector<JournalEntry> entries;
        std::map<std::string, std::int64_t> disk;  // file -> size
        std::size_t kept;
    };
    const Case cases[] = {
        {"all_there",
         {entry(3, 5), entry(10, 6), entry(17, 7)},
         {{"f_3", 5}, {"f_10", 6}, {"f_17", 7}},
         3},
        {"none", {}, {}, 0},
        {"missing_file", {entry(3, 5), entry(10, 6), entry(17, 7)}, {{"f_3", 5}, {"f_17", 7}}, 1},
        {"changed_size", {entry(3, 5), entry(10, 6)}, {{"f_3", 5}, {"f_10", 9}}, 1},
        {"gap_of_an_undecodable_frame", {entry(3, 5), entry(17, 7)}, {{"f_3", 5}, {"f_17", 7}}, 2},
        {"not_the_jobs_frame", {entry(3, 5), entry(11, 6)}, {{"f_3", 5}, {"f_11", 6}}, 1},
        {"out_of_order", {entry(10, 6), entry(3, 5)}, {{"f_3", 5}, {"f_10", 6}}, 1},
        {"other_name",
         {entry(3, 5), JournalEntry{10, 6, "g_10", ""}},
         {{"f_3", 5}, {"g_10", 6}},
         1},
    };
    for (const Case& c : cases) {
        const auto sizeOnDisk = [&](const std::string& file) -> std::int64_t {
            const auto it = c.disk.find(file);
            return it == c.disk.end() ? -1 : it->second;
        };
        EXPECT_EQ(KeptEntries(c.entries, isTarget, nameOf, sizeOnDisk), c.kept) << c.name;
    }
}

}  // namespace
}  // namespace kadrillo::outputs
