#pragma once
// Image file encoders and decoders (OpenCV's imgcodecs), loaded on first use.
//
// Debian's OpenCV image codecs bring some 130 further libraries (GDAL, DICOM, ...), whose loading
// costs about a tenth of a second at every start of the program. A run that writes only bitmaps,
// or a window that never saves an image, does not need them, so they live in a module that is
// loaded the first time an image is encoded or read.
//
// Threads: any thread; the module is loaded once.

#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace kadrillo::outputs {

// Encodes `image` in the format its `extension` (with the dot, ".png") names. False with `error`
// set when there is no such encoder, the encoder fails, or the codecs cannot be loaded.
bool EncodeImage(const std::string& extension, const cv::Mat& image,
                 std::vector<unsigned char>& bytes, std::string& error);

// Reads an image file as it is stored (no conversion). An empty Mat when it cannot be read.
cv::Mat ReadImage(const std::string& fileName);

// Decodes an image file's contents, held in memory, as they are stored. An empty Mat when they
// cannot be decoded.
cv::Mat DecodeImage(const std::vector<unsigned char>& bytes);

}  // namespace kadrillo::outputs
