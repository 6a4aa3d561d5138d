/*
 * Checks the registration tool's Configuracao, which has its own short template with only
 * [servidor] Porta and [sincronismo] Endereco and Porta. Values end at a blank, and keys outside
 * those two sections are ignored. A save writes only the template's keys, with their current
 * values.
 */
#include <gtest/gtest.h>

#include "registration/Configuracao.h"
#include "tests/support/TempDir.h"

using korvex::cadastro::Configuracao;
using korvex::test::readFile;
using korvex::test::ScopedCwd;
using korvex::test::TempDir;
using korvex::test::writeFile;

TEST(ToolSettingsTest, FreshStartWritesTheToolTemplate) {
    TempDir dir;
    ScopedCwd cwd(dir.path());
    // With no file, the tool template is written, and its values are what the object then holds.
    Configuracao cfg;
    EXPECT_EQ(
        readFile(dir / "Configuracao.ini"),
        "#Arquivo de Configura\xE7\xE3o Monitor GPRS\r\n"
        "#Cadastro KORVEX para Linux - equipe KORVEX\r\n"
        "#N\xE3o editar este arquivo manualmente!\r\n"
        "\r\n[servidor]\r\nPorta=1800\r\n[sincronismo]\r\nEndereco=localhost\r\nPorta=4000\r\n"
        "#End of File\r\n");
    EXPECT_EQ(cfg.servidor.Porta.get(), "1800");
    EXPECT_EQ(cfg.sincronismo.Endereco.get(), "localhost");
    EXPECT_EQ(cfg.sincronismo.Porta.get(), "4000");
}

TEST(ToolSettingsTest, ValuesEndAtABlankAndSaveKeepsOnlyTheTemplate) {
    TempDir dir;
    ScopedCwd cwd(dir.path());
    writeFile(dir / "Configuracao.ini",
              "[sincronismo]\r\nEndereco=10.0.0.9 # main\r\n[avisos]\r\nPorta=1\r\n"
              "[servidor]\r\nPorta=1801\r\nextra=1\r\n");
    Configuracao cfg;
    EXPECT_EQ(cfg.sincronismo.Endereco.get(), "10.0.0.9");
    // The Porta under [avisos] is not read, so [sincronismo] Porta keeps 4000.
    EXPECT_EQ(cfg.sincronismo.Porta.get(), "4000");  // the [avisos] key does not count
    EXPECT_EQ(cfg.servidor.Porta.get(), "1801");
    cfg.salvar();
    std::string text = readFile(dir / "Configuracao.ini");
    EXPECT_EQ(text.find("extra"), std::string::npos);
    EXPECT_NE(text.find("\r\nEndereco=10.0.0.9\r\n"), std::string::npos);
    // In the tool template, [sincronismo] follows [servidor] Porta directly, with no blank line
    // between them.
    EXPECT_NE(text.find("\r\nPorta=1801\r\n[sincronismo]"), std::string::npos);
}
