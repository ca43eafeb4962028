#pragma once
// The AVI conversion of the document: whether one is on, and the file it is writing. A file is
// made when the first frame arrives after the conversion was switched on (the compressor is asked
// for then), takes every frame given to it once, and is finished as soon as the conversion ends:
// switched off, Stop, the video's last frame, the end of the run, another video, the document
// closing. Switching on again starts a new file.
//
// Threads: add() on a streaming thread; begin(), accept() and framesWritten() on the
// user-interface thread; end() on either. The writer is used by one thread at a time: the
// streaming thread while it adds a frame (which may wait for the user in the compressor dialog),
// else the thread that ends the conversion. end() never waits for the streaming thread: a file
// that is taking a frame at that moment is finished by the streaming thread once the frame is
// in.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "processing/document_view.h"

namespace kadrillo::outputs {
class CompressorChooser;
}

namespace kadrillo::processing {

class AviConversion {
  public:
    // `prompter` reports the end and failures; `chooser` answers the compressor question (may be
    // null: uncompressed). Both must outlive the conversion.
    AviConversion(Prompter* prompter, outputs::CompressorChooser* chooser)
        : m_pPrompter(prompter), m_pChooser(chooser) {}
    // Finishes an open file without a count; a file that cannot be finished is still reported.
    ~AviConversion();
    AviConversion(const AviConversion&) = delete;
    AviConversion& operator=(const AviConversion&) = delete;

    // User-interface thread: frames of graph `graph` only are taken from now on (0: none).
    void accept(std::uint64_t graph);
    // User-interface thread: switches the conversion on; the next frame starts a new file.
    void begin();
    // Any thread: switches the conversion off and finishes its file, if one was started, with
    // "N frames processed" when `showCount` and the file is whole and on the disk under its
    // final name. A file that cannot be finished (a full disk) is removed and the failure,
    // naming the file and the reason, is reported as an error whatever `showCount` says. Returns
    // whether a file was open.
    bool end(bool showCount);
    bool active();

    enum class Added { Off, Added, Failed };
    // Streaming thread: adds a frame of graph `graph` (24-bit BGR bottom-up, rows padded to 4
    // bytes) to the file, making the file "<videoPath>.avi" first. Off: the conversion is off
    // or the frame is another graph's. Failed: the file could not be made, or the frame could
    // not be converted, encoded or written (a full disk); the user has been told (an error that
    // names the file and the reason), the conversion is off and no file of it is left.
    Added add(std::uint64_t graph, const std::string& videoPath, double fps,
              const std::uint8_t* buffer, int width, int height);

    // Frames added to the current file (0 when none is open). Any thread.
    std::int64_t framesWritten() const { return m_written.load(); }

  private:
    struct Session;
    static void Finish(Session& session, Prompter* prompter);

    Prompter* m_pPrompter;
    outputs::CompressorChooser* m_pChooser;

    std::mutex m_mutex;                  // guards the fields below and every Session's flags
    bool m_active = false;               // switched on
    std::uint64_t m_graph = 0;           // graph whose frames are taken
    std::shared_ptr<Session> m_session;  // the open file, or null
    std::atomic<std::int64_t> m_written{0};
};

}  // namespace kadrillo::processing
