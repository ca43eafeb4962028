#pragma once
// Single-frame snapshots: the frame on screen saved as a 24-bit bitmap next to the video.
//
// Called by the document on the streaming thread, inside its frame callback; the pause/resume
// around the snapshot and any message box are the document's. Nothing here keeps state.

#include <cstddef>
#include <cstdint>
#include <string>

#include "outputs/bitmap_headers.h"
#include "outputs/write_result.h"

namespace kadrillo::outputs {

// "<videoPath>_<index>.bmp": the path keeps its extension, the index is the low 32 bits of
// `frameIndex` as a signed number, zero-padded to at least six digits.
// Frame 42 of /v/clip.avi -> /v/clip.avi_000042.bmp.
std::string SnapshotFileName(const std::string& videoPath, std::int64_t frameIndex);

// "Processed frame <index> -> <title>_<index>.bmp", `documentTitle` being the video's file name
// without its folder.
std::string SnapshotMessage(const std::string& documentTitle, std::int64_t frameIndex);

// Writes a bitmap file: the 14-byte file header (bfSize = info.biSizeImage + 54), `info`
// unchanged, then the `length` bytes of `buffer` exactly as delivered; the file is 54 + length
// bytes long. The bytes go to a temporary name in the same folder that is renamed over
// `fileName` when complete, replacing an existing file. `buffer` is read only during the call.
WriteResult WriteSnapshot(const std::string& fileName, const BITMAPINFOHEADER& info,
                          const std::uint8_t* buffer, std::size_t length);

}  // namespace kadrillo::outputs
