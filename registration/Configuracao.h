#pragma once

#include <string>
#include <vector>

#include "common/settings/SettingsRecord.h"

namespace korvex::cadastro {

using settings::SafeText;

// The registration tool's settings (its own Configuracao.ini): where the receiver is and on
// which ports it serves the tool. Same scanner as the receiver's file, with the tool's rules
// (80-character lines, values end at a blank).
class Configuracao : public settings::SettingsRecord {
  public:
    explicit Configuracao(std::string arquivo = "Configuracao.ini");

    void ler();
    static std::vector<std::string> modeloPadrao();

    struct {
        SafeText Porta;  // the receiver's download relay port
    } servidor;
    struct {
        SafeText Endereco;
        SafeText Porta;  // the receiver's sync and registration port
    } sincronismo;
};

}  // namespace korvex::cadastro
