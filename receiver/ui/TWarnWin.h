#pragma once

#include <QDialog>

class QMediaPlayer;
class QAudioOutput;
class QTimer;

namespace korvex::ui {

// "Aviso": more modules are on line than the settings allow. The siren (Imagens/sirene.wav)
// loops while the window is shown; a missing file or audio device leaves it silent.
class TWarnWin : public QDialog {
  public:
    explicit TWarnWin(QWidget* parent = nullptr);
    ~TWarnWin() override;
    void ShowWarning();
    void Acknowledge();  // "OK"
    int Plays() const { return plays_; }
    bool Looping() const;

  protected:
    void showEvent(QShowEvent* e) override;

  private:
    void play();

    QMediaPlayer* player_ = nullptr;
    QAudioOutput* audio_ = nullptr;
    QTimer* timer_;
    int plays_ = 0;  // how many times the siren was started
};

}  // namespace korvex::ui
