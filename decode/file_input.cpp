#include "decode/file_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace kadrillo::decode {

namespace {
constexpr int kBufferSize = 32768;  // as FFmpeg's own file reading uses

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}

std::uint32_t tag(const char (&name)[5]) {
    return be32(reinterpret_cast<const std::uint8_t*>(name));
}

// Reads exactly `size` bytes at `pos`; false when the file has fewer there.
bool readFully(int fd, std::int64_t pos, std::size_t size, std::uint8_t* out) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got =
            pread(fd, out + done, size - done, pos + static_cast<std::int64_t>(done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// One box of an MP4/MOV file: its type, where its contents start and where it ends (clipped to
// its parent).
struct Box {
    std::uint32_t type = 0;
    std::int64_t body = 0;
    std::int64_t end = 0;
};

bool readBox(int fd, std::int64_t at, std::int64_t limit, Box& box) {
    std::uint8_t h[16];
    if (at + 8 > limit || !readFully(fd, at, 8, h)) {
        return false;
    }
    std::uint64_t size = be32(h);
    box.type = be32(h + 4);
    box.body = at + 8;
    if (size == 1) {
        if (at + 16 > limit || !readFully(fd, at + 8, 8, h + 8)) {
            return false;
        }
        size = (std::uint64_t{be32(h + 8)} << 32) | be32(h + 12);
        box.body = at + 16;
    } else if (size == 0) {
        size = static_cast<std::uint64_t>(limit - at);  // to the end of its parent
    }
    if (size < static_cast<std::uint64_t>(box.body - at)) {
        return false;
    }
    box.end = size > static_cast<std::uint64_t>(limit - at) ? limit
                                                            : at + static_cast<std::int64_t>(size);
    return true;
}

// The children of [from, to) of the given type, in order.
std::vector<Box> children(int fd, std::int64_t from, std::int64_t to, std::uint32_t type) {
    std::vector<Box> found;
    Box b;
    for (std::int64_t at = from; found.size() < 4096 && readBox(fd, at, to, b); at = b.end) {
        if (b.type == type) {
            found.push_back(b);
        }
        if (b.end <= at) {
            break;
        }
    }
    return found;
}

std::optional<Box> child(int fd, const Box& parent, const char (&name)[5]) {
    std::vector<Box> found = children(fd, parent.body, parent.end, tag(name));
    if (found.empty()) {
        return std::nullopt;
    }
    return found.front();
}

// A box's contents, up to `most` bytes.
std::vector<std::uint8_t> contents(int fd, const Box& box, std::int64_t most) {
    const std::int64_t size = std::min(box.end - box.body, most);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::max<std::int64_t>(size, 0)));
    if (!bytes.empty() && !readFully(fd, box.body, bytes.size(), bytes.data())) {
        bytes.clear();
    }
    return bytes;
}

// The samples of a track that start inside the file, as the demuxer's walk over its chunks
// reaches them; see SampleWalk::samplesInside().
struct KeptSamples {
    std::uint32_t samples = 0;
    std::uint32_t chunks = 0;  // the chunks they lie in: the first `chunks` of the chunk table
    std::size_t entry = 0;     // the samples-per-chunk entry of the last of those chunks
    std::uint32_t ofLast = 0;  // how many of the last chunk's samples are kept
    std::uint32_t inLast = 0;  // how many samples the walk gives the last chunk
    bool cut = false;          // some samples do not start inside, or the last kept runs past it
};

// A track's sample table as the open reads it from the file.
struct SampleWalk {
    std::vector<std::int64_t> chunks;                               // offsets
    std::vector<std::pair<std::uint32_t, std::uint32_t>> perChunk;  // first chunk (from 1), samples
    std::uint32_t constantSize = 0;                                 // 0: sizes from the table
    std::vector<std::uint32_t> sizes;
    std::uint32_t count = 0;  // the sample count the table states

    // The samples that start inside a file of `fileSize` bytes, counted in the order the demuxer
    // builds its index (chunk by chunk, sample by sample), up to the first that does not.
    KeptSamples samplesInside(std::int64_t fileSize) const {
        KeptSamples k;
        std::uint64_t kept = 0;
        std::size_t entry = 0;
        for (std::size_t i = 0; i < chunks.size() && kept < count && !perChunk.empty(); ++i) {
            while (entry + 1 < perChunk.size() && i + 1 == perChunk[entry + 1].first) {
                ++entry;
            }
            std::int64_t at = chunks[i];
            const std::uint64_t n = std::min<std::uint64_t>(perChunk[entry].second, count - kept);
            if (n == 0) {
                continue;
            }
            if (at < 0 || at >= fileSize) {
                k.cut = true;
                break;
            }
            std::uint64_t taken = 0;
            if (constantSize > 0) {
                const std::uint64_t room = static_cast<std::uint64_t>(fileSize - at);
                const std::uint64_t starting = (room + constantSize - 1) / constantSize;
                k.cut = k.cut || starting < n || room < n * constantSize;
                taken = std::min(starting, n);
            } else {
                while (taken < n && kept + taken < sizes.size() && at < fileSize) {
                    at += sizes[kept + taken];
                    k.cut = k.cut || at > fileSize;
                    ++taken;
                }
                k.cut = k.cut || (taken < n && at >= fileSize);
            }
            if (taken > 0) {
                k.chunks = static_cast<std::uint32_t>(i + 1);
                k.entry = entry;
                k.ofLast = static_cast<std::uint32_t>(taken);
                k.inLast = static_cast<std::uint32_t>(n);
            }
            kept += taken;
            if (taken < n) {
                break;
            }
        }
        k.samples = static_cast<std::uint32_t>(kept);
        return k;
    }
};

}  // namespace

std::unique_ptr<FileInput> FileInput::open(const std::string& path, int& error,
                                           std::string& refusal) {
    std::unique_ptr<FileInput> in(new FileInput);
    in->fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (in->fd_ < 0) {
        error = AVERROR(errno);
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            refusal = "a socket, not a regular file";  // sockets cannot be opened at all
        }
        return nullptr;
    }
    struct stat st {};
    if (fstat(in->fd_, &st) != 0) {
        error = AVERROR(errno);
        return nullptr;
    }
    if (S_ISDIR(st.st_mode)) {
        error = AVERROR(EISDIR);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        error = AVERROR(EINVAL);
        refusal = S_ISFIFO(st.st_mode)   ? "a FIFO, not a regular file"
                  : S_ISSOCK(st.st_mode) ? "a socket, not a regular file"
                                         : "a device, not a regular file";
        return nullptr;
    }
    in->path_ = path;
    in->device_ = st.st_dev;
    in->inode_ = st.st_ino;
    in->size_ = static_cast<std::int64_t>(st.st_size);
    in->modified_ = st.st_mtim;
    in->guardSampleTables();
    in->findTailHole();
    // Reads of a regular file never wait for a writer; blocking reads again all the same.
    const int flags = fcntl(in->fd_, F_GETFL);
    if (flags >= 0) {
        fcntl(in->fd_, F_SETFL, flags & ~O_NONBLOCK);
    }
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kBufferSize));
    if (!buffer) {
        error = AVERROR(ENOMEM);
        return nullptr;
    }
    in->io_ = avio_alloc_context(buffer, kBufferSize, 0, in.get(), &FileInput::read, nullptr,
                                 &FileInput::seek);
    if (!in->io_) {
        av_free(buffer);
        error = AVERROR(ENOMEM);
        return nullptr;
    }
    return in;
}

FileInput::~FileInput() {
    if (io_) {
        av_freep(&io_->buffer);
        avio_context_free(&io_);
    }
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::int64_t FileInput::fileSize() const {
    struct stat st {};
    if (fstat(fd_, &st) != 0) {
        return -1;
    }
    const std::int64_t zeros = zeroTailFrom_.load();
    return zeros >= 0 ? std::min<std::int64_t>(zeros, st.st_size) : st.st_size;
}

std::string FileInput::change() const {
    struct stat now {};
    if (fstat(fd_, &now) != 0) {
        return "it cannot be asked for its size (" + std::string(std::strerror(errno)) + ")";
    }
    if (now.st_size != size_) {
        return "its size went from " + std::to_string(size_) + " to " +
               std::to_string(now.st_size) + " bytes";
    }
    if (now.st_mtim.tv_sec != modified_.tv_sec || now.st_mtim.tv_nsec != modified_.tv_nsec) {
        return "it was modified";
    }
    struct stat there {};
    if (::stat(path_.c_str(), &there) != 0) {
        return "it is gone from its path";
    }
    if (there.st_dev != device_ || there.st_ino != inode_) {
        return "another file is at its path";
    }
    return {};
}

void FileInput::guardSampleTables() {
    // Only a file that begins as MP4 and QuickTime files do is looked into.
    Box first;
    if (!readBox(fd_, 0, size_, first)) {
        return;
    }
    static const std::uint32_t starts[] = {tag("ftyp"), tag("moov"), tag("mdat"), tag("free"),
                                           tag("skip"), tag("wide"), tag("pnot"), tag("uuid")};
    if (std::find(std::begin(starts), std::end(starts), first.type) == std::end(starts)) {
        return;
    }
    const std::vector<Box> moov = children(fd_, 0, size_, tag("moov"));
    if (moov.empty()) {
        return;
    }
    // The demuxer reads the first movie box; its tracks are its streams, in order.
    for (const Box& trak : children(fd_, moov.front().body, moov.front().end, tag("trak"))) {
        cutTracks_.push_back(false);
        const std::optional<Box> mdia = child(fd_, trak, "mdia");
        const std::optional<Box> minf = mdia ? child(fd_, *mdia, "minf") : std::nullopt;
        const std::optional<Box> stbl = minf ? child(fd_, *minf, "stbl") : std::nullopt;
        if (!stbl) {
            continue;
        }
        // Uncompressed audio whose time table says one tick a sample is indexed by chunks, not
        // samples: its index is as large as its chunk table, which the file holds.
        const std::optional<Box> hdlr = child(fd_, *mdia, "hdlr");
        const std::optional<Box> stts = child(fd_, *stbl, "stts");
        if (hdlr && stts) {
            const std::vector<std::uint8_t> h = contents(fd_, *hdlr, 12);
            const std::vector<std::uint8_t> t = contents(fd_, *stts, 16);
            if (h.size() == 12 && be32(h.data() + 8) == tag("soun") && t.size() == 16 &&
                be32(t.data() + 4) == 1 && be32(t.data() + 12) == 1) {
                continue;
            }
        }
        SampleWalk walk;
        std::int64_t countAt = -1;
        if (const std::optional<Box> stsz = child(fd_, *stbl, "stsz")) {
            const std::vector<std::uint8_t> b = contents(fd_, *stsz, stsz->end - stsz->body);
            if (b.size() < 12) {
                continue;
            }
            walk.constantSize = be32(b.data() + 4);
            walk.count = be32(b.data() + 8);
            countAt = stsz->body + 8;
            if (walk.constantSize == 0) {
                for (std::size_t k = 12; k + 4 <= b.size() && walk.sizes.size() < walk.count;
                     k += 4) {
                    walk.sizes.push_back(be32(b.data() + k));
                }
            }
        } else if (const std::optional<Box> stz2 = child(fd_, *stbl, "stz2")) {
            const std::vector<std::uint8_t> b = contents(fd_, *stz2, stz2->end - stz2->body);
            if (b.size() < 12) {
                continue;
            }
            const unsigned bits = b[7];
            walk.count = be32(b.data() + 8);
            countAt = stz2->body + 8;
            if (bits != 4 && bits != 8 && bits != 16) {
                continue;  // the demuxer refuses it
            }
            for (std::size_t k = 0; walk.sizes.size() < walk.count; ++k) {
                const std::size_t bit = k * bits;
                if (12 + (bit + bits + 7) / 8 > b.size()) {
                    break;
                }
                const std::uint8_t* p = b.data() + 12 + bit / 8;
                walk.sizes.push_back(bits == 16  ? (std::uint32_t{p[0]} << 8) | p[1]
                                     : bits == 8 ? p[0]
                                                 : (bit % 8 == 0 ? p[0] >> 4 : p[0] & 15));
            }
        } else {
            continue;
        }
        const bool wide = !child(fd_, *stbl, "stco").has_value();
        const std::optional<Box> stco = child(fd_, *stbl, wide ? "co64" : "stco");
        const std::optional<Box> stsc = child(fd_, *stbl, "stsc");
        if (!stco || !stsc) {
            continue;
        }
        const std::vector<std::uint8_t> c = contents(fd_, *stco, stco->end - stco->body);
        const std::size_t width = wide ? 8 : 4;
        for (std::size_t k = 8;
             c.size() >= 8 && k + width <= c.size() && walk.chunks.size() < be32(c.data() + 4);
             k += width) {
            walk.chunks.push_back(
                wide ? static_cast<std::int64_t>((std::uint64_t{be32(c.data() + k)} << 32) |
                                                 be32(c.data() + k + 4))
                     : static_cast<std::int64_t>(be32(c.data() + k)));
        }
        const std::vector<std::uint8_t> e = contents(fd_, *stsc, stsc->end - stsc->body);
        for (std::size_t k = 8;
             e.size() >= 8 && k + 12 <= e.size() && walk.perChunk.size() < be32(e.data() + 4);
             k += 12) {
            walk.perChunk.emplace_back(be32(e.data() + k), be32(e.data() + k + 4));
        }
        const KeptSamples kept = walk.samplesInside(size_);
        cutTracks_.back() = kept.cut;
        if (kept.samples >= walk.count) {
            continue;
        }
        const auto patch = [this](std::int64_t at, std::uint32_t value) {
            patches_.push_back(
                {at,
                 {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                  static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)}});
        };
        // The demuxer's walk over the chunks must end on the last sample of the count it reads:
        // a walk that meets one more stops at once, and its index is left without the edit
        // list and composition offsets applied (every presentation time of a video with
        // B-frames would be off by the edit's start). So the chunk table ends at the last chunk
        // kept, the samples-per-chunk table at its entry (the demuxer refuses an entry for a
        // chunk the chunk table lacks), and that chunk holds only the samples kept of it.
        std::uint32_t samples = kept.samples;
        if (kept.chunks > 0 && c.size() >= 8 && kept.chunks < be32(c.data() + 4)) {
            patch(stco->body + 4, kept.chunks);
        }
        if (kept.chunks > 0 && kept.entry + 1 < walk.perChunk.size()) {
            patch(stsc->body + 4, static_cast<std::uint32_t>(kept.entry + 1));
        }
        if (kept.chunks > 0 && kept.ofLast < walk.perChunk[kept.entry].second) {
            if (walk.perChunk[kept.entry].first == kept.chunks) {
                patch(stsc->body + 8 + 12 * static_cast<std::int64_t>(kept.entry) + 4, kept.ofLast);
            } else {
                // Its samples-per-chunk entry holds for the whole chunks before it too: it is kept
                // whole, samples past the end and all (no more than one of those chunks holds, so
                // no more than the file holds).
                samples += kept.inLast - kept.ofLast;
            }
        }
        patch(countAt, samples);
    }
}

void FileInput::findTailHole() {
    // The holes of a sparse file, from the first, until one that runs to the end (a file of many
    // holes is not searched to its end: the zero rule reads its tail instead).
    std::int64_t at = 0;
    for (int k = 0; k < 256 && at < size_; ++k) {
        const off_t hole = lseek(fd_, at, SEEK_HOLE);
        if (hole < 0 || hole >= size_) {
            return;
        }
        const off_t data = lseek(fd_, hole, SEEK_DATA);
        if (data < 0 && errno == ENXIO) {
            if (size_ - hole >= kZeroStretch) {
                tailHole_ = hole;
            }
            return;
        }
        if (data < 0 || data <= hole) {
            return;
        }
        at = data;
    }
}

bool FileInput::zerosToTheEnd(std::int64_t at) {
    // A read inside a hole that runs to the end of the file: the zero rule holds at once when
    // nothing but zeros lies between the last packet or non-zero byte and the hole.
    if (tailHole_ < 0 || at < tailHole_) {
        return false;
    }
    const std::int64_t from = std::max(lastNonZero_, packetEnd_);
    if (size_ - from < kZeroStretch || tailHole_ - from > (std::int64_t{1} << 20)) {
        return false;
    }
    if (from < tailHole_) {
        std::vector<std::uint8_t> between(static_cast<std::size_t>(tailHole_ - from));
        if (!readFully(fd_, from, between.size(), between.data()) ||
            std::any_of(between.begin(), between.end(), [](std::uint8_t b) { return b != 0; })) {
            return false;
        }
    }
    zeroTailFrom_.store(std::min(from, tailHole_));
    return true;
}

bool FileInput::afterRead(std::int64_t at, std::uint8_t* buffer, std::int64_t got) {
    for (const auto& [pos, bytes] : patches_) {
        for (std::int64_t k = 0; k < 4; ++k) {
            if (pos + k >= at && pos + k < at + got) {
                buffer[pos + k - at] = bytes[static_cast<std::size_t>(k)];
            }
        }
    }
    // The zero rule: the last non-zero byte read, and a stretch of zeros past it and past the
    // last packet that has grown to kZeroStretch.
    const std::uint8_t* last = buffer + got;
    while (last > buffer && last[-1] == 0) {
        --last;
    }
    if (last > buffer) {
        lastNonZero_ = at + (last - buffer);
        return true;
    }
    const std::int64_t from = std::max(lastNonZero_, packetEnd_);
    if (at + got - from >= kZeroStretch) {
        zeroTailFrom_.store(from);
        return false;
    }
    return true;
}

void FileInput::noteEnd(std::int64_t at) {
    if (at >= size_ || shrunk_) {
        return;
    }
    struct stat st {};
    if (fstat(fd_, &st) == 0 && st.st_size < size_) {
        shrunk_ = true;
        if (readError_ == 0) {
            readError_ = ESTALE;
            readErrorAt_ = at;
        }
    }
}

void FileInput::skipRanges(std::vector<std::pair<std::int64_t, std::int64_t>> ranges) {
    const std::int64_t size = fileSize();
    std::sort(ranges.begin(), ranges.end());
    ranges_.clear();
    for (auto [first, second] : ranges) {
        second = std::min(second, size);
        if (first < 0 || first >= second) {
            continue;
        }
        if (!ranges_.empty() && first <= ranges_.back().second) {
            ranges_.back().second = std::max(ranges_.back().second, second);
        } else {
            ranges_.emplace_back(first, second);
        }
    }
}

bool FileInput::readAt(std::int64_t pos, int size, std::vector<std::uint8_t>& out) {
    if (pos < 0 || size < 0) {
        return false;
    }
    out.assign(static_cast<std::size_t>(size) + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(size)) {
        const ssize_t got = pread(fd_, out.data() + done, static_cast<std::size_t>(size) - done,
                                  pos + static_cast<std::int64_t>(done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            if (got == 0) {
                noteEnd(pos + static_cast<std::int64_t>(done));
            }
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

void FileInput::willNeed(std::int64_t pos, std::int64_t size) const {
    if (pos >= 0 && size > 0) {
        posix_fadvise(fd_, pos, size, POSIX_FADV_WILLNEED);
    }
}

int FileInput::read(void* opaque, std::uint8_t* buffer, int size) {
    auto* self = static_cast<FileInput*>(opaque);
    const std::int64_t at = self->position_;
    std::int64_t limit = size;
    const auto& ranges = self->ranges_;
    // The first range that starts after `at`; the one before it may hold `at`.
    const auto next =
        std::upper_bound(ranges.begin(), ranges.end(), at,
                         [](std::int64_t value, const auto& range) { return value < range.first; });
    if (next != ranges.begin() && at < std::prev(next)->second) {
        const auto n = static_cast<int>(std::min<std::int64_t>(size, std::prev(next)->second - at));
        std::memset(buffer, 0, static_cast<std::size_t>(n));
        self->position_ += n;
        self->skipped_ += n;
        self->packetsReachTo(self->position_);  // sample data: no stretch without a packet
        return n;
    }
    if (next != ranges.end()) {
        limit = std::min<std::int64_t>(limit, next->first - at);
    }
    const std::int64_t zeros = self->zeroTailFrom_.load();
    if (zeros >= 0) {
        if (at >= zeros) {
            return AVERROR_EOF;
        }
        limit = std::min<std::int64_t>(limit, zeros - at);
    }
    if (self->zerosToTheEnd(at)) {
        return AVERROR_EOF;
    }
    ssize_t got;
    do {
        got = pread(self->fd_, buffer, static_cast<std::size_t>(limit), at);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        const int error = errno;
        if (self->readError_ == 0) {
            self->readError_ = error;
            self->readErrorAt_ = at;
        }
        return AVERROR(error);
    }
    if (got == 0) {
        self->noteEnd(at);
        return AVERROR_EOF;
    }
    if (!self->afterRead(at, buffer, got)) {
        return AVERROR_EOF;
    }
    self->position_ += got;
    return static_cast<int>(got);
}

std::int64_t FileInput::seek(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<FileInput*>(opaque);
    switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE:
            return self->fileSize();
        case SEEK_SET:
            break;
        case SEEK_CUR:
            offset += self->position_;
            break;
        case SEEK_END: {
            const std::int64_t size = self->fileSize();
            if (size < 0) {
                return AVERROR(errno);
            }
            offset += size;
            break;
        }
        default:
            return AVERROR(EINVAL);
    }
    if (offset < 0) {
        return AVERROR(EINVAL);
    }
    self->position_ = offset;
    return offset;
}

}  // namespace kadrillo::decode
