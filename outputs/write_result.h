#pragma once
// The outcome of writing one output file, reported by the writers instead of being shown:
// the caller decides how (and whether) to tell the user, once.

#include <string>
#include <utility>

namespace kadrillo::outputs {

enum class WriteStatus {
    Ok,
    Failed,      // nothing usable was written; `message` names the file and the reason
    Unverified,  // the file is complete but never read back equal to the frame
};

struct WriteResult {
    WriteStatus status = WriteStatus::Ok;
    std::string fileName;  // the file meant, also on failure
    std::string message;   // empty when ok

    bool ok() const { return status == WriteStatus::Ok; }
    explicit operator bool() const { return ok(); }

    static WriteResult success(std::string file) { return {WriteStatus::Ok, std::move(file), {}}; }
    static WriteResult failure(std::string file, const std::string& reason) {
        std::string text = "cannot write '" + file + "': " + reason;
        return {WriteStatus::Failed, std::move(file), std::move(text)};
    }
};

}  // namespace kadrillo::outputs
