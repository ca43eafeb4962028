/*
 * Shows the key bindings and mouse actions in a read-only table of two columns with a Close
 * button. Rows() gathers the texts without needing a window, and the constructor sizes the grid
 * from them before filling it.
 */
#include "app/keys_dialog.h"

#include <algorithm>

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QTableWidget>
#include <QVBoxLayout>

#include "processing/command_rules.h"

namespace kadrillo::app {

// The key passes through QKeySequence, so the text is in the platform's own spelling.
QString CKeysDlg::KeyText(const char* keys) {
    return QKeySequence(QString::fromLatin1(keys)).toString(QKeySequence::NativeText);
}

QList<QStringList> CKeysDlg::Rows() {
    QList<QStringList> rows;
    for (const processing::KeyBinding& k : processing::KeyBindings()) {
        rows.append({KeyText(k.keys), QString::fromUtf8(k.does)});
    }
    for (const processing::MouseAction& m : processing::MouseActions()) {
        rows.append({QString::fromUtf8(m.action), QString::fromUtf8(m.does)});
    }
    return rows;
}

CKeysDlg::CKeysDlg(QWidget* parent) : QDialog(parent), m_table(new QTableWidget(this)) {
    setObjectName("keysDialog");
    setWindowTitle(QStringLiteral("Keys - Kadrillo"));
    auto* note = new QLabel(QStringLiteral("The keys work whichever control has the focus."), this);

    const QList<QStringList> rows = Rows();
    m_table->setObjectName("keys");
    m_table->setColumnCount(2);
    m_table->setRowCount(static_cast<int>(rows.size()));
    m_table->setHorizontalHeaderLabels({QStringLiteral("Key or mouse"), QStringLiteral("Does")});
    m_table->verticalHeader()->setVisible(false);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    // The grid has its rows and columns by now, as setItem needs a cell that exists; the table
    // then owns the item.
    for (int r = 0; r < rows.size(); ++r) {
        for (int c = 0; c < 2; ++c) {
            m_table->setItem(r, c, new QTableWidgetItem(rows[r][c]));
        }
    }
    // Measured once the texts are in, as `wanted` sums the widths.
    m_table->resizeColumnsToContents();
    m_table->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_table->horizontalHeader()->setStretchLastSection(true);
    // Wide enough to show every row whole, where the screen allows.
    const int wanted = m_table->columnWidth(0) + m_table->columnWidth(1) + 60;

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // Close has the reject role, so its press arrives as rejected.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(note);
    layout->addWidget(m_table, 1);
    layout->addWidget(buttons);
    // Columns of 100 and 300 want 460 and get 560.
    resize(std::clamp(wanted, 560, 1000), 480);
}

}  // namespace kadrillo::app
