#pragma once
// The frame indexes of files this process opened before, so that opening one of them again (a
// reader a worker opens for each batch, a second reader on another thread) skips its packet scan,
// which reads the whole file for containers without an index of their own.
//
// A file is known by its path, size and modification time: a file written again since is scanned
// again. Bound: the last kFiles files used (opened or found); an index takes some 50 bytes a
// frame, so eight one-hour files at 30 frames a second hold some 40 MB.
// Threads: every method may be called from any thread (a mutex inside orders them); the indexes
// handed out are immutable and may be held past their eviction.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "decode/frame_decoder.h"

namespace kadrillo::decode {

// What tells one state of a file from another.
struct FileStamp {
    std::string path;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;  // modification time, nanoseconds since the epoch
    bool operator==(const FileStamp&) const = default;
};
// The stamp of the regular file at `path` now; nothing when there is none (it cannot be stat'ed,
// or it is not a regular file).
std::optional<FileStamp> stampOf(const std::string& path);

class IndexCache {
  public:
    using Scan = std::shared_ptr<const FrameDecoder::Scan>;
    static constexpr std::size_t kFiles = 8;
    explicit IndexCache(std::size_t files = kFiles) : files_(files) {}

    // The index kept for `stamp`, or null; found, it becomes the most recently used.
    Scan find(const FileStamp& stamp);
    // Keeps `scan` for `stamp` as the most recently used, in place of any index of the same path
    // (an older state of the file), forgetting the least recently used beyond the bound.
    void keep(const FileStamp& stamp, Scan scan);
    std::size_t size() const;

    // The cache the process's frame readers share.
    static IndexCache& shared();

  private:
    struct Entry {
        FileStamp stamp;
        Scan scan;
    };
    const std::size_t files_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;  // guarded by mutex_; most recently used first
};

}  // namespace kadrillo::decode
