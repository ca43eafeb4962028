#pragma once
// What the document asks of its view and of the user, as interfaces that the window, the headless
// batch runner and the tests implement. Nothing here waits for the user-interface thread unless
// it says so.

#include <cstdint>
#include <memory>
#include <string>

#include "outputs/bitmap_headers.h"

namespace kadrillo::processing {

class DocumentView {
  public:
    virtual ~DocumentView() = default;

    // User-interface thread.
    virtual void setImageFormat(const outputs::BITMAPINFOHEADER& header) = 0;
    virtual void clearPicture() = 0;  // drops the picture and repaints at once
    virtual void repaintAll() = 0;
    virtual void resetDisplay() = 0;  // slider 0, empty picture, idle status text
    // Frame slider range 0..maximum, a tick at every position, no redraw.
    virtual void setSliderRange(std::int32_t maximum) = 0;
    // Starts (or restarts with a new period) the display timer that signals the frame event.
    virtual void startDisplayTimer(int milliseconds) = 0;

    // Whether the view paints frames at all (a headless runner does not: no copies are made).
    // Any thread; constant.
    virtual bool wantsPictures() const { return true; }

    // Streaming thread; queued to the user-interface thread, in posting order, never waited for.
    // The copy belongs to the view from here on.
    virtual void postFrameImage(std::unique_ptr<std::uint8_t[]> copy, std::int32_t length) = 0;
    // The frame's index and its own sample time (seconds from the stream's first frame).
    virtual void postFrameNumber(std::int32_t index, double sampleTime) = 0;

    // Waiter thread; queued: the user-interface thread then calls the document's
    // OnAnalysisFinished(run) with the same run number.
    virtual void postAnalysisFinished(std::uint64_t run) = 0;

    // Opener thread (CTesselDoc::BeginOpen); queued, in posting order, never waited for. The
    // share of open `open` done so far, in percent, rising to 100; then its end, after which the
    // user-interface thread calls the document's OnOpenFinished(open). A view whose document
    // only opens synchronously (PrepareVideo) is never called.
    virtual void postOpenProgress(std::uint64_t open, int percent) = 0;
    virtual void postOpenFinished(std::uint64_t open) = 0;
};

// Message boxes. On the streaming thread a message holds the decoder until the user confirms it;
// an implementation shows it on the user-interface thread while the calling thread waits.
enum class MessageKind {
    Info,   // a report the user confirms
    Error,  // something failed: a video that cannot be opened, a file that cannot be written
};

class Prompter {
  public:
    virtual ~Prompter() = default;
    // Any thread. Returns when the user has confirmed the message.
    virtual void showMessage(const std::string& text, MessageKind kind = MessageKind::Info) = 0;
    // Streaming thread, at most once every 2000 ms while an AVI file is written: lets an
    // implementation that owns windows on that thread serve them. The window and the headless
    // runner show every message on the user-interface thread, so they need nothing here.
    virtual void pumpPending() {}
};

}  // namespace kadrillo::processing
