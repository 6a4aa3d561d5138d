#pragma once
// Column widths measured in the font a grid draws with, so that no header or cell text is cut
// whatever font the desktop gives; both programs' grids use them.

#include <QFontMetrics>
#include <QHeaderView>
#include <QScrollBar>
#include <QStringList>
#include <QStyle>
#include <QTableView>
#include <algorithm>
#include <vector>

namespace korvex::widgets {

// The width that shows every one of `texts` whole in `font`, with `padding` pixels besides.
inline int textWidth(const QFont& font, const QStringList& texts, int padding) {
    QFontMetrics fm(font);
    int w = 0;
    for (const QString& t : texts) w = std::max(w, fm.horizontalAdvance(t));
    return w + padding;
}

// What a header section needs to show its text whole: the header's own size hint (its font,
// the style's margins, the sort indicator when one is shown).
inline int headerWidth(const QTableView* view, int column) {
    return view->horizontalHeader()->sectionSizeHint(column);
}

// Each column as wide as its header text needs, and never narrower than `minimum` (widths
// of the columns' contents); the last column then takes what is left of the frame.
inline void fitColumns(QTableView* view, const std::vector<int>& minimum) {
    const int n = view->model() ? view->model()->columnCount() : 0;
    for (int c = 0; c < n; ++c) {
        const int least = c < static_cast<int>(minimum.size()) ? minimum[c] : 0;
        view->setColumnWidth(c, std::max(least, headerWidth(view, c)));
    }
    view->horizontalHeader()->setStretchLastSection(true);
}

// The width of a view that shows all its columns without a horizontal scroll bar, the
// vertical one included.
inline int widthForColumns(const QTableView* view) {
    int w = 2 * view->frameWidth();
    const int n = view->model() ? view->model()->columnCount() : 0;
    for (int c = 0; c < n; ++c) w += view->columnWidth(c);
    if (view->verticalHeader()->isVisible()) w += view->verticalHeader()->width();
    return w + view->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, view);
}

}  // namespace korvex::widgets
