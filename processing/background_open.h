#pragma once
// Opens of a video on threads of their own, for a window that must not wait while a large file is
// scanned: each open runs the graph opener with a cancel flag of its own and posts its progress
// and its end to the view; the document takes the result only when the view hands the end back.
// An open begun while another is in flight calls that one off, and only the newest is taken.
//
// Threads: every method on the user-interface thread. An open's thread touches only its own
// PendingOpen (its path, result and cancel flag), its copy of the opener and the view's posts.
// Ownership: owns the open threads; they are joined when their end is taken, or by the destructor,
// which calls them off first.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "decode/media_graph.h"
#include "processing/document_view.h"

namespace kadrillo::processing {

// Opens a media graph for a path, reporting its progress and heeding its cancel flag as
// `control` says; the real one is decode::openMediaGraph. Called on the user-interface thread
// (the document's synchronous opens, with an empty control) or on an open's thread.
using GraphOpener =
    std::function<decode::OpenResult(const std::string& path, const decode::OpenControl& control)>;

// What became of an open begun in the background.
enum class OpenOutcome {
    Opened,     // the video is the document's, cued on its first frame (as after PrepareVideo)
    Failed,     // it cannot be opened: said in a message, and the document is left without a
                // video, in STATE_BUILDING (as after PrepareVideo)
    Cancelled,  // called off: the document and its video are as they were before
    Replaced,   // a newer open took its place, or it is not one of these: nothing changed
};

class BackgroundOpens {
  public:
    // Releases a graph nobody wants without making the calling thread wait for it.
    using Reaper = std::function<void(std::unique_ptr<decode::MediaGraph>)>;

    // `view` must outlive this; `reap` takes the graphs of opens that were called off or replaced.
    BackgroundOpens(DocumentView* view, Reaper reap);
    // Calls off every open still in flight and joins its thread (each ends within a packet of its
    // scan); graphs made all the same are dropped here.
    ~BackgroundOpens();
    BackgroundOpens(const BackgroundOpens&) = delete;
    BackgroundOpens& operator=(const BackgroundOpens&) = delete;

    // Starts opening `path` with `opener` on a thread of its own and returns the open's id; an
    // open in flight is called off. Returns at once.
    std::uint64_t begin(const std::string& path, const GraphOpener& opener);
    // Calls off the open in flight, if any: it ends within a packet of its scan.
    void cancel();
    // The open whose end will be taken; 0 when none.
    std::uint64_t inFlight() const { return inFlight_; }

    // The end of an open, as finish() leaves it to the document.
    struct Ended {
        OpenOutcome outcome = OpenOutcome::Replaced;  // Opened: `result` is to be taken
        std::string path;
        decode::OpenResult result;  // the opener's, graph or failure; empty unless Opened
    };
    // The end of open `id`, as the view reported it: joins its thread (posting its end was the
    // last thing it did). Opened when it is the open in flight and was not called off (its
    // result may still be a failure); a graph made by an open that was called off (even one
    // that was done before it saw the flag) or replaced goes to the reaper.
    Ended finish(std::uint64_t id);

  private:
    // One open. `cancel` is raised on the UI thread and read by the open's thread; `result` is
    // written by the open's thread and read by the UI thread once it has joined `thread`.
    struct PendingOpen {
        std::uint64_t id = 0;
        std::string path;
        std::atomic<bool> cancel{false};
        decode::OpenResult result;
        std::thread thread;
    };

    DocumentView* const view_;
    const Reaper reap_;
    // Opens not yet finished (one called off stays until its thread ends); UI thread only.
    std::vector<std::unique_ptr<PendingOpen>> opens_;
    std::uint64_t nextId_ = 1;    // UI thread
    std::uint64_t inFlight_ = 0;  // UI thread
};

}  // namespace kadrillo::processing
