/*
 * Builds the About dialog: an icon beside a column of three texts, two of them from the static
 * text functions, above an OK button that closes the box through accept().
 */
#include "app/about_box.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "app/toolbar_icons.h"

#ifndef KADRILLO_VERSION
// Stands in when the build defines no version; a build that does must give a quoted literal, since
// QStringLiteral takes no run-time string.
#define KADRILLO_VERSION "unknown"
#endif

namespace kadrillo::app {

QString CAboutDlg::VersionText() {
    return QStringLiteral("Kadrillo, Version %1").arg(QStringLiteral(KADRILLO_VERSION));
}

QString CAboutDlg::DecodingText() {
    return QStringLiteral(
        "Kadrillo reads and decodes video frame by frame with FFmpeg's libraries "
        "(libavformat, libavcodec and libswscale), and writes AVI files with them too.");
}

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("About Kadrillo"));
    auto* icon = new QLabel(this);
    icon->setPixmap(MakeToolIcon(ToolIcon::Application).pixmap(32, 32));
    // The label is as tall as the text column, and a QLabel centres its pixmap vertically by
    // default.
    icon->setAlignment(Qt::AlignTop);

    auto* version = new QLabel(VersionText(), this);
    auto* decoding = new QLabel(DecodingText(), this);
    decoding->setObjectName("decoding");
    // Without wrapping, the long sentence would be cut off at the fixed width set below.
    decoding->setWordWrap(true);
    auto* purpose = new QLabel(QStringLiteral("For looking at video one frame at a time."), this);

    auto* text = new QVBoxLayout;
    text->addWidget(version);
    text->addWidget(purpose);
    text->addWidget(decoding);
    auto* top = new QHBoxLayout;
    top->addWidget(icon);
    top->addLayout(text, 1);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    // Installed on the dialog, this layout adopts top, which already holds text, so none needs
    // deleting.
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(buttons);
    setFixedWidth(380);
}

}  // namespace kadrillo::app
