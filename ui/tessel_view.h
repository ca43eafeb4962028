#pragma once
// CTesselView: the analysis form. The picture box on top, one status line below it, and the
// frame slider at the bottom. It is the document's view: the user-interface thread's calls act
// at once, the streaming and waiter threads' posts are queued to the user-interface thread in
// the order they were posted. Every move of the slider seeks, and also lets the frame sought
// through to the display, so that a seek while paused shows its frame however soon it follows
// the last frame shown. A click on the slider's groove jumps straight to the point clicked.
//
// An open in the background (CTesselDoc::BeginOpen) posts its progress and its end here: the
// view hands the end to the document, says "Opening cancelled" on its status line when the open
// was called off, and tells the window of both through its signals.
//
// Threads: user-interface thread, except the post* functions (any thread).

#include <QString>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <memory>

#include "processing/document_view.h"
#include "processing/tessel_doc.h"
#include "ui/pic_box.h"

class QLabel;
class QSlider;

namespace kadrillo::processing {
class CTesselDoc;
}

namespace kadrillo::ui {

class CTesselView : public QWidget, public processing::DocumentView {
    Q_OBJECT

  public:
    // The form's own size: a 640x480 picture over the 40 pixels of status line and slider.
    static constexpr int kFormWidth = 640;
    static constexpr int kFormHeight = 520;
    // Height of the band under the picture (status line and slider), and of each of its rows.
    static constexpr int kBandHeight = 40;
    static constexpr int kRowHeight = 20;
    // The display timer's number, for the record; it is a QTimer of this view.
    static constexpr int IDT_DISPLAY = 1;

    explicit CTesselView(QWidget* parent = nullptr);
    ~CTesselView() override;

    // The document the view serves; must outlive the view's use of it (set once, before
    // anything is posted).
    void SetDocument(processing::CTesselDoc* doc) { m_pDoc = doc; }
    processing::CTesselDoc* GetDocument() const { return m_pDoc; }

    // After the window is first shown: shrinks the window so that the form is no larger than
    // its own size, then begins to open the document's video (in the background).
    void OnInitialUpdate();

    // Puts `text` in the status line until the next frame or video (a file that cannot be opened).
    void ShowNotice(const QString& text);

    // Status texts.
    static QString IdleText();
    static QString FrameText(std::int32_t index, std::int64_t frameCount);
    // The picture facts of the frame shown: "P frame", "I, key frame"; "key frame" alone when the
    // decoder gives no type ('?'), and nothing when it says neither.
    static QString PictureText(char type, bool key);
    // A frame's time, h:mm:ss.mmm (0:01:02.480), from its sample time in seconds; negative times
    // get a minus sign, and a time that is not a number shows as "-:--:--.---".
    static QString TimeText(double seconds);

    // --- processing::DocumentView ---
    void setImageFormat(const outputs::BITMAPINFOHEADER& header) override;
    void clearPicture() override;
    void repaintAll() override;
    void resetDisplay() override;
    void setSliderRange(std::int32_t maximum) override;
    void startDisplayTimer(int milliseconds) override;
    void postFrameImage(std::unique_ptr<std::uint8_t[]> copy, std::int32_t length) override;
    void postFrameNumber(std::int32_t index, double sampleTime) override;
    void postAnalysisFinished(std::uint64_t run) override;
    void postOpenProgress(std::uint64_t open, int percent) override;
    void postOpenFinished(std::uint64_t open) override;

    // The status line's text for an open that was called off.
    static QString CancelledText();

  signals:
    // The document's open in flight has come this far (percent, rising to 100).
    void OpenProgressed(int percent);
    // An open has ended, and the document has taken its result (OnOpenFinished).
    void OpenEnded(kadrillo::processing::OpenOutcome outcome);

  public:
    // Parts, for the window and the tests.
    SPicBox* picture() const { return m_picture; }
    QLabel* statusLine() const { return m_status; }
    QLabel* timeLabel() const { return m_time; }
    QLabel* pictureFactsLabel() const { return m_facts; }
    QSlider* slider() const { return m_slider; }
    const QString& statusText() const { return m_strStatus; }
    const QTimer& displayTimer() const { return m_displayTimer; }

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void OnSize(int left, int top, int width, int height);
    void OnFrameImage(const std::uint8_t* pixels, std::int32_t length);
    void OnFrameNumber(std::int32_t index, double sampleTime);
    void OnSliderValue(int position);
    void SetStatus(const QString& text);

    processing::CTesselDoc* m_pDoc = nullptr;
    SPicBox* m_picture;
    QLabel* m_status;
    QLabel* m_time;   // the shown frame's time, at the right end of the status line
    QLabel* m_facts;  // the shown frame's picture type and key mark, left of its time
    QSlider* m_slider;
    QString m_strStatus;
    QTimer m_displayTimer;  // IDT_DISPLAY
};

}  // namespace kadrillo::ui
