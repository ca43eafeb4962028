#pragma once
// Whether a manifest path (`--manifest FILE.csv`) would replace one of the job's own files. The
// manifest is renamed over its path when the run ends well; named after the video, the job file,
// the list file, one of the images or the journal, it would leave that file as CSV text. Such a
// path is refused before anything is read or written.
//
// Threads: any thread; nothing is kept between calls. The files are looked at (stat) once.

#include <optional>
#include <string>

namespace kadrillo::app {

// The files a batch job reads or writes.
struct JobOwnFiles {
    std::string jobFile;
    std::string video;    // FILE_IN
    std::string listKey;  // "FRAME_LIST" or "TIME_LIST"; empty for a job without a list
    std::string list;     // that key's file
    std::string stem;     // images are STEM_NNNNNN.FORMAT (at least six digits)
    std::string format;
    std::string journal;  // the run's journal
};

// What `manifest` is of the job's files ("the job's video (FILE_IN /a/clip.mp4)", ...), or
// nothing when it is none of them. Two names are one file when both exist and have the same
// device and inode (a hard link, a symbolic link, another spelling of the path); otherwise when
// their normalised absolute paths are equal. An image is any name of the images' pattern in the
// images' folder, whichever frames the job writes.
std::optional<std::string> ManifestClash(const std::string& manifest, const JobOwnFiles& job);

}  // namespace kadrillo::app
