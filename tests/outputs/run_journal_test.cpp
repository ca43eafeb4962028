#include "outputs/run_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "outputs/content_hash.h"
#include "outputs/frame_manifest.h"
#include "outputs/image_sequence.h"
#include "outputs/pending_file.h"

namespace kadrillo::outputs {
namespace {

namespace fs = std::filesystem;

std::string textOf(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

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
    RunJournal journal(path, "/jobs/a.txt", 42, "/out/m.csv");
    EXPECT_FALSE(fs::exists(path)) << "nothing on disk before the first file";
    const std::string names[] = {"/out/f_000000.bmp", "/out/with,comma \"q\"_000003.bmp"};
    const ManifestFrame rows[] = {
        {0, 0.0, names[0], 0, 1, 30000, true, 'I', ""},
        {3, 0.12, names[1], std::nullopt, 0, 1, false, 'B', "0,12 \"s\""},
    };
    ASSERT_TRUE(journal.add(100, 0x0123456789abcdefull, ManifestRow(rows[0])));
    ASSERT_TRUE(journal.add(200, 7, ManifestRow(rows[1])));
    ASSERT_TRUE(journal.sync());
    std::ofstream(path, std::ios::app) << "300,0000000000000001,5,6,0.24,/out/f_0000";  // cut

    const JournalContents read = ReadJournal(path, 42);
    ASSERT_EQ(read.status, JournalContents::Status::Ok);
    EXPECT_EQ(read.job, "/jobs/a.txt");
    EXPECT_EQ(read.manifest, "/out/m.csv");
    ASSERT_EQ(read.entries.size(), 2u);
    EXPECT_EQ(read.entries[0].hash, 0x0123456789abcdefull);
    EXPECT_GT(read.entries[0].written, 0);
    EXPECT_LE(read.entries[0].written, read.entries[1].written);
    EXPECT_EQ(read.entries[1].frame, 3);
    EXPECT_EQ(read.entries[1].size, 200u);
    EXPECT_EQ(read.entries[1].hash, 7u);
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
    std::ofstream(dir_ / "empty").flush();
    EXPECT_EQ(ReadJournal((dir_ / "empty").string(), 42).status, JournalContents::Status::Missing)
        << "the lock of a run that wrote nothing";

    // Journals of the earlier versions (three columns a row; no hashes) are told apart, not read.
    std::ofstream(dir_ / "v1") << "kadrillo journal 1\njob /jobs/a.txt\nidentity "
                                  "000000000000002a\n100,0,0,/out/f_000000.bmp\n";
    std::ofstream(dir_ / "v2") << "kadrillo journal 2\njob /jobs/a.txt\nidentity "
                                  "000000000000002a\n100,0,0,/out/f_000000.bmp,0,1/25,1,I,\n";
    for (const auto& [name, version] : {std::pair{"v1", 1}, std::pair{"v2", 2}}) {
        const JournalContents older = ReadJournal((dir_ / name).string(), 42);
        EXPECT_EQ(older.status, JournalContents::Status::OlderVersion) << name;
        EXPECT_EQ(older.version, version);
        EXPECT_TRUE(older.entries.empty());
    }

    // A resumed run writes the journal anew with the files it keeps; finish() removes it.
    RunJournal again(path, "/jobs/a.txt", 42);
    ASSERT_TRUE(again.start({read.entries[0]}));
    const JournalContents rewritten = ReadJournal(path, 42);
    ASSERT_EQ(rewritten.entries.size(), 1u);
    EXPECT_EQ(rewritten.entries[0].hash, read.entries[0].hash);
    EXPECT_EQ(rewritten.entries[0].written, read.entries[0].written);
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

// A run holds its job's lock from lock() through every rewrite of the journal until finish(): a
// second run of the job finds it held. Nothing that is not a regular file at the journal's name
// is opened as one; a link planted where a temporary might go is not followed.
TEST_F(Journal, OneRunHoldsTheJobAndNothingPlantedIsFollowed) {
    const std::string path = (dir_ / "f.kadrillo-journal-0000000000000001").string();
    RunJournal first(path, "/jobs/a.txt", 42);
    RunJournal second(path, "/jobs/a.txt", 42);
    ASSERT_EQ(first.lock().status, JournalLock::Status::Held);
    EXPECT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(first.read().status, JournalContents::Status::Missing) << "empty: no journal yet";
    EXPECT_EQ(second.lock().status, JournalLock::Status::Busy);
    ASSERT_TRUE(first.start({}));  // a new file, renamed over the one locked
    ASSERT_TRUE(first.add(5, 9, "0,0,/out/f_000000.bmp,0,1/25,1,I,\n"));
    EXPECT_EQ(second.lock().status, JournalLock::Status::Busy) << "the lock went with the rename";
    first.finish();
    EXPECT_EQ(second.lock().status, JournalLock::Status::Held);

    // The old fixed temporary name, planted as a link to a file of the user's.
    const fs::path victim = dir_ / "victim";
    std::ofstream(victim) << "keep";
    fs::create_symlink(victim, path + ".tmp");
    ASSERT_TRUE(second.start({}));
    EXPECT_EQ(textOf(victim), "keep");
    {
        RunJournal none((dir_ / "g").string(), "/jobs/g.txt", 1);
        ASSERT_EQ(none.lock().status, JournalLock::Status::Held);
    }
    EXPECT_FALSE(fs::exists(dir_ / "g")) << "a run that wrote nothing leaves no journal";

    struct Planted {
        std::string name;
        std::function<void(const std::string&)> plant;
        std::string what;
    };
    const Planted planted[] = {
        {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "a named pipe"},
        {"link", [&](const std::string& p) { fs::create_symlink(victim, p); }, "a symbolic link"},
        {"dangling_link", [&](const std::string& p) { fs::create_symlink(dir_ / "nowhere", p); },
         "a symbolic link"},
        {"folder", [](const std::string& p) { fs::create_directory(p); }, "a folder"},
    };
    for (const Planted& c : planted) {
        const std::string at = (dir_ / ("p_" + c.name)).string();
        c.plant(at);
        RunJournal journal(at, "/jobs/a.txt", 42);
        const JournalLock got = journal.lock();  // a pipe would block an open without O_NONBLOCK
        EXPECT_EQ(got.status, JournalLock::Status::NotRegular) << c.name;
        EXPECT_EQ(got.what, c.what) << c.name;
        EXPECT_EQ(ReadJournal(at, 42).status, JournalContents::Status::Unreadable) << c.name;
    }
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
    EXPECT_EQ(textOf(victim), "keep");
}

// A file's hash is the same however its bytes are given, and differs for any change.
TEST(ContentHash, PiecesGiveTheWholeAndAChangeShows) {
    std::vector<std::byte> bytes(1000);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::byte>(i * 7 + 3);
    }
    ContentHash whole;
    whole.add(bytes);
    for (const std::size_t piece : {1u, 3u, 7u, 8u, 13u, 999u}) {
        ContentHash pieces;
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            pieces.add(std::span(bytes).subspan(at, std::min(piece, bytes.size() - at)));
        }
        EXPECT_EQ(pieces.value(), whole.value()) << piece;
    }
    for (const std::size_t at : {0u, 7u, 996u, 999u}) {
        std::vector<std::byte> changed = bytes;
        changed[at] ^= std::byte{1};
        ContentHash other;
        other.add(changed);
        EXPECT_NE(other.value(), whole.value()) << at;
    }
    ContentHash shorter, zeros;
    shorter.add(std::span(bytes).first(999));
    const std::vector<std::byte> none(1000);
    zeros.add(none);
    EXPECT_NE(shorter.value(), whole.value());
    EXPECT_NE(zeros.value(), ContentHash{}.value()) << "the length counts";
    // An empty piece, with or without data behind it (an empty file's bytes), changes nothing.
    ContentHash withEmpty;
    withEmpty.add(std::span<const std::byte>());
    withEmpty.add(std::span(bytes).first(5));
    withEmpty.add(std::span<const std::byte>());
    withEmpty.add(std::span(bytes).subspan(5));
    EXPECT_EQ(withEmpty.value(), whole.value());
}

// Which of an earlier run's files a resumed run keeps: the entries from the first on while each is
// the job's next frame, named as the job names it, a regular file of one link with the recorded
// size, and, where its status changed after its line or the line is of the journal's last second,
// with the recorded hash. Job: frames 3, 10, 17, 24. Lines at 10 s, 20 s, 30 s, 30.5 s.
TEST(KeptEntries, StopsAtTheFirstFileThatCannotBeTrusted) {
    constexpr std::int64_t s = 1000000000;
    const auto entry = [](std::int64_t frame, std::int64_t at) {
        return JournalEntry{
            frame, static_cast<std::uint64_t>(frame), static_cast<std::uint64_t>(100 + frame),
            at,    "f_" + std::to_string(frame),      ""};
    };
    const std::vector<JournalEntry> run = {entry(3, 10 * s), entry(10, 20 * s), entry(17, 30 * s),
                                           entry(24, 30 * s + s / 2)};
    const auto nextTarget = [](std::int64_t previous) -> std::optional<std::int64_t> {
        const std::int64_t next = previous < 0 ? 3 : previous + 7;
        return next <= 24 ? std::optional(next) : std::nullopt;
    };
    const auto nameOf = [](std::int64_t f) { return "f_" + std::to_string(f); };
    // A file as the run left it: regular, one link, the frame's size, changed before its line.
    struct File {
        FileFacts facts;
        std::uint64_t hash;
    };
    const auto asWritten = [&](const JournalEntry& e) {
        return File{{true, 1, static_cast<std::int64_t>(e.size), e.written - s / 100}, e.hash};
    };
    struct Case {
        std::string name;
        std::vector<JournalEntry> entries;
        std::function<void(std::map<std::string, File>&)> change;  // of the files as written
        std::size_t kept;
        std::vector<std::string> hashed;  // the files whose bytes are read
    };
    const auto without = [](std::vector<JournalEntry> v, std::size_t i) {
        v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
        return v;
    };
    const auto swapped = [](std::vector<JournalEntry> v, std::size_t i) {
        std::swap(v[i], v[i + 1]);
        return v;
    };
    const Case cases[] = {
        {"all_there", run, {}, 4, {"f_17", "f_24"}},
        {"none", {}, {}, 0, {}},
        {"missing_file", run, [](auto& d) { d.erase("f_10"); }, 1, {}},
        {"changed_size", run, [](auto& d) { d["f_10"].facts.size = 9; }, 1, {}},
        {"a_line_removed", without(run, 1), {}, 1, {}},
        {"the_first_line_removed", without(run, 0), {}, 0, {}},
        {"two_lines_swapped", swapped(run, 1), {}, 1, {}},
        {"not_the_jobs_frame", {entry(3, 10 * s), entry(11, 20 * s)}, {}, 1, {}},
        {"past_the_last_target",
         {entry(3, s), entry(10, s), entry(17, s), entry(24, s), entry(31, s)},
         {},
         4,
         {"f_3", "f_10", "f_17", "f_24"}},
        {"other_name",
         {entry(3, 10 * s), JournalEntry{10, 10, 110, 20 * s, "g_10", ""}},
         {},
         1,
         {}},
        {"symbolic_link_of_the_same_size",
         run,
         [](auto& d) { d["f_10"].facts.regular = false; },
         1,
         {}},
        {"hard_link_of_the_same_size", run, [](auto& d) { d["f_10"].facts.links = 2; }, 1, {}},
        {"same_size_garbage_put_there_later",
         run,
         [&](auto& d) {
             d["f_10"].facts.changed = 40 * s;
             d["f_10"].hash = 1;
         },
         1,
         {"f_10"}},
        {"touched_later_but_the_same_bytes",
         run,
         [&](auto& d) { d["f_10"].facts.changed = 40 * s; },
         4,
         {"f_10", "f_17", "f_24"}},
        {"same_size_garbage_within_the_last_second",
         run,
         [&](auto& d) { d["f_17"].hash = 1; },
         2,
         {"f_17"}},
        // A file whose status did not change since its line is not read: its bytes are the run's.
        {"older_files_are_not_read", run, [&](auto& d) { d["f_3"].hash = 1; }, 4, {"f_17", "f_24"}},
    };
    for (const Case& c : cases) {
        std::map<std::string, File> disk;
        for (const JournalEntry& e : run) {
            disk[e.fileName] = asWritten(e);
        }
        disk["f_31"] = asWritten(entry(31, s));
        if (c.change) {
            c.change(disk);
        }
        std::vector<std::string> hashed;
        const auto factsOf = [&](const std::string& file) {
            const auto it = disk.find(file);
            return it == disk.end() ? FileFacts{} : it->second.facts;
        };
        const auto hashOf = [&](const std::string& file) -> std::optional<std::uint64_t> {
            hashed.push_back(file);
            const auto it = disk.find(file);
            return it == disk.end() ? std::nullopt : std::optional(it->second.hash);
        };
        EXPECT_EQ(KeptEntries(c.entries, nextTarget, nameOf, factsOf, hashOf), c.kept) << c.name;
        EXPECT_EQ(hashed, c.hashed) << c.name;
    }
}

// The real file system's answers: a link is not followed, a pipe is not waited on.
TEST_F(Journal, FileFactsAndHashesOfRealFiles) {
    const fs::path file = dir_ / "f";
    std::ofstream(file) << "some bytes";
    ContentHash expected;
    const std::string bytes = "some bytes";
    expected.add(std::as_bytes(std::span(bytes)));
    EXPECT_EQ(HashOfFile(file.string()), expected.value());
    const FileFacts facts = FileFactsOf(file.string());
    EXPECT_TRUE(facts.regular);
    EXPECT_EQ(facts.links, 1u);
    EXPECT_EQ(facts.size, 10);
    EXPECT_GT(facts.changed, 0);
    fs::create_symlink(file, dir_ / "link");
    EXPECT_FALSE(FileFactsOf((dir_ / "link").string()).regular);
    EXPECT_EQ(HashOfFile((dir_ / "link").string()), std::nullopt);
    fs::create_hard_link(file, dir_ / "hard");
    EXPECT_EQ(FileFactsOf((dir_ / "hard").string()).links, 2u);
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(HashOfFile((dir_ / "fifo").string()), std::nullopt);
    EXPECT_FALSE(FileFactsOf((dir_ / "fifo").string()).regular);
}

}  // namespace
}  // namespace kadrillo::outputs
