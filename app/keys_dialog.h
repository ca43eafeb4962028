#pragma once
// Help > Keys: every key of the window and every mouse action, listed from the key table the
// window binds its keys from (processing/command_rules.h), so the list and the keys cannot
// disagree. A window of its own beside the main window, not modal: it can stay open while the
// keys are tried.
//
// Threads: user-interface thread.

#include <QDialog>
#include <QList>
#include <QString>
#include <QStringList>

class QTableWidget;

namespace kadrillo::app {

class CKeysDlg : public QDialog {
    Q_OBJECT

  public:
    explicit CKeysDlg(QWidget* parent = nullptr);

    // The rows listed, in order: each key row (the key as this platform writes it) then each
    // mouse action; two cells a row, what to press or do and what it does.
    static QList<QStringList> Rows();
    // A key of the key table as the list writes it ("Ctrl+O", "Esc").
    static QString KeyText(const char* keys);

    QTableWidget* table() const { return m_table; }

  private:
    QTableWidget* m_table;
};

}  // namespace kadrillo::app
