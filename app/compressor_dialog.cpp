/*
 * Lets the user pick an AVI compressor and its quality in a modal dialog, and remembers the answer
 * between runs. The chooser reads the kept answer from the settings when it is built. Each request
 * with a non-empty list then builds a fresh dialog inside a call to the user-interface thread,
 * preselects the last answer, and on OK reads the new one back and stores it. Within the dialog,
 * OnSelection brings the controls in line with the selected row and the default-quality box.
 */
#include "app/compressor_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

namespace kadrillo::app {

CCompressorDialog::CCompressorDialog(std::vector<outputs::AviCompressor> available, QWidget* parent)
    : QDialog(parent),
      m_available(std::move(available)),
      m_list(new QListWidget(this)),
      m_defaultQuality(new QCheckBox(QStringLiteral("Compressor's own default"), this)),
      m_quality(new QSlider(Qt::Horizontal, this)),
      m_qualityValue(new QSpinBox(this)),
      m_keyFramesLabel(new QLabel(QStringLiteral("Key frame every"), this)),
      m_keyFrames(new QSpinBox(this)) {
    setWindowTitle(QStringLiteral("Video Compression"));
    // Rows are added in the order of m_available and never sorted, so a row number is also an
    // index into that vector. OnSelection, Choice and Preselect all rely on this.
    for (const auto& c : m_available) {
        m_list->addItem(QString::fromStdString(c.displayName));
    }

    m_quality->setRange(0, 100);
    m_quality->setValue(75);
    m_qualityValue->setRange(0, 100);
    m_qualityValue->setValue(75);
    m_defaultQuality->setChecked(true);
    // The slider and the spin box drive each other. The loop ends because setValue emits
    // valueChanged only when the value really changes.
    connect(m_quality, &QSlider::valueChanged, m_qualityValue, &QSpinBox::setValue);
    connect(m_qualityValue, &QSpinBox::valueChanged, m_quality, &QSlider::setValue);
    connect(m_defaultQuality, &QCheckBox::toggled, this, &CCompressorDialog::OnSelection);

    // Kadrillo's AVI files store every frame as a key frame, so that any frame can be cut out
    // alone: the interval is shown for the compressors that have one, fixed at 1.
    m_keyFrames->setRange(1, 1);
    m_keyFrames->setValue(1);
    m_keyFrames->setSuffix(QStringLiteral(" frame"));
    m_keyFrames->setEnabled(false);
    m_keyFrames->setToolTip(
        QStringLiteral("Every frame is stored as a key frame, so any frame can be cut out alone."));

    auto* grid = new QGridLayout;
    grid->addWidget(new QLabel(QStringLiteral("Quality:"), this), 0, 0);
    grid->addWidget(m_quality, 0, 1);
    grid->addWidget(m_qualityValue, 0, 2);
    grid->addWidget(m_defaultQuality, 1, 1, 1, 2);
    grid->addWidget(m_keyFramesLabel, 2, 0);
    grid->addWidget(m_keyFrames, 2, 1, 1, 2, Qt::AlignLeft);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    buttons->button(QDialogButtonBox::Ok)->setEnabled(!m_available.empty());

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Compressor:"), this));
    layout->addWidget(m_list);
    layout->addLayout(grid);
    layout->addWidget(buttons);

    connect(m_list, &QListWidget::currentRowChanged, this, &CCompressorDialog::OnSelection);
    if (!m_available.empty()) {
        m_list->setCurrentRow(0);
    }
    // With an empty list no row change is signalled, so this call is what disables the quality
    // controls and hides the key-frame ones.
    OnSelection();
}

void CCompressorDialog::OnSelection() {
    const int row = m_list->currentRow();
    // currentRow() is -1 when nothing is selected.
    const bool valid = row >= 0 && row < static_cast<int>(m_available.size());
    const bool hasQuality = valid && m_available[static_cast<std::size_t>(row)].hasQuality;
    const bool hasKeyFrames =
        valid && m_available[static_cast<std::size_t>(row)].hasKeyFrameInterval;
    m_defaultQuality->setEnabled(hasQuality);
    m_quality->setEnabled(hasQuality && !m_defaultQuality->isChecked());
    m_qualityValue->setEnabled(m_quality->isEnabled());
    m_keyFramesLabel->setVisible(hasKeyFrames);
    m_keyFrames->setVisible(hasKeyFrames);
}

outputs::CompressorChoice CCompressorDialog::Choice() const {
    outputs::CompressorChoice choice;
    const int row = m_list->currentRow();
    if (row < 0 || row >= static_cast<int>(m_available.size())) {
        // With no row selected the caller gets a default-constructed choice.
        return choice;
    }
    choice.compressor = m_available[static_cast<std::size_t>(row)];
    // With the slider at 60, this gives 60 if the default box is clear, and -1 if it is ticked or
    // the compressor takes no quality.
    choice.quality =
        choice.compressor.hasQuality && !m_defaultQuality->isChecked() ? m_quality->value() : -1;
    choice.keyFrameInterval = 1;
    return choice;
}

void CCompressorDialog::Preselect(const outputs::CompressorChoice& choice) {
    for (std::size_t i = 0; i < m_available.size(); ++i) {
        // Both fields must match, so entries that share an encoder but differ in code stay
        // distinct. Without a match the selected row stays, yet the quality below is still
        // applied.
        if (m_available[i].encoderName == choice.compressor.encoderName &&
            m_available[i].fourcc == choice.compressor.fourcc) {
            m_list->setCurrentRow(static_cast<int>(i));
            break;
        }
    }
    m_defaultQuality->setChecked(choice.quality < 0);
    if (choice.quality >= 0) {
        m_quality->setValue(choice.quality);
    }
    // The setters above signal only on a change, so the controls are refreshed here in any case.
    OnSelection();
}

namespace {

// The answer kept in the settings: the compressor by its encoder and four-character code (as
// Preselect finds it in the list), and its quality.
std::optional<outputs::CompressorChoice> ReadKeptChoice() {
    QSettings settings;
    settings.beginGroup(QString::fromLatin1(DialogCompressorChooser::kSection));
    const QString encoder = settings.value(QStringLiteral("Encoder")).toString();
    if (encoder.isEmpty()) {
        return std::nullopt;
    }
    outputs::CompressorChoice choice;
    // Only the two identifying fields are restored; the compressor's other fields keep their
    // defaults, so this value serves to find the full entry in a list.
    choice.compressor.encoderName = encoder.toStdString();
    choice.compressor.fourcc = settings.value(QStringLiteral("FourCC")).toUInt();
    bool ok = false;
    const int quality = settings.value(QStringLiteral("Quality"), -1).toInt(&ok);
    // A failed conversion yields 0, a valid quality, hence the check of ok. A stored 150 or
    // unreadable text becomes -1, while 80 stays 80.
    choice.quality = ok && quality >= 0 && quality <= 100 ? quality : -1;
    return choice;
}

void KeepChoice(const outputs::CompressorChoice& choice) {
    QSettings settings;
    settings.beginGroup(QString::fromLatin1(DialogCompressorChooser::kSection));
    settings.setValue(QStringLiteral("Encoder"),
                      QString::fromStdString(choice.compressor.encoderName));
    settings.setValue(QStringLiteral("FourCC"), choice.compressor.fourcc);
    settings.setValue(QStringLiteral("Quality"), choice.quality);
}

}  // namespace

DialogCompressorChooser::DialogCompressorChooser(ui::UiThreadCall& calls, QWidget* parent)
    : m_calls(calls), m_parent(parent), m_last(ReadKeptChoice()) {}

std::optional<outputs::CompressorChoice> DialogCompressorChooser::choose(
    const std::vector<outputs::AviCompressor>& available) {
    std::optional<outputs::CompressorChoice> answer;
    if (available.empty()) {
        return answer;
    }
    // Capturing by reference works because this thread waits for the call. If the dialog is
    // cancelled, answer stays empty and both m_last and the settings keep the earlier choice.
    m_calls.Call([&]() {
        // The QPointer gives null once the parent window is destroyed, and the dialog then opens
        // without a parent.
        CCompressorDialog dialog(available, m_parent.data());
        if (m_last) {
            dialog.Preselect(*m_last);
        }
        if (dialog.exec() == QDialog::Accepted) {
            answer = dialog.Choice();
            m_last = answer;
            KeepChoice(*answer);
        }
    });
    return answer;
}

}  // namespace kadrillo::app
