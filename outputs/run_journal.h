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
//   kadrillo journal 3
//   job /jobs/clip.part-001-of-004.txt
//   identity 0123456789abcdef
//   manifest /out/clip.csv
//   76854,5be0c3a1d2e4f607,1766041200123456789,0,0,/out/f_000000.bmp,0,1/25,1,I,
//   76854,09f1e2d3c4b5a697,1766041200163456789,1,0.04,/out/f_000001.bmp,1,1/25,0,P,
//
// `identity` is a hash of the job file's bytes and of the video's size and modification time: a
// journal is taken only for the job and the video that wrote it. `manifest` names the run's
// manifest (empty without one), so that a later run finds the temporary file a killed run left
// for it. Each later line is a file's size in bytes, the hash of its bytes (ContentHash, computed
// as the file was written), the time the line was written (nanoseconds of the system's clock),
// then the file's manifest row (frame_manifest.h) as it was written, so that a resumed run gives
// the manifest row for row. Lines come in frame order (the encoders report files in the order of
// their frames). A line is appended whole with one write, so a kill leaves at most a cut last
// line, which reading ignores; lines reach the disk at least once a second (sync).
//
// Nothing at the journal's name is trusted: the journal is written anew under a random name
// created exclusively (O_EXCL|O_NOFOLLOW) and renamed over it, is read without following a link
// and without waiting on a pipe (O_NONBLOCK), and anything there that is not a regular file is
// refused. A run holds a lock on its journal (lock()) from before it touches anything until it
// ends, through each rewrite, so that a second run of the same job finds it held and stops.
//
// Threads: add() is called by the encoders' written handler, one call at a time; everything else
// by the run's own thread. A mutex guards the file.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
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
    std::uint64_t hash = 0;    // ContentHash of its bytes
    std::int64_t written = 0;  // when its line was written: nanoseconds of CLOCK_REALTIME
    std::string fileName;
    std::string manifestRow;  // with its line end
};

// What reading a journal found.
struct JournalContents {
    enum class Status {
        Missing,   // there is no journal (or an empty one, of a run that wrote nothing): the job
                   // starts from its first frame
        Ok,        // a journal of this job and this video
        OtherJob,  // a journal written by another job, or for another version of the video
        // A journal of an earlier version (`version`): 1, whose rows lack the manifest's later
        // columns (the frame's timestamp, time base, key flag, picture type), or 2, whose lines
        // lack the files' hashes. Its rows cannot give the manifest of one run, or its files
        // cannot be told from others of the same size: a resumed run refuses it as it refuses
        // another job's.
        OlderVersion,
        Unreadable,  // not a journal, not a regular file, or it cannot be read
    };
    Status status = Status::Missing;
    int version = 0;       // of a journal that has a header
    std::string job;       // the job named in it, as written there
    std::string manifest;  // the manifest named in it (version 3 on); empty for none
    std::vector<JournalEntry> entries;
};

// Reads a journal's text, expecting `identity`. A cut or malformed line ends the entries; an empty
// text is no journal (Missing).
JournalContents ParseJournal(const std::string& text, std::uint64_t identity);

// Reads the journal at `path` (without following a link or waiting on a pipe), expecting
// `identity`. Anything there that is not a regular file is Unreadable.
JournalContents ReadJournal(const std::string& path, std::uint64_t identity);

// What the file system says of a file at its name (lstat: a link is not followed).
struct FileFacts {
    bool regular = false;  // a regular file; false for a link, a pipe, a folder, or nothing
    std::uint64_t links = 0;
    std::int64_t size = -1;
    std::int64_t changed = 0;  // its status change time, nanoseconds: later than any change to
                               // its bytes, and than a link or rename that put it at its name
};
FileFacts FileFactsOf(const std::string& file);
// The ContentHash of the file's bytes, read without following a link or waiting on a pipe;
// nothing when it cannot be read.
std::optional<std::uint64_t> HashOfFile(const std::string& file);

// How many of an earlier run's files a resumed run keeps: the entries from the first on, as long
// as each is the job's next frame to write (`nextTarget` of the frame before it, or of -1 for the
// first: the job's first frame; nothing when the job writes none after it), named as that frame's
// file is named (`nameOf`), and at its name a regular file of one link with the size recorded
// (`factsOf`). A file whose status changed after its line was written, or whose line is of the
// journal's last second (when a file and its line may have come apart), is kept only when its
// bytes still have the hash recorded (`hashOf`). A file that is missing or changed, and every
// entry after it, is written again. Pure: the file system is asked only through the functions.
std::size_t KeptEntries(
    const std::vector<JournalEntry>& entries,
    const std::function<std::optional<std::int64_t>(std::int64_t previous)>& nextTarget,
    const std::function<std::string(std::int64_t frame)>& nameOf,
    const std::function<FileFacts(const std::string& file)>& factsOf,
    const std::function<std::optional<std::uint64_t>(const std::string& file)>& hashOf);

// The outcome of RunJournal::lock().
struct JournalLock {
    enum class Status {
        Held,        // this run holds the job's lock
        Busy,        // another run of the job holds it (`holder`: its process, 0 when unknown)
        NotRegular,  // something that is not a regular file is at the journal's name (`what`)
        Failed,      // the journal cannot be opened or locked (`error`)
        // The journal's folder takes no new file (it is missing, read-only or full, `error`):
        // nor can another run write there. The run goes on without the lock and meets the same
        // failure at its first file, which names it.
        Unavailable,
    };
    Status status = Status::Failed;
    pid_t holder = 0;
    std::string what;   // NotRegular: what is there ("a named pipe", "a symbolic link", ...)
    std::string error;  // Failed: the system's reason
};

class RunJournal {
  public:
    // A journal at `path` for `jobPath` and the manifest `manifestPath` (one line each: the caller
    // escapes control characters) and `identity`. Nothing is on disk until lock() or start().
    RunJournal(std::string path, std::string jobPath, std::uint64_t identity,
               std::string manifestPath = {});
    // Gives the lock back. A journal that lists no file (of a run that wrote none) is removed.
    ~RunJournal();

    // Takes the job's lock: an advisory lock on the file at the journal's name, created empty
    // when there is none, held until the object goes or the process ends. Call it before
    // anything else; a run that does not get it must touch nothing.
    JournalLock lock();
    // What is at the journal's name, read through the locked file (after lock(); by its name
    // when the lock was Unavailable).
    JournalContents read() const;
    RunJournal(const RunJournal&) = delete;
    RunJournal& operator=(const RunJournal&) = delete;

    // Writes the journal anew, replacing any journal of that name at once (a temporary file
    // renamed over it): its header, then `carried` (the files of an earlier run that a resumed run
    // keeps). False with error() set when it cannot.
    bool start(const std::vector<JournalEntry>& carried = {});
    bool isStarted() const;

    // Appends a completed file's line: its size, the hash of its bytes and its manifest row (the
    // journal is started first if it is not yet, so that a run that writes nothing leaves none).
    // False with error() set when it cannot.
    bool add(std::uint64_t size, std::uint64_t hash, const std::string& manifestRow);

    // Puts what was appended on the disk if a second has passed since it last did.
    void syncIfDue();
    // Puts what was appended on the disk now.
    bool sync();
    // The run ended well: the journal is removed.
    void finish();
    // The run ends without running destructors: a journal that lists no file is removed (the
    // lock goes with it), as the destructor would; one that lists files stays, locked.
    void removeIfEmpty();

    const std::string& path() const { return path_; }
    std::string error() const;

  private:
    bool startLocked(const std::vector<JournalEntry>& carried);
    bool syncLocked();
    bool fail(const std::string& what, int err);

    const std::string path_;
    const std::string jobPath_;
    const std::uint64_t identity_;
    const std::string manifestPath_;
    mutable std::mutex mutex_;
    int fd_ = -1;              // the locked file at path_; guarded by mutex_
    bool started_ = false;     // fd_ is this run's journal; guarded by mutex_
    std::size_t entries_ = 0;  // lines in this run's journal; guarded by mutex_
    bool unsynced_ = false;    // guarded by mutex_
    std::chrono::steady_clock::time_point lastSync_{};  // guarded by mutex_
    std::string error_;                                 // guarded by mutex_
};

}  // namespace kadrillo::outputs
