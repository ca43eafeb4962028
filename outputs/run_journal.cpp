#include "outputs/run_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "outputs/content_hash.h"
#include "outputs/pending_file.h"

namespace kadrillo::outputs {

namespace {

// Version 3: each line holds its file's size, hash and time, then the manifest's eight columns;
// the header names the manifest. Journals of versions 1 (rows of frame, seconds and file only)
// and 2 (no hash, no time) are told apart (JournalContents::Status::OlderVersion).
constexpr const char* kMagic = "kadrillo journal 3";
constexpr const char* kMagicPrefix = "kadrillo journal ";
constexpr std::int64_t kSecond = 1000000000;

// FNV-1a, 64 bits: enough to tell one job or path from another, not a defence against forgery.
struct Fnv {
    std::uint64_t h = 14695981039346656037ull;
    void add(const void* data, std::size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i) {
            h = (h ^ p[i]) * 1099511628211ull;
        }
    }
    template <typename T>
    void addValue(T v) {
        add(&v, sizeof v);
    }
};

std::string hex(std::uint64_t v) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

template <typename T>
bool parseNumber(std::string_view text, T& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// Reads one CSV field of `line` from `at` (quoted as ManifestRow quotes: doubled quotes inside,
// one at each end) up to the comma after it or the line's end; `at` is left past that comma, or
// at npos after the last field. False for a field cut or quoted wrongly.
bool readField(const std::string& line, std::size_t& at, std::string& field) {
    field.clear();
    if (at < line.size() && line[at] == '"') {
        std::size_t i = at + 1;
        for (;; ++i) {
            if (i >= line.size()) {
                return false;
            }
            if (line[i] == '"') {
                if (i + 1 < line.size() && line[i + 1] == '"') {
                    field += '"';
                    ++i;
                    continue;
                }
                break;
            }
            field += line[i];
        }
        at = i + 1;
        if (at == line.size()) {
            at = std::string::npos;
            return true;
        }
        if (line[at] != ',') {
            return false;
        }
        ++at;
        return true;
    }
    const std::size_t comma = line.find(',', at);
    field = line.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    at = comma == std::string::npos ? std::string::npos : comma + 1;
    return true;
}

// "size,hash,time,<manifest row>" back into an entry; false for a cut or malformed line. The
// row has the manifest's columns (kManifestHeader): frame, seconds, file, pts, time_base, key,
// type, asked.
bool parseEntry(const std::string& line, JournalEntry& entry) {
    std::vector<std::string> fields;
    std::size_t at = 0;
    while (at != std::string::npos) {
        std::string field;
        if (!readField(line, at, field)) {
            return false;
        }
        fields.push_back(std::move(field));
    }
    double seconds = 0;
    if (fields.size() != 11 || !parseNumber(std::string_view(fields[0]), entry.size) ||
        fields[1].size() != 16 ||
        std::from_chars(fields[1].data(), fields[1].data() + 16, entry.hash, 16).ptr !=
            fields[1].data() + 16 ||
        !parseNumber(std::string_view(fields[2]), entry.written) ||
        !parseNumber(std::string_view(fields[3]), entry.frame) ||
        !parseNumber(std::string_view(fields[4]), seconds) || fields[5].empty() ||
        (fields[8] != "0" && fields[8] != "1")) {
        return false;
    }
    entry.fileName = fields[5];
    std::size_t row = 0;
    for (int comma = 0; comma < 3; ++comma) {
        row = line.find(',', row) + 1;
    }
    entry.manifestRow = line.substr(row) + '\n';
    return true;
}

std::int64_t nanoseconds(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * kSecond + t.tv_nsec;
}

std::int64_t now() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return nanoseconds(t);
}

std::string entryLine(const JournalEntry& e) {
    return std::to_string(e.size) + "," + hex(e.hash) + "," + std::to_string(e.written) + "," +
           e.manifestRow;
}

// What a file of this type is, in words.
std::string kindOf(mode_t mode) {
    return S_ISFIFO(mode)                   ? "a named pipe"
           : S_ISLNK(mode)                  ? "a symbolic link"
           : S_ISDIR(mode)                  ? "a folder"
           : S_ISSOCK(mode)                 ? "a socket"
           : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                                            : "not a regular file";
}

// The run's lock on the open file `fd`: an open file description lock on byte 0, which only a
// close of this very descriptor gives back, and a process lock on byte 1, which tells another run
// asking (F_GETLK) which process holds the job (open file description locks do not say). False
// with errno set when it cannot be taken (EAGAIN or EACCES: another holds it).
bool takeLock(int fd) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    whole.l_start = 0;
    whole.l_len = 1;
    if (::fcntl(fd, F_OFD_SETLK, &whole) != 0) {
        if (errno != EINVAL) {
            return false;
        }
        if (::fcntl(fd, F_SETLK, &whole) != 0) {  // a system without them: a process lock
            return false;
        }
    }
    struct flock who = whole;
    who.l_start = 1;
    ::fcntl(fd, F_SETLK, &who);  // only to be asked about: no harm when it is not there
    return true;
}

// The process that holds a lock on `fd`'s file, where the system says; 0 otherwise.
pid_t lockHolder(int fd) {
    for (const off_t start : {off_t{1}, off_t{0}}) {
        struct flock q {};
        q.l_type = F_WRLCK;
        q.l_whence = SEEK_SET;
        q.l_start = start;
        q.l_len = start == 0 ? 0 : 1;
        if (::fcntl(fd, F_GETLK, &q) == 0 && q.l_type != F_UNLCK && q.l_pid > 0) {
            return q.l_pid;
        }
    }
    return 0;
}

// The whole of the file open at `fd`, read from its start.
bool readWhole(int fd, std::string& text) {
    text.clear();
    char buffer[65536];
    off_t at = 0;
    while (true) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            return true;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
}

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::string JournalPath(const std::string& stem, const std::string& jobPath) {
    std::error_code ec;
    std::string absolute = std::filesystem::absolute(jobPath, ec).lexically_normal().string();
    if (ec) {
        absolute = jobPath;
    }
    Fnv f;
    f.add(absolute.data(), absolute.size());
    return stem + ".kadrillo-journal-" + hex(f.h);
}

std::size_t JournalSuffixLength() {
    // ".kadrillo-journal-" and the path's hash (JournalPath), then what its temporary adds
    // (CreateTemporaryBeside).
    return std::string_view(".kadrillo-journal-").size() + 16 + kTemporarySuffixLength;
}

std::size_t LongestRunSuffix(std::size_t formatLength, std::int64_t largestFrame) {
    std::size_t digits = 1;
    for (std::int64_t rest = std::max<std::int64_t>(largestFrame, 0); rest >= 10; rest /= 10) {
        ++digits;
    }
    const std::size_t image = 1 + std::max<std::size_t>(digits, 6) + 1 + formatLength;
    return std::max(image + kTemporarySuffixLength, JournalSuffixLength());
}

std::uint64_t JobIdentity(const std::string& jobBytes, std::uint64_t videoSize,
                          std::int64_t videoModified) {
    Fnv f;
    f.add(jobBytes.data(), jobBytes.size());
    f.addValue(videoSize);
    f.addValue(videoModified);
    return f.h;
}

JournalContents ParseJournal(const std::string& text, std::uint64_t identity) {
    JournalContents contents;
    if (text.empty()) {
        return contents;  // Missing: the lock of a run that wrote nothing
    }
    std::size_t at = 0;
    // The next whole line (one with its line end); false at the end or at a cut line.
    const auto nextLine = [&](std::string& line) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            return false;
        }
        line = text.substr(at, end - at);
        at = end + 1;
        return true;
    };
    std::string magic, job, id;
    if (!nextLine(magic) || !magic.starts_with(kMagicPrefix) ||
        !parseNumber(std::string_view(magic).substr(std::strlen(kMagicPrefix)), contents.version) ||
        contents.version < 1 || !nextLine(job) || !job.starts_with("job ") || !nextLine(id) ||
        !id.starts_with("identity ")) {
        contents.status = JournalContents::Status::Unreadable;
        contents.version = 0;
        return contents;
    }
    contents.job = job.substr(4);
    if (contents.version < 3) {
        contents.status = JournalContents::Status::OlderVersion;
        return contents;
    }
    std::string manifest;
    if (contents.version > 3 || !nextLine(manifest) || !manifest.starts_with("manifest ")) {
        contents.status = JournalContents::Status::Unreadable;
        return contents;
    }
    contents.manifest = manifest.substr(9);
    if (id.substr(9) != hex(identity)) {
        contents.status = JournalContents::Status::OtherJob;
        return contents;
    }
    contents.status = JournalContents::Status::Ok;
    std::string line;
    while (nextLine(line)) {
        JournalEntry entry;
        if (!parseEntry(line, entry)) {
            break;  // a damaged line: the rest is not trusted (a line cut by a kill has no end)
        }
        contents.entries.push_back(std::move(entry));
    }
    return contents;
}

JournalContents ReadJournal(const std::string& path, std::uint64_t identity) {
    JournalContents contents;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        contents.status = errno == ENOENT ? JournalContents::Status::Missing
                                          : JournalContents::Status::Unreadable;
        return contents;
    }
    struct stat st {};
    std::string text;
    const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && readWhole(fd, text);
    ::close(fd);
    if (!ok) {
        contents.status = JournalContents::Status::Unreadable;
        return contents;
    }
    return ParseJournal(text, identity);
}

FileFacts FileFactsOf(const std::string& file) {
    FileFacts facts;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
        return facts;
    }
    facts.regular = S_ISREG(st.st_mode);
    facts.links = st.st_nlink;
    facts.size = st.st_size;
    facts.changed = nanoseconds(st.st_ctim);
    return facts;
}

std::optional<std::uint64_t> HashOfFile(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat st {};
    ContentHash hash;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    std::vector<std::byte> buffer(std::size_t{1} << 20);
    while (ok) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        hash.add(std::span(buffer.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return ok ? std::optional(hash.value()) : std::nullopt;
}

std::size_t KeptEntries(
    const std::vector<JournalEntry>& entries,
    const std::function<std::optional<std::int64_t>(std::int64_t previous)>& nextTarget,
    const std::function<std::string(std::int64_t frame)>& nameOf,
    const std::function<FileFacts(const std::string& file)>& factsOf,
    const std::function<std::optional<std::uint64_t>(const std::string& file)>& hashOf) {
    std::int64_t latest = 0;
    for (const JournalEntry& e : entries) {
        latest = std::max(latest, e.written);
    }
    std::size_t kept = 0;
    std::int64_t previous = -1;
    for (const JournalEntry& e : entries) {
        const std::optional<std::int64_t> target = nextTarget(previous);
        if (!target || *target != e.frame || e.fileName != nameOf(e.frame)) {
            break;
        }
        const FileFacts facts = factsOf(e.fileName);
        if (!facts.regular || facts.links != 1 || facts.size != static_cast<std::int64_t>(e.size)) {
            break;
        }
        // A file is renamed into place, then its line written: one whose status changed later
        // was touched since, and one of the last second may have been put at its name as the
        // run was killed, within one tick of a coarse clock. Their bytes tell.
        if ((e.written >= latest - kSecond || facts.changed > e.written) &&
            hashOf(e.fileName) != e.hash) {
            break;
        }
        previous = e.frame;
        ++kept;
    }
    return kept;
}

RunJournal::RunJournal(std::string path, std::string jobPath, std::uint64_t identity,
                       std::string manifestPath)
    : path_(std::move(path)),
      jobPath_(std::move(jobPath)),
      identity_(identity),
      manifestPath_(std::move(manifestPath)) {}

RunJournal::~RunJournal() {
    removeIfEmpty();
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void RunJournal::removeIfEmpty() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A journal of no file is no use to a resumed run: removed while it is still the one locked.
    struct stat mine {
    }, there{};
    if (fd_ >= 0 && entries_ == 0 && ::fstat(fd_, &mine) == 0 && (started_ || mine.st_size == 0) &&
        ::lstat(path_.c_str(), &there) == 0 && there.st_dev == mine.st_dev &&
        there.st_ino == mine.st_ino) {
        ::unlink(path_.c_str());
        ::close(fd_);
        fd_ = -1;
        started_ = false;
    }
}

bool RunJournal::fail(const std::string& what, int err) {
    if (error_.empty()) {
        error_ = "cannot " + what + " the journal '" + path_ + "': " + std::strerror(err);
    }
    return false;
}

std::string RunJournal::error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

bool RunJournal::isStarted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
}

JournalLock RunJournal::lock() {
    std::lock_guard<std::mutex> guard(mutex_);
    JournalLock result;
    // A name replaced or removed between the open and the lock (by a run that just ended, or a
    // rewrite) is opened again.
    for (int tries = 0; tries < 20; ++tries) {
        struct stat st {};
        if (::lstat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            result.status = JournalLock::Status::NotRegular;
            result.what = kindOf(st.st_mode);
            return result;
        }
        int fd = ::open(path_.c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST) {
            fd = ::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT) {
                continue;
            }
        }
        if (fd < 0) {
            if (errno == ELOOP) {
                result.status = JournalLock::Status::NotRegular;
                result.what = "a symbolic link";
            } else {
                const int err = errno;
                result.error = std::strerror(err);
                if (err == ENOENT || err == ENOTDIR || err == EACCES || err == EPERM ||
                    err == EROFS || err == ENOSPC || err == EDQUOT) {
                    result.status = JournalLock::Status::Unavailable;
                }
            }
            return result;
        }
        struct stat opened {};
        if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            ::close(fd);
            result.status = JournalLock::Status::NotRegular;
            result.what = kindOf(opened.st_mode);
            return result;
        }
        if (!takeLock(fd)) {
            const int err = errno;
            if (err == EAGAIN || err == EACCES) {
                result.status = JournalLock::Status::Busy;
                result.holder = lockHolder(fd);
            } else {
                result.error = std::strerror(err);
            }
            ::close(fd);
            return result;
        }
        struct stat now {};
        if (::lstat(path_.c_str(), &now) != 0 || now.st_dev != opened.st_dev ||
            now.st_ino != opened.st_ino) {
            ::close(fd);  // the name holds another file now (or none): that one is the job's
            continue;
        }
        fd_ = fd;
        result.status = JournalLock::Status::Held;
        return result;
    }
    result.error = "its name keeps changing";
    return result;
}

JournalContents RunJournal::read() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) {
        return ReadJournal(path_, identity_);  // the folder takes no new file: none is locked
    }
    std::string text;
    if (!readWhole(fd_, text)) {
        JournalContents contents;
        contents.status = JournalContents::Status::Unreadable;
        return contents;
    }
    return ParseJournal(text, identity_);
}

bool RunJournal::start(const std::vector<JournalEntry>& carried) {
    std::lock_guard<std::mutex> lock(mutex_);
    return startLocked(carried);
}

bool RunJournal::startLocked(const std::vector<JournalEntry>& carried) {
    // Written whole under a temporary name of its own, locked, then renamed over the old journal:
    // a kill during the rewrite leaves the old journal as it was, and the job's lock is held on
    // the old file until the new one, locked, has its name.
    std::string temporary;
    const int fd = CreateTemporaryBeside(path_, temporary);
    if (fd < 0) {
        return fail("create", errno);
    }
    std::string text = std::string(kMagic) + "\njob " + jobPath_ + "\nidentity " + hex(identity_) +
                       "\nmanifest " + manifestPath_ + "\n";
    for (const JournalEntry& e : carried) {
        text += entryLine(e);
    }
    if (!takeLock(fd) || !writeAll(fd, text) || ::fdatasync(fd) != 0 ||
        std::rename(temporary.c_str(), path_.c_str()) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        return fail("write", err);
    }
    if (fd_ >= 0) {
        ::close(fd_);  // the old file's lock: the new one holds the job now
    }
    fd_ = fd;
    started_ = true;
    entries_ = carried.size();
    unsynced_ = false;
    lastSync_ = std::chrono::steady_clock::now();
    return true;
}

bool RunJournal::add(std::uint64_t size, std::uint64_t hash, const std::string& manifestRow) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_ && (!error_.empty() || !startLocked({}))) {
        return false;
    }
    JournalEntry e;
    e.size = size;
    e.hash = hash;
    e.written = now();
    e.manifestRow = manifestRow;
    if (!writeAll(fd_, entryLine(e))) {
        return fail("write", errno);
    }
    ++entries_;
    unsynced_ = true;
    return true;
}

void RunJournal::syncIfDue() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (unsynced_ && std::chrono::steady_clock::now() - lastSync_ >= std::chrono::seconds(1)) {
        syncLocked();
    }
}

bool RunJournal::sync() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !unsynced_ || syncLocked();
}

bool RunJournal::syncLocked() {
    lastSync_ = std::chrono::steady_clock::now();
    if (!started_) {
        return true;
    }
    if (::fdatasync(fd_) != 0) {
        return fail("write", errno);
    }
    unsynced_ = false;
    return true;
}

void RunJournal::finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Removed before the lock is given back: a run that starts now finds no journal.
    ::unlink(path_.c_str());
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace kadrillo::outputs
