#pragma once
// The words a failure to open or read a video is told in, one line each, as the headless
// commands print them (after "kadrillo: ") and a reader of frames reports them: the same text
// whichever tells it. Pure functions; any thread.

#include <string>

namespace kadrillo::decode {

// A failure's message as one line, its control characters escaped: the document's messages are
// written for a message box (a short form, a blank line, the details naming the file), and a
// failure on a terminal is one line, so that a script reading standard error sees one line a
// failure. Non-empty lines are joined with a space.
std::string oneLineMessage(const std::string& text);

// The one line for a video that cannot be opened (OpenResult's failure, `noVideoStream` when it
// is OpenFailure::NoVideo): the failure's short form, then the opener's own words `message`,
// control characters escaped; the video `path` is named where those words do not name it.
std::string failedOpenLine(bool noVideoStream, const std::string& message, const std::string& path);

}  // namespace kadrillo::decode
