#pragma once

#include <QDialog>
#include <QString>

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
    // The sound file (default: sirene.wav of the folder Imagens); before the first showing.
    void SetSound(const QString& path) { sound_ = path; }

  protected:
    void showEvent(QShowEvent* e) override;

  private:
    void play();

    QMediaPlayer* player_ = nullptr;
    QAudioOutput* audio_ = nullptr;
    QTimer* timer_;
    QString sound_;
    int plays_ = 0;  // how many times the siren was started
};

}  // namespace korvex::ui
