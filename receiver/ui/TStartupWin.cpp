/*
 * Builds a parentless window with a title bar but no window buttons, showing two fixed lines, the
 * first in a larger bold font. The caller owns it through the returned pointer and decides when it
 * goes.
 */
#include "receiver/ui/TStartupWin.h"

#include <QLabel>
#include <QVBoxLayout>

namespace korvex::ui {

std::unique_ptr<QWidget> makeStartupWin(const QString& caption) {
    auto w = std::make_unique<QWidget>(nullptr,
                                       Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    w->setObjectName("TStartupWin");
    w->setWindowTitle(caption);
    auto* v = new QVBoxLayout(w.get());
    auto* a = new QLabel("Inicializando Servidor KORVEX...");
    QFont f = a->font();
    f.setPointSize(f.pointSize() + 4);
    f.setBold(true);
    a->setFont(f);
    v->addWidget(a);
    v->addWidget(new QLabel("Carregando Buffer de Eventos..."));
    w->resize(360, 100);
    return w;
}

}  // namespace korvex::ui
