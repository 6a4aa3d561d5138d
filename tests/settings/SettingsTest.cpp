/*
 * Checks how the receiver's Configuracao reads, creates and saves Configuracao.ini, and how the
 * shared settings scanner splits lines, cuts them and converts integers. Each ConfigFolder test
 * runs in a fresh temporary folder that is also the working directory, so constructing a
 * Configuracao finds or creates the file there. A missing file is written from the template, while
 * a present file is only read, so keys absent from it take their absent values. salvar() rewrites
 * the file from the template with the current values, and some tests build that expected text by
 * editing expectedTemplate(). The last tests call the scanner functions directly, without any
 * file.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <system_error>
#include <thread>

#include "common/settings/LineScanner.h"
#include "common/util/Files.h"
#include "receiver/config/Configuracao.h"
#include "tests/support/TempDir.h"

using korvex::Configuracao;
using korvex::test::readFile;
using korvex::test::ScopedCwd;
using korvex::test::TempDir;
using korvex::test::writeFile;
namespace settings = korvex::settings;

namespace {

// A settings file in a fresh folder that is the working directory for the test.
class ConfigFolder : public ::testing::Test {
  protected:
    // Members are built in declaration order and destroyed in reverse, so the folder exists before
    // the working directory moves into it, and the old working directory is restored before the
    // folder goes.
    TempDir dir;
    ScopedCwd cwd{dir.path()};
    void write(const std::string& text) { writeFile(dir / "Configuracao.ini", text); }
    std::string onDisk() { return readFile(dir / "Configuracao.ini"); }
};

// These are the exact bytes Configuracao writes when no file exists, with CRLF line ends and "#End
// of File" last. Tests replace or insert at that marker to add sections.
std::string expectedTemplate() {
    return "#Arquivo de Configura\xE7\xE3o Receptor GPRS\r\n"
           "#KORVEX Receiver para Linux - equipe KORVEX\r\n"
           "#N\xE3o editar este arquivo manualmente!\r\n"
           "\r\n"
           "[servidor]\r\nPorta=1733\r\nCliente=0000\r\nHeartBeat=@\r\nTempHeartBeat=30\r\nACK="
           "6\r\n"
           "Codigo_Inicio=1AA0\r\nCodigo_Parar=1AA1\r\nCodigo_Falha=1AA2\r\nMax_Connections=0\r\n"
           "multInst=false\r\nFarlinkPort=1800\r\n\r\n"
           "[serial]\r\nPorta=COM1\r\nTaxa=57600\r\nDados=4#0=4,1=5,2=6,3=7 e 4=8\r\nParada=2\r\n"
           "Fluxo=2\r\nProtocolo=1\r\nHorario=false\r\nZeptFF=false\r\nPartLetra=false\r\n"
           "NumRec=1\r\nNumLine=1\r\nsersync=false\r\nserialIP=localhost\r\nserialTCPPort=4000\r\n"
           "seguraeventos=0\r\ntimeouttx=4000\r\n\r\n"
           "[arquivolog]\r\nEnabled=true\r\npath=Log/logeventos.log\r\n\r\n"
           "[sincronismo]\r\nEnabled=false\r\nFarlink_Acess=false\r\nTipo = false\r\n"
           "Endereco=localhost\r\nPorta=4000\r\nCodigo=1AA3\r\nRestauro=3AA3\r\n\r\n"
           "[licenca]\r\nTempo_Silencio=10\r\nCod_Cliente_Perdido=1AA5\r\nCod_Cliente_Online="
           "3AA6\r\n"
           "Cod_Cliente_Offline=1AA6\r\nCod_Novo_Cliente=1AA7\r\n\r\n"
           "[avancado]\r\napplication_name=KORVEX\r\nbackup_periodico=false\r\npath=Backup/\r\n"
           "backup_interval=24\r\nDelayOffLine=6\r\n\r\n"
           "[avisos]\r\nwarning_online=false\r\nqtdmax_online=0\r\nrepete_online=30\r\n"
           "ChkAvisoOff=false\r\nAvisoOffLine=24\r\nChkEventosAntigos=false\r\n"
           "TempEventosAntigos=2\r\n\r\n"
           "#End of File\r\n";
}

}  // namespace

// With no file, the template is written and then read back, so the values here are the template's.
// They differ from the absent values in the next test, for example Max_Connections 0 against 1500
// and TempHeartBeat 30 against 5.
TEST_F(ConfigFolder, MissingFileWritesTheTemplateAndYieldsNewFileValues) {
    Configuracao cfg;
    EXPECT_EQ(onDisk(), expectedTemplate());
    EXPECT_EQ(cfg.servidor.Porta.get(), "1733");
    EXPECT_EQ(cfg.servidor.Max_Connections, 0);
    EXPECT_EQ(cfg.servidor.TempHeartBeat, 30);
    EXPECT_EQ(cfg.servidor.HeartBeat, '@');
    EXPECT_EQ(cfg.serial.Taxa, 57600);
    EXPECT_EQ(cfg.serial.Dados, 4);  // the comment after the value is not part of it
    EXPECT_TRUE(cfg.arquivolog.Enabled);
    EXPECT_EQ(cfg.arquivolog.path.get(), "Log/logeventos.log");
    EXPECT_EQ(cfg.sincronismo.Endereco.get(), "localhost");
    EXPECT_FALSE(cfg.sincronismo.Tipo);
    EXPECT_EQ(cfg.avancado.path.get(), "Backup/");
    EXPECT_EQ(cfg.avisos.TempEventosAntigos, 2);
    EXPECT_FALSE(cfg.autoRecuperacao);
}

// Here the file exists, so no template is written, and every key missing from it falls back to its
// absent value, for example Taxa 2400 instead of the template's 57600.
TEST_F(ConfigFolder, AbsentKeysTakeTheirAbsentValues) {
    write("[servidor]\nPorta=2000\n");
    Configuracao cfg;
    EXPECT_EQ(cfg.servidor.Porta.get(), "2000");
    EXPECT_EQ(cfg.servidor.FarlinkPort.get(), "1800");
    EXPECT_EQ(cfg.servidor.Max_Connections, 1500);
    EXPECT_EQ(cfg.servidor.TempHeartBeat, 5);
    EXPECT_EQ(cfg.servidor.ACK, 6);
    EXPECT_EQ(cfg.serial.Taxa, 2400);
    EXPECT_EQ(cfg.serial.Porta.get(), "COM1");
    EXPECT_FALSE(cfg.arquivolog.Enabled);
    EXPECT_EQ(cfg.arquivolog.path.get(), "logeventos.log");
    EXPECT_EQ(cfg.sincronismo.Endereco.get(), "10.1.1.1");
    EXPECT_EQ(cfg.avancado.path.get(), "/mnt/publico/");
    EXPECT_EQ(cfg.licenca.Tempo_Silencio, 10);
    EXPECT_EQ(cfg.avisos.repete_online, 30);
    // The file that was there is not replaced by reading it.
    EXPECT_EQ(onDisk(), "[servidor]\nPorta=2000\n");
}

TEST_F(ConfigFolder, ScannerRulesOnValuesKeysAndSections) {
    write(
        "Porta=9999\r\n"  // before any section: ignored
        "[servidor]\r\n"
        "porta=1111\r\n"                // wrong case: ignored
        "   Cliente=1234\r\n"           // indented key
        "ACK=abc\r\n"                   // invalid: 0
        "HeartBeat=\r\n"                // empty character: 0
        "multInst=TRUE\r\n"             // upper case flag: false
        "FarlinkPort=1900 # relay\r\n"  // blank before a comment stays
        "[serial]\r\n"
        "Taxa=9600\r\n"
        "Taxa=fast\r\n"      // invalid second Taxa: unchanged
        "Protocolo=x\r\n"    // invalid: 1
        "timeouttx= -5\r\n"  // leading blank, signed
        "Horario=true\r\n"
        "[outra]\r\n"
        "Cliente=7777\r\n"  // unknown section: ignored
        "[sincronismo]\r\n"
        "Tipo true\r\n"                      // key, blank, value without "="
        "Endereco=\"host#1\" # comment\r\n"  // quoted value keeps its "#"
        "Porta=\"5000\r\n"                   // no closing quote: quote included
        "[avancado]\r\n"
        "application_name=\"Central #2\"\r\n");
    Configuracao cfg;
    // Porta keeps its absent value because the line before any section and the lower-case "porta"
    // are both skipped.
    EXPECT_EQ(cfg.servidor.Porta.get(), "1733");
    EXPECT_EQ(cfg.servidor.Cliente.get(), "1234");
    EXPECT_EQ(cfg.servidor.ACK, 0);
    EXPECT_EQ(cfg.servidor.HeartBeat, 0);
    EXPECT_FALSE(cfg.servidor.multInst);
    // Only the comment is cut from "1900 # relay", which leaves "1900 " with its trailing blank.
    EXPECT_EQ(cfg.servidor.FarlinkPort.get(), "1900 ");
    // The first Taxa=9600 was valid, and the later "fast" cannot be converted, so the earlier
    // value stays.
    EXPECT_EQ(cfg.serial.Taxa, 9600);
    // An invalid Protocolo falls back to 1, while an invalid ACK above becomes 0, so the fallback
    // differs from key to key.
    EXPECT_EQ(cfg.serial.Protocolo, 1);
    EXPECT_EQ(cfg.serial.timeouttx, -5);
    EXPECT_TRUE(cfg.serial.Horario);
    EXPECT_TRUE(cfg.sincronismo.Tipo);
    EXPECT_EQ(cfg.sincronismo.Endereco.get(), "host#1");
    // Without a closing quote, the opening quote stays part of the value.
    EXPECT_EQ(cfg.sincronismo.Porta.get(), "\"5000");
    EXPECT_EQ(cfg.avancado.application_name.get(), "Central #2");
}

// The line is 17 characters of key and "=", plus 581 x's, plus CRLF, 600 bytes in all. It is cut
// to 511 characters, which leaves 511 - 17 = 494 x's in the value.
TEST_F(ConfigFolder, LongLinesAreCutTo511Characters) {
    std::string value(600 - 19, 'x');
    write("[avancado]\r\napplication_name=" + value + "\r\n");
    Configuracao cfg;
    EXPECT_EQ(cfg.avancado.application_name.get().size(), 511u - 17u);
    // Index 1 is the application_name line, because index 0 holds "[avancado]".
    EXPECT_EQ(cfg.linhas()[1].size(), 511u);
}

// Saving drops the hand-written comments, the unknown [extra] section and the comment after Dados.
// It writes "Tipo=" without the template's blanks, and an empty HeartBeat comes back as an empty
// value.
TEST_F(ConfigFolder, SaveRegeneratesTheTemplateWithCurrentValues) {
    write(
        "#my own comment\r\n[servidor]\r\nHeartBeat=\r\nPorta=2000\r\n#another\r\n"
        "[sincronismo]\r\nTipo=true\r\n[extra]\r\nfoo=bar\r\n");
    Configuracao cfg;
    cfg.serial.Dados = 3;
    cfg.avancado.application_name = "Central";
    cfg.salvar();
    std::string text = onDisk();
    EXPECT_EQ(text.find("my own comment"), std::string::npos);
    EXPECT_EQ(text.find("[extra]"), std::string::npos);
    EXPECT_NE(text.find("\r\nHeartBeat=\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nPorta=2000\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nDados=3\r\n"), std::string::npos);  // the comment behind it is gone
    EXPECT_NE(text.find("\r\nTipo=true\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\napplication_name=Central\r\n"), std::string::npos);
    EXPECT_EQ(text.find("Tipo = "), std::string::npos);
    // The first 38 bytes are the template's opening comment line, which the save restores in place
    // of the user's comment.
    EXPECT_EQ(text.substr(0, 38), "#Arquivo de Configura\xE7\xE3o Receptor GPRS");

    // Read back, the saved file gives the same values.
    Configuracao again;
    EXPECT_EQ(again.servidor.HeartBeat, 0);
    EXPECT_EQ(again.servidor.Porta.get(), "2000");
    EXPECT_EQ(again.serial.Dados, 3);
    EXPECT_TRUE(again.sincronismo.Tipo);
}

// [metricas] and [seguranca] are not in the template.
TEST_F(ConfigFolder, OptionalSectionsAreReadWhenPresentAndKeptBySave) {
    {
        // A file made from the template has neither optional section, so every field below shows
        // its default value.
        Configuracao c;  // from the template: no optional section, and none after a save
        EXPECT_FALSE(c.metricas.Enabled.load());
        EXPECT_EQ(c.metricas.Endereco.get(), "127.0.0.1");
        EXPECT_EQ(c.metricas.Porta.load(), 9733);
        EXPECT_EQ(c.seguranca.MaxPorEndereco.load(), -1);
        EXPECT_FALSE(c.seguranca.RecusarModoAberto.load());
        c.salvar();
        EXPECT_EQ(onDisk().find("[metricas]"), std::string::npos);
        EXPECT_EQ(onDisk().find("[seguranca]"), std::string::npos);
    }
    // The optional sections go in just before the end marker. An unknown [outra] sits between them
    // and also has a Porta key.
    std::string text = expectedTemplate();
    text.replace(text.find("#End of File"), std::string::npos,
                 "[metricas]\r\n#scraped by the centre's Prometheus\r\nEnabled=true\r\n"
                 "Endereco = 0.0.0.0\r\nPorta=abc\r\n\r\n[outra]\r\nPorta=1\r\n"
                 "[seguranca]\r\nMaxPorEndereco=64\r\nRecusarModoAberto=true\r\n#End of File\r\n");
    write(text);
    Configuracao c;
    EXPECT_EQ(c.seguranca.MaxPorEndereco.load(), 64);
    EXPECT_TRUE(c.seguranca.RecusarModoAberto.load());
    EXPECT_TRUE(c.metricas.Enabled.load());
    EXPECT_EQ(c.metricas.Endereco.get(), "0.0.0.0");
    // "abc" cannot be converted, so the default 9733 stays.
    EXPECT_EQ(c.metricas.Porta.load(), 9733);  // not a number
    // The Porta under [outra] does not reach [servidor].
    EXPECT_EQ(c.servidor.Porta.get(), "1733");
    c.metricas.Porta = 9800;
    c.servidor.Porta.set("2000");
    c.salvar();
    // The expected save is the template with three edits: the first "Porta=1733", which is the
    // [servidor] one, becomes 2000; the 29-character "Dados=4#0=4,1=5,2=6,3=7 e 4=8" loses its
    // comment; and the 12-character "Tipo = false" loses its blanks.
    std::string saved = expectedTemplate();
    saved.replace(saved.find("Porta=1733"), 10, "Porta=2000");
    saved.replace(saved.find("Dados=4#"), 29, "Dados=4");
    saved.replace(saved.find("Tipo = false"), 12, "Tipo=false");
    // The optional sections come back with their comment line, "Endereco=" loses its blanks, and
    // [outra] is dropped. A blank line is added after [seguranca], before the end marker.
    saved.replace(saved.find("#End of File"), std::string::npos,
                  "[metricas]\r\n#scraped by the centre's Prometheus\r\nEnabled=true\r\n"
                  "Endereco=0.0.0.0\r\nPorta=9800\r\n\r\n[seguranca]\r\nMaxPorEndereco=64\r\n"
                  "RecusarModoAberto=true\r\n\r\n#End of File\r\n");
    EXPECT_EQ(onDisk(), saved);
}

// [cluster] is optional like [metricas]: absent from the template and from a save of a file
// without it; read and kept when the file has it; replicas JetStream cannot keep are said once.
TEST_F(ConfigFolder, ClusterSectionIsReadWhenPresentKeptBySaveAndBadReplicasSaid) {
    {
        // Replicas defaults to 3, and a save of a file without [cluster] leaves nothing in
        // NotUnderstood().
        Configuracao c;
        EXPECT_FALSE(c.cluster.Enabled.load());
        EXPECT_EQ(c.cluster.Replicas.load(), 3);
        c.salvar();
        EXPECT_EQ(onDisk().find("[cluster]"), std::string::npos);
        EXPECT_TRUE(c.NotUnderstood().empty());
    }
    std::string text = expectedTemplate();
    text.replace(text.find("#End of File"), std::string::npos,
                 "[cluster]\r\nEnabled=true\r\nServidores=nats://10.0.0.1:4222,nats://10.0.0.2:4222"
                 "\r\nNome=recA\r\nCredenciais=/etc/korvex/nats.creds\r\nReplicas=1\r\n"
                 "#End of File\r\n");
    write(text);
    {
        Configuracao c;
        EXPECT_TRUE(c.cluster.Enabled.load());
        EXPECT_EQ(c.cluster.Servidores.get(), "nats://10.0.0.1:4222,nats://10.0.0.2:4222");
        EXPECT_EQ(c.cluster.Nome.get(), "recA");
        EXPECT_EQ(c.cluster.Credenciais.get(), "/etc/korvex/nats.creds");
        EXPECT_EQ(c.cluster.Replicas.load(), 1);
        EXPECT_TRUE(c.NotUnderstood().empty());
        c.cluster.Nome.set("recB");
        c.salvar();
        const std::string saved = onDisk();
        EXPECT_NE(saved.find("[cluster]\r\nEnabled=true\r\n"), std::string::npos) << saved;
        EXPECT_NE(saved.find("Nome=recB\r\n"), std::string::npos) << saved;
        EXPECT_NE(saved.find("Replicas=1\r\n"), std::string::npos) << saved;
        Configuracao again;
        EXPECT_EQ(again.cluster.Nome.get(), "recB");
    }
    // "9", "0" and "tres" are each rejected, which leaves Replicas at 3 and gives exactly one
    // NotUnderstood() entry that names the key.
    for (const char* bad : {"9", "0", "tres"}) {
        std::string t = expectedTemplate();
        t.replace(t.find("#End of File"), std::string::npos,
                  std::string("[cluster]\r\nReplicas=") + bad + "\r\n#End of File\r\n");
        write(t);
        Configuracao c;
        EXPECT_EQ(c.cluster.Replicas.load(), 3) << bad;
        ASSERT_EQ(c.NotUnderstood().size(), 1u) << bad;
        EXPECT_NE(c.NotUnderstood()[0].find("[cluster] Replicas"), std::string::npos)
            << c.NotUnderstood()[0];
    }
}

// A known key the template lacks, written by hand into a section the template has, stays
// through a save (once, with its current value); one the file does not have is not added.
TEST_F(ConfigFolder, SaveKeepsAKnownKeyTheTemplateLacks) {
    {
        Configuracao c;
        c.salvar();
        EXPECT_EQ(onDisk().find("ReservaDisco"), std::string::npos);
    }
    std::string text = expectedTemplate();
    // The insert at the end marker comes first because it lies after header, so the offset stays
    // valid for the second insert. 12 is the length of "[avancado]\r\n".
    const std::size_t header = text.find("[avancado]\r\n");
    ASSERT_NE(header, std::string::npos);
    text.insert(text.find("#End of File"), "[avancado]\r\nReservaDisco=40\r\n");
    text.insert(header + 12, "ReservaDisco = 50\r\n");
    write(text);
    Configuracao c;
    // Both [avancado] blocks are read, and the second block's 40 replaces the first block's 50.
    EXPECT_EQ(c.avancado.ReservaDisco.load(), 40);  // the later line wins, as always
    c.avancado.ReservaDisco = 70;
    c.salvar();
    std::string saved = expectedTemplate();
    saved.replace(saved.find("Dados=4#"), 29, "Dados=4");
    saved.replace(saved.find("Tipo = false"), 12, "Tipo=false");
    // The key is saved once, right after the first [avancado] header, with its current value 70.
    // The duplicate [avancado] block at the end is not written.
    saved.insert(saved.find("[avancado]\r\n") + 12, "ReservaDisco=70\r\n");
    EXPECT_EQ(onDisk(), saved);
    Configuracao again;
    EXPECT_EQ(again.avancado.ReservaDisco.load(), 70);
}

// A text the reader would cut ("#" starts a comment, leading blanks are skipped) is saved
// between double quotes, so it reads back whole; a text already quoted is saved as it stands.
TEST_F(ConfigFolder, SavedTextsReadBackWhole) {
    // The list holds a "#", a leading blank, a leading "=", a text already in quotes and a plain
    // text. The inner block saves each one through three different keys before reading it back.
    const std::vector<std::string> texts = {"/dev/serial/by-id/usb#1", " Backup/", "=x",
                                            "\"KORVEX\"", "plain"};
    for (const auto& t : texts) {
        {
            Configuracao c;
            c.serial.Porta.set(t);
            c.avancado.path.set(t);
            c.avancado.application_name.set(t);
            c.salvar();
        }
        Configuracao again;
        // A text already quoted reads back without its outer quotes, so the expected value drops
        // the first and last character.
        const std::string expected = t[0] == '"' ? t.substr(1, t.size() - 2) : t;
        EXPECT_EQ(again.serial.Porta.get(), expected) << t;
        EXPECT_EQ(again.avancado.path.get(), expected) << t;
        EXPECT_EQ(again.avancado.application_name.get(), expected) << t;
    }
    // A text with nothing the reader would cut is saved without quotes.
    EXPECT_NE(onDisk().find("\r\napplication_name=plain\r\n"), std::string::npos);
}

// ler() rereads the file. It always clears emergencia, and it keeps autoRecuperacao only when
// passed true.
TEST_F(ConfigFolder, LerClearsEmergencyAndKeepsAutoRecoveryOnlyWhenAsked) {
    Configuracao cfg;
    cfg.autoRecuperacao = true;
    cfg.emergencia = true;
    cfg.ler(true);
    EXPECT_TRUE(cfg.autoRecuperacao);
    EXPECT_FALSE(cfg.emergencia);
    cfg.ler(false);
    EXPECT_FALSE(cfg.autoRecuperacao);
}

// The file mixes 5000 bytes of a repeating byte pattern, NUL bytes inside values and a line of 1
// MiB. The values read must still follow the same rules, and each stored line must stay at most
// 512 characters.
TEST_F(ConfigFolder, BinaryJunkNulBytesAndHugeLinesFallBack) {
    std::string junk;
    for (int i = 0; i < 5000; ++i) junk.push_back(static_cast<char>((i * 37) & 0xFF));
    using namespace std::string_literals;
    std::string text = junk + "\r\n[servidor]\r\nPorta=17\0 33\r\n"s + std::string(1 << 20, 'A') +
                       "\r\n[serial]\r\nTaxa=\0\0\r\n"s + junk;
    write(text);
    Configuracao cfg;
    // The embedded NUL does not end the value, and all 6 bytes are kept.
    EXPECT_EQ(cfg.servidor.Porta.get(), std::string("17\0 33", 6));
    // A value made only of NULs is not a number, so Taxa takes its absent value 2400.
    EXPECT_EQ(cfg.serial.Taxa, 2400);
    EXPECT_EQ(cfg.servidor.ACK, 6);
    for (const auto& l : cfg.linhas()) EXPECT_LE(l.size(), 512u);
}

TEST_F(ConfigFolder, UnwritableTemplateThrows) {
    // The file cannot be read (it is missing) and the template cannot be written over a folder.
    std::filesystem::create_directory(dir / "blocked");
    // The constructor also takes an explicit file path, and a failure to write the template comes
    // out as std::system_error.
    EXPECT_THROW(Configuracao((dir / "blocked" / "no" / "Configuracao.ini").string()),
                 std::system_error);
}

// A settings file the operator made read-only is not replaced behind the operator's back: the
// save fails with the write error. A writable one keeps its mode.
TEST_F(ConfigFolder, ReadOnlyFileIsNotOverwrittenAndModesStay) {
    Configuracao cfg;
    const auto file = dir / "Configuracao.ini";
    // A save must keep the existing mode 0640.
    std::filesystem::permissions(file, std::filesystem::perms(0640));
    cfg.serial.Taxa = 9600;
    cfg.salvar();
    EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0640));

    const std::string before = onDisk();
    std::filesystem::permissions(file, std::filesystem::perms(0444));
    cfg.serial.Taxa = 19200;
    // With the file at 0444, salvar() throws. Both the text and the mode must be left unchanged.
    EXPECT_THROW(cfg.salvar(), std::system_error);
    EXPECT_EQ(onDisk(), before);
    EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0444));
}

// One thread reads a 300-character text while the main thread switches it between two values 20000
// times. Any value read that is neither one counts as torn.
TEST_F(ConfigFolder, ReadersNeverSeeAHalfReplacedText) {
    Configuracao cfg;
    const std::string a(300, 'a'), b(300, 'b');
    cfg.serial.serialIP = a;
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop) {
            std::string v = cfg.serial.serialIP.get();
            if (v != a && v != b) ++torn;
        }
    });
    for (int i = 0; i < 20000; ++i) cfg.serial.serialIP = (i % 2) ? a : b;
    stop = true;
    reader.join();
    EXPECT_EQ(torn, 0);
}

// toolRules() cuts each line to 79 characters and ends an unquoted value at the first blank. Only
// the [sincronismo] and [servidor] keys here reach the callback, not the one under [avisos].
TEST(ToolScannerTest, CutsAt80AndEndsValuesAtABlank) {
    std::vector<std::string> lines = {
        "[sincronismo]",
        "Endereco=10.0.0.5 # main receiver",
        "Porta=\"40 00\"",
        "[avisos]",
        "Porta=1",
        "[servidor]",
        "Porta=" + std::string(100, '9'),
    };
    std::vector<std::pair<std::string, std::string>> seen;
    settings::scanLines(
        lines, settings::toolRules(),
        [&](std::string_view section, std::string_view key, std::string_view value, std::size_t) {
            // The section name arrives with its brackets, so the key recorded is
            // "[servidor]Porta".
            seen.emplace_back(std::string(section) + std::string(key), std::string(value));
        });
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].second, "10.0.0.5");
    EXPECT_EQ(seen[1].second, "40 00");
    EXPECT_EQ(seen[2].first, "[servidor]Porta");
    // The Porta line is 6 + 100 = 106 characters, and cutting it to 79 leaves 73 nines.
    EXPECT_EQ(seen[2].second, std::string(79 - 6, '9'));
    // scanLines cuts the caller's own vector, so the stored line is 79 characters after the call.
    EXPECT_EQ(lines[6].size(), 79u);
}

// A line may end in CRLF, LF or CR, and the last line needs no ending. joinLines puts CRLF after
// every line, including the last, and an empty text gives no lines at all.
TEST(LineScannerTest, SplitsOnEveryLineEnd) {
    auto lines = settings::splitLines("a\r\nb\nc\rd");
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(settings::joinLines(lines), "a\r\nb\r\nc\r\nd\r\n");
    EXPECT_TRUE(settings::splitLines("").empty());
}

// Leading blanks and one sign are accepted. Trailing blanks, empty text, letters, a value outside
// int range, two signs and hex are all rejected.
TEST(LineScannerTest, IntegerConversion) {
    struct Case {
        const char* text;
        bool ok;
        int value;
    } cases[] = {{"12", true, 12},          {"  -7", true, -7}, {"+3", true, 3},
                 {"3 ", false, 0},          {"", false, 0},     {"x1", false, 0},
                 {"99999999999", false, 0}, {"+-1", false, 0},  {"0x10", false, 0}};
    for (const auto& c : cases) {
        int v = 0;
        EXPECT_EQ(settings::parseInteger(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}
