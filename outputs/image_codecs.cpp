#include "outputs/image_codecs.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "outputs/image_codecs_module.h"

namespace kadrillo::outputs {

namespace {

struct Module {
    decltype(&kadrillo_encode_image) encode = nullptr;
    decltype(&kadrillo_read_image) read = nullptr;
    decltype(&kadrillo_decode_image) decode = nullptr;
    std::string error;  // why the module could not be loaded
};

// The module is looked for where an installed program keeps it (KADRILLO_INSTALLED_MODULE_DIR,
// relative to the program's folder), then where the build put it, then beside the running
// program. The installed place comes first so that an installed program never loads a module
// from a build tree that happens to be on the machine.
const Module& module() {
    static Module m;
    static std::once_flag once;
    std::call_once(once, [] {
        const auto name = std::filesystem::path(KADRILLO_IMAGE_CODECS_MODULE).filename();
        std::vector<std::string> candidates;
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (!ec) {
            candidates.push_back((exe.parent_path() / KADRILLO_INSTALLED_MODULE_DIR / name)
                                     .lexically_normal()
                                     .string());
        }
        candidates.push_back(KADRILLO_IMAGE_CODECS_MODULE);
        if (!ec) {
            candidates.push_back((exe.parent_path() / name).string());
        }
        void* handle = nullptr;
        for (const auto& path : candidates) {
            handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle) {
                break;
            }
            const char* why = dlerror();
            m.error = why ? why : ("cannot load " + path);
        }
        if (!handle) {
            m.error = "the image codecs cannot be loaded: " + m.error;
            return;
        }
        m.encode = reinterpret_cast<decltype(m.encode)>(dlsym(handle, "kadrillo_encode_image"));
        m.read = reinterpret_cast<decltype(m.read)>(dlsym(handle, "kadrillo_read_image"));
        m.decode = reinterpret_cast<decltype(m.decode)>(dlsym(handle, "kadrillo_decode_image"));
        if (!m.encode || !m.read || !m.decode) {
            m.encode = nullptr;
            m.read = nullptr;
            m.decode = nullptr;
            m.error = "the image codecs module lacks its entry points";
        }
        // The module stays loaded until the process ends.
    });
    return m;
}

}  // namespace

bool EncodeImage(const std::string& extension, const cv::Mat& image,
                 std::vector<unsigned char>& bytes, std::string& error) {
    const Module& m = module();
    if (!m.encode) {
        error = m.error;
        return false;
    }
    return m.encode(extension.c_str(), &image, &bytes, &error) != 0;
}

cv::Mat ReadImage(const std::string& fileName) {
    cv::Mat image;
    const Module& m = module();
    if (m.read) {
        m.read(fileName.c_str(), &image);
    }
    return image;
}

cv::Mat DecodeImage(const std::vector<unsigned char>& bytes) {
    cv::Mat image;
    const Module& m = module();
    if (m.decode) {
        m.decode(&bytes, &image);
    }
    return image;
}

}  // namespace kadrillo::outputs
