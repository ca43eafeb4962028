/*
 * Tests one path against a job's files in turn and returns a phrase for the first match, so the
 * order of the tests picks the wording when several match. The single files are compared as files
 * on disk, by name only where that fails. The numbered images are matched by name pattern and
 * folder, which needs no image to exist yet.
 */
#include "app/manifest_target.h"

#include <sys/stat.h>

#include <filesystem>
#include <string_view>

#include "settings/printable_text.h"

namespace kadrillo::app {

namespace {

namespace fs = std::filesystem;

// The path made absolute, with its existing part's links resolved and "." and ".." gone.
std::string normalised(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) {
        // Reached when links can't be resolved; dots are then removed from the text alone, and
        // links stay as spelled.
        p = fs::absolute(path, ec).lexically_normal();
    }
    return p.string();
}

bool sameFile(const std::string& a, const std::string& b) {
    // An empty name matches nothing, not even another empty one, so unset entries of the job never
    // clash.
    if (a.empty() || b.empty()) {
        return false;
    }
    struct stat sa {};
    struct stat sb {};
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    }
    return normalised(a) == normalised(b);
}

std::string folderOf(const std::string& path) {
    const fs::path p(path);
    // A bare "clip.csv" gives ".", a folder that stat can look up.
    return p.has_parent_path() && !p.parent_path().empty() ? p.parent_path().string() : ".";
}

// Whether `name` is STEMBASE_NNNNNN.FORMAT, as SequenceFileName spells an image's name.
bool imageName(std::string_view name, const std::string& base, const std::string& format) {
    if (!name.starts_with(base + "_")) {
        return false;
    }
    name.remove_prefix(base.size() + 1);
    const std::size_t digits = name.find_first_not_of("0123456789");
    // With base "img" and format "png", "img_000123.png" leaves "000123.png": six digits, then
    // exactly ".png". A name ending in its digits gives npos and fails.
    return digits != std::string_view::npos && digits >= 6 && name.substr(digits) == "." + format;
}

}  // namespace

std::optional<std::string> ManifestClash(const std::string& manifest, const JobOwnFiles& job) {
    const auto named = [](const std::string& what, const std::string& path) {
        return what + " " + PrintableText(path);
    };
    if (sameFile(manifest, job.video)) {
        return "the job's video (FILE_IN " + PrintableText(job.video) + ")";
    }
    if (sameFile(manifest, job.jobFile)) {
        return named("the job file", job.jobFile);
    }
    if (!job.listKey.empty() && sameFile(manifest, job.list)) {
        return named("the job's " + job.listKey + " file", job.list);
    }
    if (sameFile(manifest, job.journal)) {
        return named("the job's journal", job.journal);
    }
    const fs::path stem(job.stem);
    // The folders go through sameFile too, so a folder reached by a link still matches.
    if (!job.stem.empty() &&
        imageName(fs::path(manifest).filename().string(), stem.filename().string(), job.format) &&
        sameFile(folderOf(manifest), folderOf(job.stem))) {
        return "one of the images the job writes (" + PrintableText(job.stem) + "_NNNNNN." +
               PrintableText(job.format) + ")";
    }
    return std::nullopt;
}

}  // namespace kadrillo::app
