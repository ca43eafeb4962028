/*
 * Holds scans in one small vector ordered by last use: a hit or a new entry goes to the front, and
 * what exceeds the bound drops off the back.
 */
#include "decode/index_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

namespace kadrillo::decode {

std::optional<FileStamp> stampOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    // Seconds and remainder join in one count: 2 s and 5 ns give 2,000,000,005.
    return FileStamp{
        path, static_cast<std::int64_t>(st.st_size),
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

IndexCache::Scan IndexCache::find(const FileStamp& stamp) {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const Entry& e) { return e.stamp == stamp; });
    if (it == entries_.end()) {
        return nullptr;
    }
    // Finding c in a, b, c leaves c, a, b.
    std::rotate(entries_.begin(), it, it + 1);
    return entries_.front().scan;
}

void IndexCache::keep(const FileStamp& stamp, Scan scan) {
    std::lock_guard lock(mutex_);
    // Matched by path alone, unlike find(): an entry with an older size or time would otherwise
    // keep taking a place.
    std::erase_if(entries_, [&](const Entry& e) { return e.stamp.path == stamp.path; });
    entries_.insert(entries_.begin(), Entry{stamp, std::move(scan)});
    if (entries_.size() > files_) {
        entries_.resize(files_);
    }
}

std::size_t IndexCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

IndexCache& IndexCache::shared() {
    static IndexCache cache;
    return cache;
}

}  // namespace kadrillo::decode
