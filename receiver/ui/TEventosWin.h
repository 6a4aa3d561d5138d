#pragma once

#include <QDialog>
#include <QPixmap>
#include <QTableWidget>
#include <vector>

#include "receiver/output/EventBuffer.h"

class QPushButton;
class QTimer;

namespace korvex::ui {

// The event grid: one row per entry of a snapshot of the event buffer, with the delivered or
// pending picture in column "TX".
class TEventGrid : public QTableWidget {
  public:
    explicit TEventGrid(QWidget* parent = nullptr);
    void SetEntries(std::vector<OneEvent> entries);
    void SelectLast();
    const std::vector<OneEvent>& Entries() const { return entries_; }

  private:
    std::vector<OneEvent> entries_;
    QPixmap ok_, notok_;
    bool pictures_ = false;
};

// "Eventos Recebidos": the event buffer, refreshed every 5 seconds, on showing and after
// "&Limpar", which discards every pending event.
class TEventosWin : public QDialog {
  public:
    explicit TEventosWin(QWidget* parent = nullptr);
    void SetBuffer(EventBuffer* buffer);
    void SelectLast() { grid_->SelectLast(); }
    void Refresh();
    void Limpar();
    TEventGrid* Grid() const { return grid_; }

  protected:
    void showEvent(QShowEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

  private:
    EventBuffer* buffer_ = nullptr;
    TEventGrid* grid_;
    QPushButton* limpar_;
    QPushButton* ok_;
    QTimer* timer_;
};

}  // namespace korvex::ui
