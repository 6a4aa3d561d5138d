#pragma once

#include <QAbstractTableModel>
#include <QHash>
#include <QString>

namespace korvex {
class TabelaKorvex;
}

namespace korvex::ui {

// The main window's module grid: the rows are the table's records, read from the table
// whenever a cell is painted; the row count follows the record count at every refresh.
// Column 4 holds the address of each module as the engine's connection list gave it last.
class ModuleGridModel final : public QAbstractTableModel {
  public:
    ModuleGridModel(TabelaKorvex& table, QObject* parent);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant headerData(int section, Qt::Orientation o, int role) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    // Follows the table: a new row count resets the view, otherwise the cells repaint.
    void refresh();
    // The row that carries the selection triangle (-1 none).
    void setMarked(int row);
    // Column 4 by identifier; rows without one show nothing.
    void setIps(QHash<QString, QString> ips);

    // Hours, minutes and seconds of a module's time-out with the seconds in brackets, or
    // "padrão" for 0.
    static QString timeoutText(int seconds);

  private:
    int status(int row) const;

    TabelaKorvex& table_;
    int rows_ = 0;
    int marked_ = -1;
    QHash<QString, QString> ips_;
};

}  // namespace korvex::ui
