/*
 * Wraps OpenCV's encoder and decoders in functions with C linkage, so that dlsym finds them by
 * their plain names, and turns OpenCV exceptions into a 0 or an empty image.
 */
#include "outputs/image_codecs_module.h"

#include <opencv2/imgcodecs.hpp>

extern "C" int kadrillo_encode_image(const char* extension, const cv::Mat* image,
                                     std::vector<unsigned char>* bytes, std::string* error) {
    try {
        // The extension must begin with its dot: the messages skip one character, so ".png" is
        // reported as "png".
        if (!cv::imencode(extension, *image, *bytes)) {
            *error = std::string("the ") + (extension + 1) + " encoder failed";
            return 0;
        }
        return 1;
    } catch (const cv::Exception& e) {
        *error = std::string("no image encoder for the extension '") + (extension + 1) + "' (" +
                 e.err + ")";
        return 0;
    }
}

extern "C" void kadrillo_read_image(const char* path, cv::Mat* image) {
    try {
        *image = cv::imread(path, cv::IMREAD_UNCHANGED);
    } catch (const cv::Exception&) {
        // Clears whatever the caller's Mat held before.
        image->release();
    }
}

extern "C" void kadrillo_decode_image(const std::vector<unsigned char>* bytes, cv::Mat* image) {
    try {
        *image = cv::imdecode(*bytes, cv::IMREAD_UNCHANGED);
    } catch (const cv::Exception&) {
        image->release();
    }
}
