#pragma once
// The main window's module grid (StringGrid1): row 0 is the header row, drawn like the others
// and selectable; row r shows entry r - 1 of the list. Every cell is painted by the window.

#include <QAbstractTableModel>
#include <QStyledItemDelegate>
#include <QTableView>

#include "registration/ListaKorvex.h"

namespace korvex::cadastro {

class ModeloGrade : public QAbstractTableModel {
  public:
    explicit ModeloGrade(const ListaKorvex& lista, QObject* parent = nullptr)
        : QAbstractTableModel(parent), lista_(lista) {}
    int rowCount(const QModelIndex& = {}) const override { return lista_.Count() + 1; }
    int columnCount(const QModelIndex& = {}) const override { return 3; }
    // The cell's text (for tests and accessibility; painting is the delegate's).
    QVariant data(const QModelIndex& index, int role) const override;
    // The row count follows the list.
    void recarregar() {
        beginResetModel();
        endResetModel();
    }
    const ListaKorvex& lista() const { return lista_; }

  private:
    const ListaKorvex& lista_;
};

class PintorGrade : public QStyledItemDelegate {
  public:
    PintorGrade(const ListaKorvex& lista, QTableView* grade)
        : QStyledItemDelegate(grade), lista_(lista), grade_(grade) {}
    void paint(QPainter* p, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

    // Text starts this many pixels in from the cell's left edge; the sort triangle takes this
    // many at the header cell's right end.
    static constexpr int kMargem = 6;
    static constexpr int kTriangulo = 14;

  private:
    const ListaKorvex& lista_;
    QTableView* grade_;
};

}  // namespace korvex::cadastro
