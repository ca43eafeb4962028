#pragma once
// The "About Kadrillo" box: name, version, what decodes the video, and OK.

#include <QDialog>

class QLabel;

namespace kadrillo::app {

class CAboutDlg : public QDialog {
    Q_OBJECT

  public:
    explicit CAboutDlg(QWidget* parent = nullptr);

    // The sentence that says what the program uses to read video.
    static QString DecodingText();
    static QString VersionText();
};

}  // namespace kadrillo::app
