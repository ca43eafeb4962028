#pragma once
// The entry points of the image codecs module (built as its own shared object, loaded by
// image_codecs.cpp). Each catches every OpenCV exception.

#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

extern "C" {

// Encodes `image` as `extension` names; returns 1 on success, else 0 with `error` set.
int kadrillo_encode_image(const char* extension, const cv::Mat* image,
                          std::vector<unsigned char>* bytes, std::string* error);

// Reads `path` as stored into `image` (left empty when it cannot be read).
void kadrillo_read_image(const char* path, cv::Mat* image);

// Decodes an image file's contents held in memory into `image`, as stored (left empty when they
// cannot be decoded).
void kadrillo_decode_image(const std::vector<unsigned char>* bytes, cv::Mat* image);
}
