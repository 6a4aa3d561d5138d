/*
 * Supplies the module grid's cell text and painting from the shared list. Row 0 of both the model
 * and the painter is the header, drawn from the three titles, and any other row r reads entry r -
 * 1 through EntryAt. The model's data gives display text only, while the painter draws every cell
 * itself through the same text helper, so the two always agree on what a cell shows.
 */
#include "registration/ui/GradeModulos.h"

#include <QPainter>
#include <QPolygon>

namespace korvex::cadastro {

namespace {
// Indexed by column; the model reports three columns, so only 0 to 2 reach this table.
const char* const kTitulos[3] = {"ID ZEPT", "Status", "Timeout"};

// Column 0 shows the low 16 bits of the identifier as four upper-case hex digits (id 10 gives
// "000A", id 0x1ABCD gives "ABCD"), column 1 the on-line flag, and any other column the time-out
// in decimal.
QString textoCelula(const EntradaKorvex& e, int column) {
    switch (column) {
        case 0:
            return QString::asprintf("%04X", static_cast<unsigned>(e.id) & 0xFFFFu);
        case 1:
            return e.online ? QStringLiteral("on line") : QStringLiteral("off line");
        default:
            return QString::number(e.timeout);
    }
}
}  // namespace

QVariant ModeloGrade::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole || !index.isValid()) return {};
    if (index.row() == 0) return QString::fromLatin1(kTitulos[index.column()]);
    // A row past the end of the list gives a null entry and so an empty value rather than text.
    const EntradaKorvex* e = lista_.EntryAt(index.row() - 1);
    return e ? textoCelula(*e, index.column()) : QVariant();
}

void PintorGrade::paint(QPainter* p, const QStyleOptionViewItem& option,
                        const QModelIndex& index) const {
    // Saved and restored around the cell so the font, pen and brush set here do not carry into the
    // next cell painted.
    p->save();
    // The grid's own font, as in the other windows.
    p->setFont(option.font);
    const QRect r = option.rect;
    const int col = index.column();
    if (index.row() == 0) {
        p->fillRect(r, grade_->palette().color(QPalette::Button));
        p->setPen(Qt::black);
        p->drawText(r.adjusted(kMargem / 2, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                    kTitulos[col]);
        if (lista_.SortColumn() == col) {
            // A small blue triangle at the cell's right end: up ascending, down descending.
            const int x = r.right() - 10, y = r.top() + r.height() / 2;
            QPolygon tri;
            if (lista_.Ascending())
                tri << QPoint(x, y + 3) << QPoint(x + 8, y + 3) << QPoint(x + 4, y - 4);
            else
                tri << QPoint(x, y - 3) << QPoint(x + 8, y - 3) << QPoint(x + 4, y + 4);
            p->setBrush(Qt::blue);
            p->setPen(Qt::black);
            p->drawPolygon(tri);
        }
    } else if (const EntradaKorvex* e = lista_.EntryAt(index.row() - 1)) {
        // The selected row is shaded grey only while the grid itself has focus; text is blue for
        // on-line modules and red for off-line ones.
        const bool focused = grade_->hasFocus() && grade_->currentIndex().row() == index.row();
        p->fillRect(r, focused ? QColor(192, 192, 192) : QColor(Qt::white));
        p->setPen(e->online ? Qt::blue : Qt::red);
        p->drawText(r.adjusted(kMargem / 2, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                    textoCelula(*e, col));
    } else {
        // A row with no entry behind it is blanked white instead of showing stale text.
        p->fillRect(r, Qt::white);
    }
    p->restore();
}

}  // namespace korvex::cadastro
