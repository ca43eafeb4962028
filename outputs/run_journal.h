#pragma once
// The journal of a headless batch run: a line for each image file the run has completed (written,
// and read back equal when verification is on), so that a run stopped by a signal, a kill, a
// power cut or a full disk can go on where it stopped (`--resume`) and end with exactly the files
// and the manifest of one uninterrupted run.
//
// The file, beside the run's images: "<stem>.kadrillo-journal-<16 hex digits>", the digits a hash
// of the job file's absolute path, so that the parts of a split job, which share a stem, keep a
// journal each. Its text:
//
//   kadrillo journal 2
//   job /jobs/clip.part-001-of-004.txt
//   identity 0123456789abcdef
//   76854,0,0,/out/f_000000.bmp,0,1/25,1,I,
//   76854,1,0.04,/out/f_000001.bmp,1,1/25,0,P,
//
// `identity` is a hash of the job file's bytes and of the video's size and modification time: a
// journal is taken only for the job and the video that wrote it. Each later line is a file's size
// in bytes, then the file's manifest row (frame_manifest.h) as it was written, so that a resumed
// run gives the manifest row for row. Lines come in frame order (the encoders report files in
// the order of their frames). A line is appended whole with one write, so a kill leaves at most
// a cut last line, which reading ignores; lines reach the disk at least once a second (sync).
//
// Threads: add() is called by the encoders' written handler, one call at a time; syncIfDue(),
// sync() and finish() by the run's own thread. A mutex guards the file.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kadrillo::outputs {

// The journal's path for a run whose images are named "<stem>_NNNNNN.FORMAT", of the job file at
// `jobPath` (made absolute).
std::string JournalPath(const std::string& stem, const std::string& jobPath);

// The most characters the journal's name, or the name of a temporary file of it, adds to the
// stem (JournalPath, and RunJournal::start's temporary).
std::size_t JournalSuffixLength();

// The most characters any name a batch run writes beside its images adds to the last part of its
// stem: an image "_NNNNNN.<format>" with the digits of the largest frame it may write (at least
// six; `largestFrame` below 0 counts as frame 0), the image's temporary, the journal and the
// journal's temporaries. A stem whose last part and this suffix fit the file system's longest
// name fits every name of the run.
std::size_t LongestRunSuffix(std::size_t formatLength, std::int64_t largestFrame);

// The identity of a job: its bytes, and the video's size and modification time (nanoseconds).
std::uint64_t JobIdentity(const std::string& jobBytes, std::uint64_t videoSize,
                          std::int64_t videoModified);

// One completed file.
struct JournalEntry {
    std::int64_t frame = 0;
    std::uint64_t size = 0;
    std::string fileName;
    std::string manifestRow;  // with its line end
};

// What reading a journal found.
struct JournalContents {
    enum class Status {
        Missing,   // there is no journal: the job starts from its first frame
        Ok,        // a journal of this job and this video
        OtherJob,  // a journal written by another job, or for another version of the video
        // A journal of the earlier version, whose rows lack the manifest's later columns (the
        // frame's timestamp, time base, key flag, picture type): its rows cannot give the
        // manifest of one run, and a resumed run refuses it as it refuses another job's.
        OlderVersion,
        Unreadable,  // not a journal, or it cannot be read
    };
    Status status = Status::Missing;
    std::string job;  // the job named in it, as written there
    std::vector<JournalEntry> entries;
};

// Reads the journal at `path`, expecting `identity`. A cut or malformed line ends the entries.
JournalContents ReadJournal(const std::string& path, std::uint64_t identity);

// How many of an earlier run's files a resumed run keeps: the entries from the first on, as long
// as each is a frame the job writes (`isTarget`), after the one before it, named as that frame's
// file is named (`nameOf`), and on disk with the size recorded (`sizeOnDisk`: -1 when missing).
// A file that is missing or changed, and every entry after it, is written again.
std::size_t KeptEntries(const std::vector<JournalEntry>& entries,
                        const std::function<bool(std::int64_t frame)>& isTarget,
                        const std::function<std::string(std::int64_t frame)>& nameOf,
                        const std::function<std::int64_t(const std::string& file)>& sizeOnDisk);

class RunJournal {
  public:
    // A journal at `path` for `jobPath` (one line: the caller escapes control characters) and
    // `identity`. Nothing is on disk until start().
    RunJournal(std::string path, std::string jobPath, std::uint64_t identity);
    ~RunJournal();
    RunJournal(const RunJournal&) = delete;
    RunJournal& operator=(const RunJournal&) = delete;

    // Writes the journal anew, replacing any journal of that name at once (a temporary file
    // renamed over it): its header, then `carried` (the files of an earlier run that a resumed run
    // keeps). False with error() set when it cannot.
    bool start(const std::vector<JournalEntry>& carried = {});
    bool isStarted() const;

    // Appends a completed file's line (the journal is started first if it is not yet, so that a
    // run that writes nothing leaves none). False with error() set when it cannot.
    bool add(std::uint64_t size, const std::string& manifestRow);

    // Puts what was appended on the disk if a second has passed since it last did.
    void syncIfDue();
    // Puts what was appended on the disk now.
    bool sync();
    // The run ended well: the journal is removed.
    void finish();

    const std::string& path() const { return path_; }
    std::string error() const;

  private:
    bool startLocked(const std::vector<JournalEntry>& carried);
    bool syncLocked();
    bool fail(const std::string& what, int err);

    const std::string path_;
    const std::string jobPath_;
    const std::uint64_t identity_;
    mutable std::mutex mutex_;
    int fd_ = -1;                                       // guarded by mutex_
    bool unsynced_ = false;                             // guarded by mutex_
    std::chrono::steady_clock::time_point lastSync_{};  // guarded by mutex_
    std::string error_;                                 // guarded by mutex_
};

}  // namespace kadrillo::outputs
