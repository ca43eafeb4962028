#include "ui/tessel_view.h"

#include <QLabel>
#include <QMetaObject>
#include <QProxyStyle>
#include <QResizeEvent>
#include <QSignalBlocker>
#include <QSlider>
#include <algorithm>
#include <cmath>

#include "processing/tessel_doc.h"

namespace kadrillo::ui {

namespace {

// Carries a frame copy through a queued call; the lambda must be copyable, the copy is not.
using FrameHolder = std::shared_ptr<std::unique_ptr<std::uint8_t[]>>;

// A left click on the groove moves the handle to the point clicked (and a drag goes on from
// there), instead of paging towards it.
class JumpToClickStyle : public QProxyStyle {
  public:
    using QProxyStyle::QProxyStyle;
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == QStyle::SH_Slider_AbsoluteSetButtons) {
            return Qt::LeftButton;
        }
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

}  // namespace

CTesselView::CTesselView(QWidget* parent)
    : QWidget(parent),
      m_picture(new SPicBox(this)),
      m_status(new QLabel(this)),
      m_time(new QLabel(this)),
      m_facts(new QLabel(this)),
      m_slider(new QSlider(Qt::Horizontal, this)) {
    m_status->setObjectName("status");
    m_time->setObjectName("time");
    m_time->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_time->setToolTip(QStringLiteral("Time of the frame shown (h:mm:ss.mmm)"));
    m_facts->setObjectName("pictureFacts");
    m_facts->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_facts->setToolTip(
        QStringLiteral("Picture type of the frame shown (I, P or B), as the decoder gives it, and "
                       "whether it is a key frame (Ctrl+Left, Ctrl+Right: the previous and next "
                       "key frame)"));
    m_picture->setObjectName("picture");
    m_slider->setObjectName("slider");
    m_slider->setRange(0, 0);
    m_slider->setTickPosition(QSlider::NoTicks);
    m_slider->setPageStep(10);
    auto* style = new JumpToClickStyle(m_slider->style()->name());
    style->setParent(m_slider);
    m_slider->setStyle(style);
    SetStatus(IdleText());

    // Every change of the position seeks, including each step of a drag; positions the view
    // sets itself from a frame number are set with the signals blocked.
    connect(m_slider, &QSlider::valueChanged, this, &CTesselView::OnSliderValue);
    connect(&m_displayTimer, &QTimer::timeout, this, [this]() {
        if (m_pDoc) {
            m_pDoc->SignalFrameEvent();
        }
    });
    resize(kFormWidth, kFormHeight);
}

CTesselView::~CTesselView() = default;

QString CTesselView::IdleText() {
    return QStringLiteral("Not analyzing. Open a video file and push \"start\".");
}

QString CTesselView::CancelledText() {
    return QStringLiteral("Opening cancelled");
}

QString CTesselView::FrameText(std::int32_t index, std::int64_t frameCount) {
    const auto last = static_cast<std::int32_t>(frameCount - 1);
    return QStringLiteral("Analyzing... Frame: %1/[0,%2]").arg(index).arg(last);
}

QString CTesselView::PictureText(char type, bool key) {
    const bool named = type != '?' && type != '\0';
    if (!named) {
        return key ? QStringLiteral("key frame") : QString();
    }
    const QString letter = QString(QLatin1Char(type));
    return key ? QStringLiteral("%1, key frame").arg(letter)
               : QStringLiteral("%1 frame").arg(letter);
}

QString CTesselView::TimeText(double seconds) {
    if (!std::isfinite(seconds)) {
        return QStringLiteral("-:--:--.---");
    }
    const QString sign = seconds < 0 ? QStringLiteral("-") : QString();
    const auto ms = static_cast<long long>(std::llround(std::fabs(seconds) * 1000.0));
    return QStringLiteral("%1%2:%3:%4.%5")
        .arg(sign)
        .arg(ms / 3600000)
        .arg(ms / 60000 % 60, 2, 10, QLatin1Char('0'))
        .arg(ms / 1000 % 60, 2, 10, QLatin1Char('0'))
        .arg(ms % 1000, 3, 10, QLatin1Char('0'));
}

void CTesselView::ShowNotice(const QString& text) {
    SetStatus(text);
}

void CTesselView::SetStatus(const QString& text) {
    m_strStatus = text;
    m_status->setText(m_strStatus);
}

// --- layout ------------------------------------------------------------------------------------

void CTesselView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const QRect client = rect();
    OnSize(client.left(), client.top(), client.width(), client.height());
}

void CTesselView::OnSize(int left, int top, int width, int height) {
    // The picture takes everything above the band; the status line (as wide as the form) and
    // the slider share the band, one row each.
    m_picture->setGeometry(left, top, width, std::max(0, height - kBandHeight));
    const int timeWidth = std::min(
        width, m_time->fontMetrics().horizontalAdvance(QStringLiteral("00:00:00.000")) + 8);
    // The picture's facts between the two, as wide as their longest text.
    const int factsWidth =
        std::min(width - timeWidth,
                 m_facts->fontMetrics().horizontalAdvance(QStringLiteral("B, key frame")) + 8);
    m_status->setGeometry(left, top + height - kBandHeight, width - timeWidth - factsWidth,
                          kRowHeight);
    m_facts->setGeometry(left + width - timeWidth - factsWidth, top + height - kBandHeight,
                         factsWidth, kRowHeight);
    m_time->setGeometry(left + width - timeWidth, top + height - kBandHeight, timeWidth,
                        kRowHeight);
    m_slider->setGeometry(left, top + height - kRowHeight, width, kRowHeight);
}

void CTesselView::OnInitialUpdate() {
    QWidget* frame = window();
    if (frame != this) {
        const int dx = std::max(0, width() - kFormWidth);
        const int dy = std::max(0, height() - kFormHeight);
        if (dx > 0 || dy > 0) {
            frame->resize(frame->width() - dx, frame->height() - dy);
        }
    }
    if (m_pDoc && !m_pDoc->GetPathName().empty()) {
        m_pDoc->BeginOpen(m_pDoc->GetPathName());
    }
}

// --- calls on the user-interface thread --------------------------------------------------------

void CTesselView::setImageFormat(const outputs::BITMAPINFOHEADER& header) {
    // The document's stream facts belong to the graph this format comes from.
    double aspect = 1.0;
    if (m_pDoc) {
        const decode::PixelAspect& pa = m_pDoc->StreamFacts().pixelAspect;
        if (pa.num > 0 && pa.den > 0) {
            aspect = static_cast<double>(pa.num) / pa.den;
        }
    }
    m_picture->SetPixelAspect(aspect);
    m_picture->SetImageFormat(&header);
}

void CTesselView::clearPicture() {
    m_picture->SetImageData(nullptr, 0);
}

void CTesselView::repaintAll() {
    repaint();
}

void CTesselView::resetDisplay() {
    {
        const QSignalBlocker block(m_slider);
        m_slider->setValue(0);
    }
    m_picture->SetImageData(nullptr, 0);
    SetStatus(IdleText());
    m_time->clear();
    m_facts->clear();
}

void CTesselView::setSliderRange(std::int32_t maximum) {
    const QSignalBlocker block(m_slider);  // a range that clamps the position is no seek
    m_slider->setRange(0, std::max<std::int32_t>(0, maximum));
    m_slider->setTickInterval(1);
    m_slider->setTickPosition(QSlider::TicksBelow);
}

void CTesselView::startDisplayTimer(int milliseconds) {
    m_displayTimer.start(milliseconds);
}

void CTesselView::OnSliderValue(int position) {
    if (m_pDoc) {
        // The frame sought is shown even when it arrives before the next display tick: a
        // paused graph delivers it alone, and nothing later would show it.
        m_pDoc->SignalFrameEvent();
        m_pDoc->SeekToFrame(position);
    }
}

// --- posts from other threads ------------------------------------------------------------------

void CTesselView::postFrameImage(std::unique_ptr<std::uint8_t[]> copy, std::int32_t length) {
    FrameHolder holder = std::make_shared<std::unique_ptr<std::uint8_t[]>>(std::move(copy));
    QMetaObject::invokeMethod(
        this,
        [this, holder, length]() {
            OnFrameImage(holder->get(), length);
            holder->reset();
        },
        Qt::QueuedConnection);
}

void CTesselView::postFrameNumber(std::int32_t index, double sampleTime) {
    QMetaObject::invokeMethod(
        this, [this, index, sampleTime]() { OnFrameNumber(index, sampleTime); },
        Qt::QueuedConnection);
}

void CTesselView::postAnalysisFinished(std::uint64_t run) {
    QMetaObject::invokeMethod(
        this,
        [this, run]() {
            if (m_pDoc) {
                m_pDoc->OnAnalysisFinished(run);
            }
        },
        Qt::QueuedConnection);
}

void CTesselView::postOpenProgress(std::uint64_t open, int percent) {
    QMetaObject::invokeMethod(
        this,
        [this, open, percent]() {
            // Reports of an open that has been replaced or taken are late: nothing to show.
            if (m_pDoc && m_pDoc->OpenInFlight() == open) {
                emit OpenProgressed(percent);
            }
        },
        Qt::QueuedConnection);
}

void CTesselView::postOpenFinished(std::uint64_t open) {
    QMetaObject::invokeMethod(
        this,
        [this, open]() {
            if (!m_pDoc) {
                return;
            }
            const processing::OpenOutcome outcome = m_pDoc->OnOpenFinished(open);
            if (outcome == processing::OpenOutcome::Cancelled) {
                SetStatus(CancelledText());
            }
            emit OpenEnded(outcome);
        },
        Qt::QueuedConnection);
}

void CTesselView::OnFrameImage(const std::uint8_t* pixels, std::int32_t length) {
    m_picture->SetImageData(pixels, length);
    m_picture->RedrawImage();
}

void CTesselView::OnFrameNumber(std::int32_t index, double sampleTime) {
    {
        const QSignalBlocker block(m_slider);
        m_slider->setValue(index);
    }
    SetStatus(FrameText(index, m_pDoc ? m_pDoc->FrameCount() : 0));
    m_time->setText(TimeText(sampleTime));
    // Its picture came before it and is painted: paced playback may hand over the next one.
    if (m_pDoc) {
        m_pDoc->FrameShown();
    }
    // The streaming thread kept the frame's facts before it posted this.
    const auto facts = m_pDoc ? m_pDoc->PictureFactsOf(index) : std::nullopt;
    m_facts->setText(facts ? PictureText(facts->type, facts->key) : QString());
}

}  // namespace kadrillo::ui
