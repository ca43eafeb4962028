#pragma once
// The processing document: one opened video, its media graph, the processing state, the output
// mode, the commands that move between states, and the per-frame dispatch.
//
// Threads:
// - user-interface thread: PrepareVideo, BeginOpen, CancelOpen, OnOpenFinished, BuildGraph,
//   SeekToFrame, every command handler, OnAnalysisFinished, the update rules;
// - opener threads (one per BeginOpen): the graph opener, which scans the file; they post their
//   progress and their end to the view and touch nothing else of the document;
// - streaming thread (one per graph): OnFrameBuffer and what it calls (writers, snapshot resume);
// - waiter threads (one per run): GraphWaitThread, which only waits and posts a report.
// The user-interface thread never waits for a streaming thread. Each graph carries its own copy
// of the stream measures, path and AVI writer, so a graph that is being retired cannot race with
// the build of the next one.

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "decode/media_graph.h"
#include "outputs/bitmap_headers.h"
#include "outputs/image_sequence.h"
#include "processing/avi_conversion.h"
#include "processing/background_open.h"
#include "processing/batch_cursor.h"
#include "processing/command_rules.h"
#include "processing/display_hand_off.h"
#include "processing/document_view.h"
#include "processing/picture_log.h"
#include "processing/playback_pace.h"
#include "processing/sequence_pass.h"

namespace kadrillo {
struct ExtractSettings;
}

namespace kadrillo::outputs {
class CompressorChooser;
class EncoderPool;
struct ImageFile;
}  // namespace kadrillo::outputs

namespace kadrillo::processing {

class CTesselDoc;

// Forwards every frame of one graph to its document. Frames of a graph that is no longer the
// document's are dropped.
class CGrabberCallback : public decode::FrameSink {
  public:
    CGrabberCallback(CTesselDoc* doc, struct GraphRun* run) : m_pDoc(doc), m_pRun(run) {}
    void onFrame(double sampleTime, std::int64_t frameNumber, const std::uint8_t* buffer,
                 int length) override;

  private:
    CTesselDoc* m_pDoc;
    GraphRun* m_pRun;
};

// One built graph with everything its streaming thread reads. Immutable after the build except
// where noted. Shared by the document, the graph's waiters and, while it is retired, a reaper.
struct GraphRun : std::enable_shared_from_this<GraphRun> {
    std::uint64_t id = 0;
    std::string pathName;  // the video's full path
    std::string title;     // its file name without the folder
    // Stem of an image sequence's files: the job's OUT_FILENAME, or else this video's path, so
    // that a sequence of another video opened later is named after that video.
    std::string sequenceStem;
    std::int64_t duration = 0;    // m_llDuration, media time (100 ns)
    std::int64_t frameCount = 0;  // m_llFrameCount
    double frameRate = 0;         // m_dFrameRate; negative: positions in media time
    decode::StreamFacts facts;
    outputs::BITMAPINFOHEADER bmi;
    outputs::BITMAPFILEHEADER bmf;
    // The open's cue: from the build until the user first runs, pauses or seeks the graph (the
    // user-interface thread clears it before it asks the graph for anything). The frame delivered
    // meanwhile is the one the open stands on, not one a run asked for: it is shown, and a batch
    // job's rules do not see it, since a run that starts there is given that frame again and
    // would write it twice. A graph built to run at once (OnAnalysisStart) has no cue.
    std::atomic<bool> openCue{true};
    // Batch runs, streaming thread only: the first frame of the job's range (on its step) not
    // yet delivered; -1 before the range's first frame came.
    std::int64_t batchNext = -1;
    // Batch runs that write chosen frames (SetBatchTargets): the run's way through its targets,
    // and whether the run ends once the last of them is behind it (else at the video's end, as a
    // range that runs to the video's last frame does). Set on the user-interface thread before
    // the run, under the document's m_outputSwitchMutex, where the dispatch takes the pointer;
    // the cursor itself is the streaming thread's (see BatchCursor). Null: the job's range.
    std::shared_ptr<BatchCursor> batchCursor;
    bool batchEndsAtTargets = false;
    // Of the targets, only those the decoder flags key are written, and those that never come are
    // not named (they are the frames looked at after a key packet, not key frames).
    bool batchKeyFlagsOnly = false;
    // The running number of image-sequence files: the document's, shared by its runs, so that it
    // goes on across runs and videos and a later run never takes the name of an earlier run's
    // file. Taken (atomically) by a run's streaming thread only in the dispatch, once it has
    // decided to write, which it does only while its run is the current one.
    std::shared_ptr<outputs::SequenceNumbering> sequenceNumbers;
    // What the decoder said of each frame delivered: written by the streaming thread before the
    // frame goes to the view, read by the user-interface thread for the frame it shows.
    std::unique_ptr<PictureLog> pictures;
    std::unique_ptr<CGrabberCallback> callback;
    std::unique_ptr<decode::MediaGraph> graph;  // last: destroyed (and its thread joined) first

    ~GraphRun();
};

class CTesselDoc {
  public:
    // `view` and `prompter` must outlive the document. `chooser` answers the AVI compressor
    // question (may be null: uncompressed).
    CTesselDoc(DocumentView* view, Prompter* prompter, GraphOpener opener,
               outputs::CompressorChooser* chooser = nullptr);
    ~CTesselDoc();
    CTesselDoc(const CTesselDoc&) = delete;
    CTesselDoc& operator=(const CTesselDoc&) = delete;

    // Document strings (user-interface thread): the video's full path; the title follows it.
    void SetPathName(const std::string& path);
    const std::string& GetPathName() const { return m_strPathName; }
    const std::string& GetTitle() const { return m_strTitle; }

    // Commands (user-interface thread).
    // Opens the video at the document's path and cues it on its first frame, on this thread:
    // returns once the file is scanned (the headless run and the tests).
    void PrepareVideo();
    // Opens `path` as PrepareVideo would, without holding this thread: the opener runs on a
    // thread of the document's, which posts its progress and its end to the view; the view then
    // calls OnOpenFinished, which makes the video the document's. Until then the document, its
    // path and the video it had are as before, and the update rule has only Stop and
    // ID_OPEN_CANCEL. An open begun while another is in flight calls that one off. Returns at
    // once.
    void BeginOpen(const std::string& path);
    // Calls off the open in flight, if any: it ends Cancelled within a packet of its scan.
    void CancelOpen();
    // An open begun with BeginOpen has not yet been finished by OnOpenFinished.
    bool Opening() const { return m_opens.inFlight() != 0; }
    // The open that OnOpenFinished will take, 0 when none: the view shows progress of it only.
    std::uint64_t OpenInFlight() const { return m_opens.inFlight(); }
    // The end of open `open`, as the view was told: takes its result, as PrepareVideo takes the
    // opener's, unless it was called off or replaced. The opener thread is joined: it has posted
    // its end, which was the last thing it did.
    OpenOutcome OnOpenFinished(std::uint64_t open);
    // Opens the document's video and cues its first frame; `toRun`: for a run that starts at once,
    // so that the frame cued is the run's own (see GraphRun::openCue).
    void BuildGraph(bool toRun = false);
    void SeekToFrame(std::int64_t frame);
    void OnAnalysisStart();
    void OnAnalysisPause();
    void OnAnalysisStop();
    void OnAnalysisFinished(std::uint64_t run);
    void OnConvertFrame();
    void OnConvertSequence();
    void OnConvertAvi();
    void OnFrameNext() { OnFrameStep(ID_FRAME_NEXT); }
    void OnFramePrev() { OnFrameStep(ID_FRAME_PREV); }
    // Steps (ID_FRAME_NEXT ... ID_FRAME_LAST) from the frame last asked for while paused, so that
    // quick steps each count even before the frame of the previous one has arrived; else from
    // the frame the graph stands on.
    void OnFrameStep(int command);
    // Goes to `frame` (kept within the video) if ID_FRAME_GOTO is enabled; returns whether it did.
    bool GoToFrame(std::int64_t frame);
    // The frame steps count from (see OnFrameStep).
    std::int64_t AskedFrame() const { return m_llAskedFrame.value_or(m_llCurrentFrame.load()); }
    // --- frame facts, key frames and Go to (user-interface thread; of the current graph) ---
    // What the decoder said of frame `frame` when it was delivered; nothing before that, and
    // without a video.
    std::optional<decode::PictureFacts> PictureFactsOf(std::int64_t frame) const;
    // The key frames ID_FRAME_NEXT_KEY and _PREV_KEY go to, and every frame's sample time
    // (100 ns): the graph's frame index; empty without a video or for a graph without frame
    // positions (then Go to takes the frames as evenly spaced).
    std::span<const std::int64_t> KeyFrames() const;
    std::span<const std::int64_t> FrameTimes() const;
    // The image sequence's pass in progress (see SequencePass); the user-interface thread, whose
    // frame count it reads.
    SequencePass::Progress SequenceProgress() const {
        return m_sequencePass.progress(m_sequenceFramesWritten.load(), m_llFrameCount);
    }

    // Carries out a command by id if its update rule enables it now; returns whether it ran.
    bool Execute(int command);
    CommandUpdate Update(int command) const {
        return UpdateRule(command, m_nState, m_nOutputMode, Opening());
    }

    // The display timer's tick (user-interface thread): lets one more frame go to the display,
    // and takes the graph's lower frame count once a decode has found the last frames missing
    // (see FollowReachedCount).
    void SignalFrameEvent() {
        m_display.signal();
        FollowReachedCount();
    }

    // Playback at the video's rate (user-interface thread). `speed` times the frames' own times
    // (kPlaybackSpeeds), 0 for none: a run goes as fast as it decodes. It takes effect at once, on
    // a run under way too. Batch jobs, image sequences and AVI conversions always run as fast as
    // they can. Paced frames go to the view as it shows them, so the view calls FrameShown.
    void SetPlaybackSpeed(double speed);
    double PlaybackSpeed() const { return m_playbackSpeed; }
    // The view has shown a frame it was handed (user-interface thread).
    void FrameShown() { m_display.shown(); }
    // Paced frames the view never showed since the run began (it was behind), and frames that
    // came too late to keep the pace (the decoder was behind). Any thread.
    std::int64_t DisplaySkipped() { return m_display.skipped(); }
    std::int64_t PaceSlips() const { return m_pacer.slips(); }
    // The pacer; the window gives it a test's clock, tests wait on it.
    PlaybackPacer& Pacer() { return m_pacer; }

    // Streaming thread: the per-frame dispatch of one graph's frame.
    // `frameNumber` is the graph's own number of the frame (decode::kUnnumbered when it has
    // none); where the graph takes frame positions it is the frame's index.
    void OnFrameBuffer(GraphRun& run, double sampleTime, std::int64_t frameNumber,
                       const std::uint8_t* buffer, int length);

    // A batch run's frames, when the job picks them (a list, key frames, a step other than 1):
    // `targets` ascending, without repeats, within the video. The graph is handed them
    // (MediaGraph::setRunTargets) so that it decodes only what they need; whatever the graph
    // does, the dispatch writes only them, names those the decoder passes over ("frame N cannot be
    // decoded"), and, when `endsAtLast`, ends the run as at the end of the range once the last is
    // behind it; `keyFlagsOnly`: of them only those the decoder flags as key frames. The run then
    // starts at the first target. User-interface thread, once the video is prepared and before
    // the run; false without a graph.
    bool SetBatchTargets(std::shared_ptr<const std::vector<std::int64_t>> targets, bool endsAtLast,
                         bool keyFlagsOnly = false);
    // The graph's frame index (null without a video, or for a graph without frame positions).
    const decode::FrameIndex* GraphFrameIndex() const {
        return m_graph ? m_graph->graph->frameIndex() : nullptr;
    }
    // The targets neither written nor passed over, once the run's graph has stopped (the video
    // ended before them); empty without targets. User-interface thread.
    std::vector<std::int64_t> BatchTargetsLeft() const;

    // How the process ends when a batch job passes its last frame; tests replace it.
    std::function<void(int exitCode)> exitProcess;

    // A dry run: frames are decoded and shown, and nothing else. The dispatch writes no file,
    // queues none and never ends the process, whatever the job and the output mode say.
    // User-interface thread, before the video is prepared; read by the streaming thread.
    void SetDryRun(bool on) { m_bWritesOff.store(on); }
    // From now on the dispatch writes and queues nothing, as in a dry run: a headless run that is
    // told to stop finishes the files it has queued (WaitForWrites) and queues no more. Any thread.
    void StopWriting() { m_bWritesOff.store(true); }

    // Called once per frame index for each batch file when it is written (and verified), in the
    // order of the frames, on an encoder thread, one call at a time. Set before the first frame.
    // The file carries its frame's index, sample time, timestamp, time base, key flag, picture
    // type and asked time (outputs::ImageFile).
    std::function<void(const outputs::ImageFile& file)> onBatchFileWritten;

    // Image files (sequences and batch jobs) are encoded by a pool of `workers` threads (0: one
    // per core). User-interface thread, before the first frame is delivered. `beforeEncode` is a
    // test hook, called by an encoder before it encodes each frame.
    void SetEncoderWorkers(unsigned workers,
                           std::function<void(const outputs::ImageFile&)> beforeEncode = {});
    // The same, with `memoryBytes` the byte budget of the frames in flight (0: the default,
    // outputs::DefaultMemoryBudget()).
    void SetEncoders(unsigned workers, std::size_t memoryBytes);
    unsigned EncoderWorkers() const;
    // Waits until every image file queued so far is written (and verified). Not on the window's
    // user-interface thread: the headless run and the tests call it.
    void WaitForWrites();
    // Drops the image files not yet being written and waits for those that are, so that only
    // whole files remain; later frames are not written. For a run that ends on a failure.
    void AbandonWrites();

    // Frame index of a sample time (pure): N*t*1e7/D + 0.5, truncated. With D or N not positive,
    // the rate |frameRate| stands in for N/D.
    static std::int64_t FrameIndexOf(double sampleTime, std::int64_t frameCount,
                                     std::int64_t duration, double frameRate);
    // Media-time position of a frame (pure): D*frame/N + 0.5, truncated, clamped to 0..D.
    static std::int64_t MediaTimeOfFrame(std::int64_t frame, std::int64_t frameCount,
                                         std::int64_t duration);

    // --- state, read by the window and the tests ---
    int State() const { return m_nState.load(); }
    int OutputMode() const { return m_nOutputMode.load(); }
    std::int64_t CurrentFrame() const { return m_llCurrentFrame.load(); }
    std::int64_t FrameCount() const { return m_llFrameCount; }
    // User-interface thread: where a decode that reached the end found the stream's last frames
    // missing (a last picture the decoder gives up), the graph counts the frames it reaches; the
    // count, the slider's range and the steps follow it. An atomic read: the graph is not waited
    // for.
    void FollowReachedCount();
    std::int64_t Duration() const { return m_llDuration; }
    double FrameRate() const { return m_dFrameRate; }
    const outputs::BITMAPINFOHEADER& InfoHeader() const { return m_bmiHeader; }
    const outputs::BITMAPFILEHEADER& FileHeader() const { return m_bmfHeader; }
    // Rotation, pixel aspect, codec and rate of the current graph's stream (user-interface
    // thread); defaults before the first build.
    const decode::StreamFacts& StreamFacts() const { return m_streamFacts; }
    // Why the video stopped before its end, when a read or the decoder failed (see
    // MediaGraph::streamError()); empty otherwise, and without a video. User-interface thread.
    std::string StreamError() const;
    // Whether the video's file is still the one opened (MediaGraph::sourceChange()): empty while
    // it is, and without a video; else the line that says how it changed. User-interface
    // thread, or the streaming thread from inside the run's dispatch (the video stays open).
    std::string SourceChange() const;
    // At the end of a batch range: when the video changed while it was read, says so (an error)
    // and ends the process with code 4 instead of calling the range done; true then.
    bool EndIfSourceChanged();
    bool HasGraph() const { return m_graph != nullptr; }
    bool FramePositions() const { return m_dFrameRate > 0; }
    // Frames the AVI conversion has put into its file (any thread).
    std::int64_t AviFramesWritten() const { return m_avi.framesWritten(); }
    // Distinct frames a batch job has written (and verified, when asked) so far.
    std::int64_t BatchFramesWritten() const { return m_batchFramesWritten.load(); }
    // Index of the highest frame a batch job has written, or -1 before the first.
    std::int64_t LastBatchFrameWritten() const { return m_lastBatchFrame.load(); }
    // Images the image sequence has written since it was last switched on or the current run
    // began, whichever came last.
    std::int64_t SequenceFramesWritten() const { return m_sequenceFramesWritten.load(); }
    std::uint64_t CurrentRunNumber() const { return m_runNumber.load(); }
    // Waiter threads started and not yet joined (for leak checks). A waiter whose report has been
    // posted is joined by the next call; one that still waits for its graph is counted.
    std::size_t WaiterCount();

    // The interval between message pumps of the streaming thread (ms).
    static constexpr std::uint32_t kPumpInterval = 2000;

  private:
    // Makes `opened` the document's graph (or reports why there is none), as BuildGraph does
    // after its open.
    void InstallGraph(decode::OpenResult opened, bool toRun = false);
    // Hands a graph that is not wanted to a reaper thread, so that this thread does not wait for
    // its streaming thread to end.
    void Reap(std::unique_ptr<decode::MediaGraph> graph);
    void ReleaseGraph();
    void PauseOrResume(GraphRun& run);
    // A batch job that picks its frames (a list, or key frames) knows them only once a headless run
    // has planned them against the video (SetBatchTargets); started without them, it would write
    // nothing. True (and the user told) when a run must not start for that.
    bool RefusePickedJobWithoutTargets();
    // User-interface thread, before `run` is told to run: paces it as the playback speed says.
    void StartPacing(const GraphRun& run);
    // Streaming thread: holds frame `index` until it is due, when it is paced; returns whether.
    bool PaceFrame(GraphRun& run, std::int64_t index, double sampleTime);
    void StartWaiter(const std::shared_ptr<GraphRun>& run, std::uint64_t runNumber);
    void WriteSnapshot(GraphRun& run, const std::uint8_t* buffer, int length);
    void DispatchBatch(GraphRun& run, BatchCursor* cursor, double sampleTime,
                       const std::uint8_t* buffer, int length);
    // The batch file of the frame the dispatch stands on (m_llCurrentFrame).
    void QueueBatchFile(GraphRun& run, double sampleTime, const std::uint8_t* buffer, int length);
    // Streaming thread: says which frames of the batch range (on its step) the decoder passed
    // without giving them, now that `frame` came, and moves run.batchNext past it.
    void ReportBatchGap(GraphRun& run, std::int64_t frame, std::int64_t last, std::int64_t step);
    // Hands a frame (described by `info`: 24-bit, or a deep frame) to the encoders; a frame they
    // refuse is reported like a failed write.
    void QueueImage(const outputs::BITMAPINFOHEADER& info, const std::uint8_t* buffer, int length,
                    outputs::ImageFile file);
    void MakeEncoders(unsigned workers,
                      std::function<void(const outputs::ImageFile&)> beforeEncode = {},
                      std::size_t memoryBytes = 0);
    void DispatchOutput(GraphRun& run, int mode, std::uint32_t series, double sampleTime,
                        const std::uint8_t* buffer, int length);
    // Switches an output mode on and seeks to frame 0 as one step for the dispatch.
    void SwitchOutputOn(int mode);
    void DispatchAvi(GraphRun& run, const std::uint8_t* buffer);
    // Leaves OUTPUT_AVI for OUTPUT_NONE unless the user has chosen another mode meanwhile.
    void LeaveAviMode();
    // Streaming thread, after every frame added to an AVI file: lets the prompter serve windows of
    // this thread, at most once every kPumpInterval ms.
    void PumpPendingMessages();
    void ReportWriteFailure(const std::string& message);
    void JoinFinishedWaiters(bool all);

    DocumentView* m_pView;                   // set at construction
    Prompter* m_pPrompter;                   // set at construction
    GraphOpener m_opener;                    // user-interface thread
    outputs::CompressorChooser* m_pChooser;  // streaming thread (AVI writer creation)

    std::string m_strPathName;  // user-interface thread
    std::string m_strTitle;     // user-interface thread

    // Which frames reach the view (it holds the display timer's event, m_hFrameEvent).
    DisplayHandOff m_display;
    // The AVI conversion and its file.
    AviConversion m_avi;
    // Playback at the video's rate: the speed asked for (user-interface thread; 0: none) and the
    // pacer that holds the streaming thread until each frame is due.
    double m_playbackSpeed = 0;
    PlaybackPacer m_pacer;
    // The frame sought last while paused, until the graph runs again; user-interface thread.
    std::optional<std::int64_t> m_llAskedFrame;

    // The current graph; user-interface thread only. Its streaming thread reaches it through the
    // GraphRun that it was given.
    std::shared_ptr<GraphRun> m_graph;
    std::uint64_t m_nextGraphId = 1;  // user-interface thread
    // Id of the current graph's run, 0 while there is none. Written on the UI thread under
    // m_outputSwitchMutex; read anywhere, and by the dispatch under that lock where it decides
    // to write, so that a retired run writes nothing once its successor may have begun.
    std::atomic<std::uint64_t> m_currentGraphId{0};

    // Shared with the streaming thread, each read and written whole.
    std::atomic<int> m_nState{STATE_IDLE};
    std::atomic<int> m_nOutputMode{OUTPUT_NONE};
    std::atomic<std::int64_t> m_llCurrentFrame{0};
    std::atomic<bool> m_bWritesOff{false};  // see SetDryRun and StopWriting
    // Switching a conversion on sets the mode and seeks to frame 0; the dispatch reads the mode
    // together with whether its frame is from before that seek, and whether its run is still
    // the current one. Held for those few reads and writes only, never across a write, a message
    // or a wait: by the UI thread in SwitchOutputOn, ReleaseGraph and BuildGraph, by the
    // streaming thread in OnFrameBuffer.
    std::mutex m_outputSwitchMutex;
    // Which switching-on of the image sequence, in which run, its files belong to: bumped by the
    // UI thread (a switching-on, a new run) under m_outputSwitchMutex and m_sequenceCountMutex,
    // read by the dispatch under the first (with the mode), so that each file carries the
    // sequence it was taken for.
    std::atomic<std::uint32_t> m_sequenceSeries{0};
    // The running number of image-sequence files that every run of this document takes from
    // (GraphRun::sequenceNumbers); set once, any thread.
    const std::shared_ptr<outputs::SequenceNumbering> m_sequenceNumbers =
        std::make_shared<outputs::SequenceNumbering>();
    // Number of the latest Run; a waiter's report counts only for the run that started it.
    std::atomic<std::uint64_t> m_runNumber{0};

    // Stream measures of the current graph, for the user-interface thread (the streaming thread
    // reads its GraphRun's copy). The frame count falls to the frames a run reaches when the run
    // finds the stream's last frames missing (OnAnalysisFinished).
    std::int64_t m_llDuration = 0;
    std::int64_t m_llFrameCount = 0;
    double m_dFrameRate = 0;
    outputs::BITMAPINFOHEADER m_bmiHeader{};
    outputs::BITMAPFILEHEADER m_bmfHeader{};
    decode::StreamFacts m_streamFacts;

    // Output failures are reported once per graph: reset by a build, set by the streaming thread.
    std::atomic<bool> m_reportedWriteFailure{false};
    // Files written, counted by the encoders' written handler (one call at a time, in frame
    // order); read anywhere. Batch files once per index; sequence files only those of the
    // current series (m_sequenceSeries), reset by the user-interface thread when the sequence is
    // switched on: the handler's check and count and that reset are made under
    // m_sequenceCountMutex, so a file of an earlier sequence, written late, is never counted.
    std::atomic<std::int64_t> m_batchFramesWritten{0};
    std::int64_t m_highestBatchFrame = INT64_MIN;  // the written handler only
    std::atomic<std::int64_t> m_lastBatchFrame{-1};
    std::atomic<std::int64_t> m_sequenceFramesWritten{0};
    std::mutex m_sequenceCountMutex;
    // The sequence's pass in progress, for the status bar: restarted with each new series (UI
    // thread, under m_sequenceCountMutex), told of each image taken by the dispatch.
    SequencePass m_sequencePass;

    // Encodes and writes the image files of sequences and batch jobs. Created with the document
    // (replaced only before the first frame); streaming threads submit, its workers call back.
    std::unique_ptr<outputs::EncoderPool> m_encoders;

    // Waiter threads and retired graphs being released; guarded by m_threadsMutex (the UI and
    // the streaming thread both start waiters).
    struct Waiter {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex m_threadsMutex;
    std::vector<Waiter> m_waiters;
    std::vector<std::thread> m_reapers;

    // Opens begun with BeginOpen (user-interface thread). The first member to go, after the
    // destructor's body: opens still in flight are called off and joined there.
    BackgroundOpens m_opens;

    // Throttle of the streaming thread's message pump (g_dwLastPumpTick); streaming threads.
    std::atomic<std::uint32_t> m_lastPumpTick{0};
    std::atomic<bool> m_pumpedOnce{false};
};

// Which frames a graph opened for `job` (null: none) gives at 16 bits per component: only a batch
// job's, only for png and tiff images, and as its OUT_DEPTH says (automatic: where the video has
// more than 8 bits per component). The window, snapshots, sequences and AVI files stay 8-bit.
decode::DeepPixels DeepPixelsFor(const ExtractSettings* job);

// True when a pump is due: `now` (ms tick) is at least 2000 ms after `last`, with an unsigned
// difference so that the tick counter's wrap-around does no harm. The first call (`never`) pumps.
bool PumpDue(std::uint32_t now, std::uint32_t last, bool never);

}  // namespace kadrillo::processing
