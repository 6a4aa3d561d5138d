/*
 * Creates, on first call, the one shared Mensagens whose default handlers open real Qt message
 * boxes; tests replace its members to answer without a screen.
 */
#include "registration/ui/Mensagens.h"

#include <QMessageBox>

namespace korvex::cadastro {

Mensagens& Mensagens::atual() {
    static Mensagens m{
        [](QWidget* parent, const QString& text) {
            QMessageBox::critical(parent, QString(), text, QMessageBox::Ok);
        },
        [](QWidget* parent, const QString& text) {
            return QMessageBox::question(parent, QString(), text,
                                         QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
        },
    };
    return m;
}

}  // namespace korvex::cadastro
