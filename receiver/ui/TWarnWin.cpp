/*
 * Shows the on-line warning and loops a siren while the window is visible. The player is built at
 * the first showing from the chosen or the default sound. A 200 ms timer then restarts the sound
 * whenever it stops, and Acknowledge stops both and closes the window.
 */
#include "receiver/ui/TWarnWin.h"

#include <QAudioOutput>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMediaPlayer>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "receiver/ui/UiText.h"

namespace korvex::ui {

TWarnWin::TWarnWin(QWidget* parent) : QDialog(parent) {
    setObjectName("TWarnWin");
    setWindowTitle("Aviso");
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    auto* v = new QVBoxLayout(this);
    auto* big =
        new QLabel(qs("Aten\xE7\xE3o:     M\xF3"
                      "dulos On line"));
    big->setObjectName("Label1");
    QFont f = big->font();
    f.setPointSize(16);
    f.setBold(true);
    big->setFont(f);
    auto* text =
        new QLabel(qs("O n\xFAmero de m\xF3"
                      "dulos On line ultrapassou o programado."));
    text->setObjectName("Label2");
    auto* ok = new QPushButton("OK");
    ok->setObjectName("btOK");
    v->addWidget(big);
    v->addWidget(text);
    v->addWidget(ok, 0, Qt::AlignHCenter);
    connect(ok, &QPushButton::clicked, this, [this] { Acknowledge(); });
    timer_ = new QTimer(this);
    timer_->setInterval(200);
    connect(timer_, &QTimer::timeout, this, [this] {
        // A sound that cannot be played (no file, no audio device) leaves the warning silent.
        if (!player_ || player_->error() != QMediaPlayer::NoError) return;
        // Restarting from this poll makes the loop a check every 200 ms, so up to 200 ms may pass
        // between plays.
        if (player_->playbackState() != QMediaPlayer::PlayingState) play();
    });
}

TWarnWin::~TWarnWin() {
    timer_->stop();
    if (player_) player_->stop();
}

void TWarnWin::ShowWarning() {
    show();
    raise();
    activateWindow();
}

bool TWarnWin::Looping() const {
    return timer_->isActive();
}

void TWarnWin::play() {
    ++plays_;
    // Rewinds so that each start plays the whole sound from its beginning.
    player_->setPosition(0);
    player_->play();
}

void TWarnWin::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    // The player is created only once, so a sound set after the first showing is not used.
    if (!player_) {
        player_ = new QMediaPlayer(this);
        audio_ = new QAudioOutput(this);
        player_->setAudioOutput(audio_);
        player_->setSource(
            QUrl::fromLocalFile(sound_.isEmpty() ? imageFile("sirene.wav") : sound_));
    }
    // A repeated showing while the siren loops neither restarts it nor adds to the play count.
    if (!timer_->isActive()) {
        play();
        timer_->start();
    }
}

void TWarnWin::Acknowledge() {
    timer_->stop();
    if (player_) player_->stop();
    close();
}

}  // namespace korvex::ui
