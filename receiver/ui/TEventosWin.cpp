/*
 * Shows the event buffer in a dialog. TEventosWin takes snapshots of the buffer it was given, and
 * TEventGrid slices each entry's fixed-position text into columns, keeping the delivered flag on
 * column TX. Snapshots are taken every five seconds, on showing, when a buffer is set and after
 * Limpar; with no buffer set, nothing is read.
 */
#include "receiver/ui/TEventosWin.h"

#include <QHeaderView>
#include <QPushButton>
#include <QResizeEvent>
#include <QTimer>

#include "common/widgets/GridColumns.h"
#include "receiver/ui/UiText.h"

namespace korvex::ui {

namespace {

// A field of an event log line by its 1-based positions; short lines give short fields.
QString field(const std::string& line, std::size_t first, std::size_t last) {
    // Example: with positions 47 to 57, a 50-character line gives characters 47 to 50 and a
    // 40-character line gives nothing. substr clamps the length, so only the start needs a check.
    if (line.size() < first) return {};
    return qs(std::string_view(line).substr(first - 1, last - first + 1));
}

}  // namespace

TEventGrid::TEventGrid(QWidget* parent) : QTableWidget(parent) {
    setObjectName("TEventGrid");
    setColumnCount(8);
    setHorizontalHeaderLabels({"", "TX", "Data", "ID ZEPT", "Cliente",
                               qs("C\xF3"
                                  "digo do Evento"),
                               qs("Parti\xE7\xE3o"), "User/Sector"});
    horizontalHeader()->setMinimumSectionSize(12);
    QFont hf = horizontalHeader()->font();
    hf.setPointSize(8);
    horizontalHeader()->setFont(hf);
    // The classic widths where the fonts allow them, wider where a header or a cell would be
    // cut; the last column takes the rest of the frame.
    const QFont& f = font();
    // Columns 0 and 1 have fixed widths; each of the others takes its classic width or the width
    // of its sample text, whichever is larger.
    widgets::fitColumns(this, {12, 16, std::max(100, widgets::textWidth(f, {"00/00 00:00"}, 6)),
                               std::max(45, widgets::textWidth(f, {"0000"}, 6)),
                               std::max(45, widgets::textWidth(f, {"0000"}, 6)),
                               std::max(90, widgets::textWidth(f, {"0000"}, 6)),
                               std::max(45, widgets::textWidth(f, {"00"}, 6)),
                               std::max(70, widgets::textWidth(f, {"000"}, 6))});
    verticalHeader()->hide();
    verticalHeader()->setDefaultSectionSize(16);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setStyleSheet("QTableWidget { selection-background-color: aqua; selection-color: black; }");
    setIconSize(QSize(16, 16));
    // The pictures are used only if both files load; otherwise column TX shows no icon, but the
    // delivered flag is still stored.
    pictures_ = ok_.load(imageFile("ok.bmp")) && notok_.load(imageFile("notok.bmp"));
    setRowCount(1);
}

void TEventGrid::SetEntries(std::vector<OneEvent> entries) {
    entries_ = std::move(entries);
    const int n = static_cast<int>(entries_.size());
    // An empty snapshot keeps one row and clears its cells, so the grid never drops to zero rows.
    setRowCount(n == 0 ? 1 : n);
    if (n == 0) clearContents();
    for (int r = 0; r < n; ++r) {
        const OneEvent& e = entries_[static_cast<std::size_t>(r)];
        const std::string& t = e.text;
        // Columns 0 and 1 get no text; the others are slices of the entry at fixed 1-based
        // positions, such as "Data" from 47 to 57.
        const QString cells[] = {QString(),        QString(),        field(t, 47, 57),
                                 field(t, 6, 9),   field(t, 13, 16), field(t, 17, 20),
                                 field(t, 21, 22), field(t, 23, 25)};
        for (int c = 0; c < 8; ++c) {
            QTableWidgetItem* it = item(r, c);
            // Items are reused across refreshes and are created only where a cell has none yet.
            if (!it) {
                it = new QTableWidgetItem;
                setItem(r, c, it);
            }
            it->setText(cells[c]);
        }
        QTableWidgetItem* tx = item(r, 1);
        // The delivered flag is kept under UserRole so it can be read back without relying on the
        // icon.
        tx->setData(Qt::UserRole, e.delivered);
        if (pictures_) tx->setIcon(QIcon(e.delivered ? ok_ : notok_));
    }
}

void TEventGrid::SelectLast() {
    if (rowCount() > 0) selectRow(rowCount() - 1);
}

TEventosWin::TEventosWin(QWidget* parent) : QDialog(parent) {
    setObjectName("TEventosWin");
    setWindowTitle("Eventos Recebidos");
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    grid_ = new TEventGrid(this);
    grid_->move(8, 8);
    // Wide enough for every column of the grid, which the window's edges frame.
    resize(std::max(482, widgets::widthForColumns(grid_) + 26), 531);
    limpar_ = new QPushButton("&Limpar", this);
    limpar_->setObjectName("btLimpar");
    ok_ = new QPushButton("OK", this);
    ok_->setObjectName("btOK");
    connect(limpar_, &QPushButton::clicked, this, [this] { Limpar(); });
    connect(ok_, &QPushButton::clicked, this, [this] { close(); });
    timer_ = new QTimer(this);
    // The refresh runs whether or not the dialog is visible; Refresh returns at once when no
    // buffer is set.
    timer_->setInterval(5000);
    connect(timer_, &QTimer::timeout, this, [this] { Refresh(); });
    timer_->start();
}

void TEventosWin::SetBuffer(EventBuffer* buffer) {
    buffer_ = buffer;
    Refresh();
}

void TEventosWin::Refresh() {
    if (!buffer_) return;
    std::vector<OneEvent> all;
    buffer_->Snapshot(all);
    grid_->SetEntries(std::move(all));
}

void TEventosWin::Limpar() {
    // The buffer's DeliverAll runs first so that the refresh shows its effect.
    if (buffer_) buffer_->DeliverAll();
    Refresh();
}

void TEventosWin::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    Refresh();
}

void TEventosWin::resizeEvent(QResizeEvent* e) {
    QDialog::resizeEvent(e);
    const int w = width(), h = height();
    // The grid keeps an 8-pixel margin and leaves 100 pixels below it, where the buttons sit 70
    // pixels above the bottom edge.
    grid_->setGeometry(8, 8, w - 26, h - 100);
    ok_->move(w - 100, h - 70);
    limpar_->move(w - 200, h - 70);
}

}  // namespace korvex::ui
