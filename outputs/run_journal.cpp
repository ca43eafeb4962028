#include "outputs/run_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "outputs/pending_file.h"

namespace kadrillo::outputs {

namespace {

// Version 2: each line's row has the manifest's eight columns. A journal of version 1 (rows of
// frame, seconds and file only) is told apart (JournalContents::Status::OlderVersion).
constexpr const char* kMagic = "kadrillo journal 2";
constexpr const char* kOlderMagic = "kadrillo journal 1";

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

// "size,<manifest row>" back into an entry; false for a cut or malformed line. The row has the
// manifest's columns (kManifestHeader): frame, seconds, file, pts, time_base, key, type, asked.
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
    if (fields.size() != 9 || !parseNumber(std::string_view(fields[0]), entry.size) ||
        !parseNumber(std::string_view(fields[1]), entry.frame) ||
        !parseNumber(std::string_view(fields[2]), seconds) || fields[3].empty() ||
        (fields[6] != "0" && fields[6] != "1")) {
        return false;
    }
    entry.fileName = fields[3];
    entry.manifestRow = line.substr(line.find(',') + 1) + '\n';
    return true;
}

std::string entryLine(std::uint64_t size, const std::string& manifestRow) {
    return std::to_string(size) + "," + manifestRow;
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
    // ".kadrillo-journal-" and the path's hash (JournalPath), then the temporary's ".tmp" (start).
    return std::string_view(".kadrillo-journal-").size() + 16 + std::string_view(".tmp").size();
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

JournalContents ReadJournal(const std::string& path, std::uint64_t identity) {
    JournalContents contents;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        contents.status = errno == ENOENT ? JournalContents::Status::Missing
                                          : JournalContents::Status::Unreadable;
        return contents;
    }
    std::ifstream in(path, std::ios::binary);
    if (!S_ISREG(st.st_mode) || !in) {
        contents.status = JournalContents::Status::Unreadable;
        return contents;
    }
    std::string magic, job, id;
    if (!std::getline(in, magic) || (magic != kMagic && magic != kOlderMagic) ||
        !std::getline(in, job) || !job.starts_with("job ") || !std::getline(in, id) ||
        !id.starts_with("identity ")) {
        contents.status = JournalContents::Status::Unreadable;
        return contents;
    }
    contents.job = job.substr(4);
    if (magic == kOlderMagic) {
        contents.status = JournalContents::Status::OlderVersion;
        return contents;
    }
    if (id.substr(9) != hex(identity)) {
        contents.status = JournalContents::Status::OtherJob;
        return contents;
    }
    contents.status = JournalContents::Status::Ok;
    std::string line;
    while (std::getline(in, line)) {
        JournalEntry entry;
        if (in.eof() || !parseEntry(line, entry)) {
            break;  // a line cut by a kill (no line end) or a damaged one: the rest is not trusted
        }
        contents.entries.push_back(std::move(entry));
    }
    return contents;
}

std::size_t KeptEntries(const std::vector<JournalEntry>& entries,
                        const std::function<bool(std::int64_t frame)>& isTarget,
                        const std::function<std::string(std::int64_t frame)>& nameOf,
                        const std::function<std::int64_t(const std::string& file)>& sizeOnDisk) {
    std::size_t kept = 0;
    std::int64_t previous = -1;
    for (const JournalEntry& e : entries) {
        if (e.frame <= previous || !isTarget(e.frame) || e.fileName != nameOf(e.frame) ||
            sizeOnDisk(e.fileName) != static_cast<std::int64_t>(e.size)) {
            break;
        }
        previous = e.frame;
        ++kept;
    }
    return kept;
}

RunJournal::RunJournal(std::string path, std::string jobPath, std::uint64_t identity)
    : path_(std::move(path)), jobPath_(std::move(jobPath)), identity_(identity) {}

RunJournal::~RunJournal() {
    if (fd_ >= 0) {
        ::close(fd_);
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
    return fd_ >= 0;
}

bool RunJournal::start(const std::vector<JournalEntry>& carried) {
    std::lock_guard<std::mutex> lock(mutex_);
    return startLocked(carried);
}

bool RunJournal::startLocked(const std::vector<JournalEntry>& carried) {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    // Written whole under a temporary name, then renamed over the old journal: a kill during the
    // rewrite leaves the old journal as it was.
    const std::string temporary = path_ + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return fail("create", errno);
    }
    std::string text =
        std::string(kMagic) + "\njob " + jobPath_ + "\nidentity " + hex(identity_) + "\n";
    for (const JournalEntry& e : carried) {
        text += entryLine(e.size, e.manifestRow);
    }
    if (!writeAll(fd, text) || ::fdatasync(fd) != 0 ||
        std::rename(temporary.c_str(), path_.c_str()) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        return fail("write", err);
    }
    fd_ = fd;
    unsynced_ = false;
    lastSync_ = std::chrono::steady_clock::now();
    return true;
}

bool RunJournal::add(std::uint64_t size, const std::string& manifestRow) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0 && (!error_.empty() || !startLocked({}))) {
        return false;
    }
    if (!writeAll(fd_, entryLine(size, manifestRow))) {
        return fail("write", errno);
    }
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
    if (fd_ < 0) {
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
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    ::unlink(path_.c_str());
}

}  // namespace kadrillo::outputs
