// cadastro: the registration tool. Works in its folder (--dir, else the working directory):
// Configuracao.ini and Configuracao.cfg.

#include <unistd.h>

#include <QApplication>
#include <QScreen>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "registration/ui/TForm1.h"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
            if (::chdir(argv[i + 1]) != 0) {
                std::fprintf(stderr, "cadastro: pasta %s: %s\n", argv[i + 1], std::strerror(errno));
                return 1;
            }
            ++i;
        } else if (std::strcmp(argv[i], "--help") == 0) {
            std::printf("uso: cadastro [--dir PASTA]\n");
            return 0;
        }
    }
    QApplication app(argc, argv);
    korvex::cadastro::TForm1 w;
    w.show();
    // Centred on the screen.
    if (QScreen* s = w.screen()) w.move(s->availableGeometry().center() - w.rect().center());
    return app.exec();
}
