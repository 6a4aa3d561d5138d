#pragma once
// The message boxes of the tool's windows, replaceable (tests answer them without a screen).

#include <QString>
#include <QWidget>
#include <functional>

namespace korvex::cadastro {

struct Mensagens {
    // An error box with an OK button.
    std::function<void(QWidget* parent, const QString& text)> erro;
    // A question with Yes and No; true for Yes.
    std::function<bool(QWidget* parent, const QString& text)> confirma;

    static Mensagens& atual();
};

}  // namespace korvex::cadastro
