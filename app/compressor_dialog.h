#pragma once
// The question which compressor an AVI file is written with: a dialog with the compressors this
// machine has, their quality where they take one, and the key-frame interval where they have
// one; and the chooser that asks it on the user-interface thread for the streaming thread.

#include <QDialog>
#include <QPointer>
#include <optional>
#include <vector>

#include "outputs/compressor_choice.h"
#include "ui/ui_thread_call.h"

class QCheckBox;
class QLabel;
class QListWidget;
class QSlider;
class QSpinBox;

namespace kadrillo::app {

class CCompressorDialog : public QDialog {
    Q_OBJECT

  public:
    // The first compressor is selected at the start. User-interface thread.
    explicit CCompressorDialog(std::vector<outputs::AviCompressor> available,
                               QWidget* parent = nullptr);

    // What the dialog says now: the selected compressor; its quality (0..100) when it takes one
    // and the user did not leave it at the compressor's default, else -1; key frames every
    // frame (the only interval Kadrillo's AVI files use).
    outputs::CompressorChoice Choice() const;
    // Shows an earlier answer: its compressor selected (when this list has it) and its quality.
    void Preselect(const outputs::CompressorChoice& choice);

    // Parts, for tests.
    QListWidget* list() const { return m_list; }
    QCheckBox* defaultQuality() const { return m_defaultQuality; }
    QSlider* quality() const { return m_quality; }
    QSpinBox* keyFrames() const { return m_keyFrames; }

  private:
    void OnSelection();

    std::vector<outputs::AviCompressor> m_available;
    QListWidget* m_list;
    QCheckBox* m_defaultQuality;
    QSlider* m_quality;
    QSpinBox* m_qualityValue;
    QLabel* m_keyFramesLabel;
    QSpinBox* m_keyFrames;
};

// Asks the dialog on the user-interface thread; the calling (streaming) thread waits for the
// answer. A cancelled dialog, or a window that is closing, answers "nothing chosen". The dialog
// opens on the compressor and quality chosen last, across restarts too: the answer is kept with
// the other settings (QSettings, section kSection), and a compressor kept there that this
// machine no longer has leaves the dialog on its first.
class DialogCompressorChooser : public outputs::CompressorChooser {
  public:
    static constexpr const char* kSection = "Compressor";

    // `calls` must outlive the chooser; `parent` (may be null) is the dialog's parent window.
    DialogCompressorChooser(ui::UiThreadCall& calls, QWidget* parent = nullptr);

    std::optional<outputs::CompressorChoice> choose(
        const std::vector<outputs::AviCompressor>& available) override;

  private:
    ui::UiThreadCall& m_calls;
    QPointer<QWidget> m_parent;                       // user-interface thread
    std::optional<outputs::CompressorChoice> m_last;  // user-interface thread
};

}  // namespace kadrillo::app
