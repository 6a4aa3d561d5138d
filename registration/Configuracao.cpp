/*
 * Supplies the text written as a new settings file, then binds three keys to the servidor and
 * sincronismo fields with their fallback values, and loads the file and reads the fields, in that
 * order.
 */
#include "registration/Configuracao.h"

namespace korvex::cadastro {

std::vector<std::string> Configuracao::modeloPadrao() {
    return {
        "#Arquivo de Configura\xE7\xE3o Monitor GPRS",
        "#Cadastro KORVEX para Linux - equipe KORVEX",
        "#N\xE3o editar este arquivo manualmente!",
        "",
        "[servidor]",
        "Porta=1800",
        "[sincronismo]",
        "Endereco=localhost",
        "Porta=4000",
        "#End of File",
    };
}

Configuracao::Configuracao(std::string arquivo)
    : SettingsRecord(std::move(arquivo), settings::toolRules(), modeloPadrao()) {
    keys_ = {
        settings::bindText("[servidor]", "Porta", servidor.Porta, "1800"),
        settings::bindText("[sincronismo]", "Endereco", sincronismo.Endereco, "10.1.1.1"),
        settings::bindText("[sincronismo]", "Porta", sincronismo.Porta, "4000"),
    };
    carregar();
    ler();
}

void Configuracao::ler() {
    lerCampos();
}

}  // namespace korvex::cadastro
