/*
 * Presents the module table as a five-column read-only grid whose cells data() reads from the
 * table on demand, so the model keeps only the row count, the marked row and the address map.
 * rowCount() reports the cached count, so refresh() must run after the table changes. setMarked
 * and setIps each repaint through the same change signals.
 */
#include "receiver/ui/ModuleGridModel.h"

#include <QApplication>
#include <QColor>
#include <QPalette>

#include "receiver/table/TabelaKorvex.h"
#include "receiver/ui/UiText.h"

namespace korvex::ui {

namespace {
constexpr int kColumns = 5;
}

ModuleGridModel::ModuleGridModel(TabelaKorvex& table, QObject* parent)
    : QAbstractTableModel(parent), table_(table), rows_(table.Count()) {}

int ModuleGridModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : rows_;
}

int ModuleGridModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumns;
}

QString ModuleGridModel::timeoutText(int seconds) {
    // Example: 3725 gives "01:02:05 (3725)", since 3725 / 3600 = 1 hour, 3725 / 60 % 60 = 2
    // minutes and 3725 % 60 = 5 seconds.
    if (seconds == 0) return QStringLiteral("padr\u00E3o");
    return QString::asprintf("%02d:%02d:%02d (%d)", seconds / 3600, seconds / 60 % 60, seconds % 60,
                             seconds);
}

QVariant ModuleGridModel::headerData(int section, Qt::Orientation o, int role) const {
    if (o != Qt::Horizontal || section < 0 || section >= kColumns) return {};
    if (role == Qt::DisplayRole) {
        static const char* const names[] = {"", "ID ZEPT", "Status", "Timeout", "IP address"};
        return QString(names[section]);
    }
    if (role == Qt::ToolTipRole && section == 4)
        return qs(
            "Endere\xE7o IP de cada m\xF3"
            "dulo on line, atualizado a cada minuto e por \"Listar IPs...\"");
    return {};
}

QVariant ModuleGridModel::data(const QModelIndex& index, int role) const {
    // Rows at or past the cached count answer nothing.
    if (!index.isValid() || index.row() >= rows_) return {};
    const int row = index.row();
    const int col = index.column();
    if (role == Qt::DisplayRole) {
        switch (col) {
            case 0:
                return row == marked_ ? QStringLiteral("\u25B6") : QString();
            case 1:
                return qs(table_.FieldText(row, "ID_ZEPT"));
            case 2: {
                int s = status(row);
                // Any number other than 0 or 1 shows "upload"; a non-numeric field converts to 0
                // and shows "off line".
                return s == 0 ? "off line" : s == 1 ? "on line" : "upload";
            }
            case 3:
                return timeoutText(
                    QString::fromStdString(table_.FieldText(row, "TIMEOUT")).toInt());
            case 4:
                return ips_.value(qs(table_.FieldText(row, "ID_ZEPT")));
        }
    } else if (role == Qt::ForegroundRole && col == 2) {
        int s = status(row);
        // The colours follow the same three cases: red, blue, and purple for the rest.
        return QColor(s == 0 ? Qt::red : s == 1 ? Qt::blue : QColor(128, 0, 128));
    } else if (role == Qt::BackgroundRole && col == 0) {
        return QApplication::palette().button();
    }
    return {};
}

void ModuleGridModel::refresh() {
    int n = table_.Count();
    // A changed count needs a reset so that views add or drop rows; the same count only repaints
    // every cell.
    if (n != rows_) {
        beginResetModel();
        rows_ = n;
        endResetModel();
    } else if (rows_ > 0) {
        emit dataChanged(index(0, 0), index(rows_ - 1, kColumns - 1));
    }
}

void ModuleGridModel::setMarked(int row) {
    marked_ = row;
    // Only column 0 repaints, because the marker is the only cell that depends on marked_.
    if (rows_ > 0) emit dataChanged(index(0, 0), index(rows_ - 1, 0));
}

void ModuleGridModel::setIps(QHash<QString, QString> ips) {
    ips_ = std::move(ips);
    refresh();
}

int ModuleGridModel::status(int row) const {
    return QString::fromStdString(table_.FieldText(row, "STATUS")).toInt();
}

}  // namespace korvex::ui
