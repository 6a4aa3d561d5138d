/*
 * Defines the receiver's settings in three parts: the lines of a new file, the binding of every
 * key to its field, and the checks run after each read. The constructor binds the keys first,
 * because loading and reading go through keys_. It then loads the file and reads the fields. ler
 * can be called again later to read every field once more and repeat the checks.
 */
#include "receiver/config/Configuracao.h"

namespace korvex {

// A new file gets these values. They need not match the values ligarChaves passes to the bindings:
// TempHeartBeat is 30 here and 5 there. The [metricas], [seguranca] and [cluster] sections and
// ReservaDisco are not in the template.
std::vector<std::string> Configuracao::modeloPadrao() {
    return {
        "#Arquivo de Configura\xE7\xE3o Receptor GPRS",
        "#KORVEX Receiver para Linux - equipe KORVEX",
        "#N\xE3o editar este arquivo manualmente!",
        "",
        "[servidor]",
        "Porta=1733",
        "Cliente=0000",
        "HeartBeat=@",
        "TempHeartBeat=30",
        "ACK=6",
        "Codigo_Inicio=1AA0",
        "Codigo_Parar=1AA1",
        "Codigo_Falha=1AA2",
        "Max_Connections=0",
        "multInst=false",
        "FarlinkPort=1800",
        "",
        "[serial]",
        "Porta=COM1",
        "Taxa=57600",
        "Dados=4#0=4,1=5,2=6,3=7 e 4=8",
        "Parada=2",
        "Fluxo=2",
        "Protocolo=1",
        "Horario=false",
        "ZeptFF=false",
        "PartLetra=false",
        "NumRec=1",
        "NumLine=1",
        "sersync=false",
        "serialIP=localhost",
        "serialTCPPort=4000",
        "seguraeventos=0",
        "timeouttx=4000",
        "",
        "[arquivolog]",
        "Enabled=true",
        "path=Log/logeventos.log",
        "",
        "[sincronismo]",
        "Enabled=false",
        "Farlink_Acess=false",
        "Tipo = false",
        "Endereco=localhost",
        "Porta=4000",
        "Codigo=1AA3",
        "Restauro=3AA3",
        "",
        "[licenca]",
        "Tempo_Silencio=10",
        "Cod_Cliente_Perdido=1AA5",
        "Cod_Cliente_Online=3AA6",
        "Cod_Cliente_Offline=1AA6",
        "Cod_Novo_Cliente=1AA7",
        "",
        "[avancado]",
        "application_name=KORVEX",
        "backup_periodico=false",
        "path=Backup/",
        "backup_interval=24",
        "DelayOffLine=6",
        "",
        "[avisos]",
        "warning_online=false",
        "qtdmax_online=0",
        "repete_online=30",
        "ChkAvisoOff=false",
        "AvisoOffLine=24",
        "ChkEventosAntigos=false",
        "TempEventosAntigos=2",
        "",
        "#End of File",
    };
}

namespace {
// Short names keep the binding table below one line per key.
constexpr auto text = settings::bindText;
constexpr auto integer = settings::bindInteger;
constexpr auto flag = settings::bindFlag;
constexpr auto character = settings::bindCharacter;
}  // namespace

void Configuracao::ligarChaves() {
    // Section names are written with their brackets, as in the file.
    const char* S = "[servidor]";
    const char* R = "[serial]";
    const char* L = "[arquivolog]";
    const char* Y = "[sincronismo]";
    const char* C = "[licenca]";
    const char* A = "[avancado]";
    const char* W = "[avisos]";
    const char* M = "[metricas]";
    const char* G = "[seguranca]";
    const char* K = "[cluster]";
    // This is passed for some serial numbers where the other integer bindings take a second
    // number.
    const auto unchanged = std::nullopt;
    // The whole table is replaced; each entry ties a section, a key and a field to the values
    // passed.
    keys_ = {
        text(S, "Porta", servidor.Porta, "1733"),
        text(S, "Cliente", servidor.Cliente, "0000"),
        character(S, "HeartBeat", servidor.HeartBeat, '@'),
        integer(S, "TempHeartBeat", servidor.TempHeartBeat, 5, 5),
        integer(S, "ACK", servidor.ACK, 6, 0),
        text(S, "Codigo_Inicio", servidor.Codigo_Inicio, "1AA0"),
        text(S, "Codigo_Parar", servidor.Codigo_Parar, "1AA1"),
        text(S, "Codigo_Falha", servidor.Codigo_Falha, "1AA2"),
        integer(S, "Max_Connections", servidor.Max_Connections, 1500, 1500),
        flag(S, "multInst", servidor.multInst),
        text(S, "FarlinkPort", servidor.FarlinkPort, "1800"),

        text(R, "Porta", serial.Porta, "COM1"),
        integer(R, "Taxa", serial.Taxa, 2400, unchanged),
        integer(R, "Dados", serial.Dados, 4, unchanged),
        integer(R, "Parada", serial.Parada, 2, unchanged),
        integer(R, "Fluxo", serial.Fluxo, 2, unchanged),
        integer(R, "Protocolo", serial.Protocolo, 1, 1),
        flag(R, "Horario", serial.Horario),
        flag(R, "ZeptFF", serial.ZeptFF),
        flag(R, "PartLetra", serial.PartLetra),
        integer(R, "NumRec", serial.NumRec, 1, 1),
        integer(R, "NumLine", serial.NumLine, 1, 1),
        flag(R, "sersync", serial.sersync),
        text(R, "serialIP", serial.serialIP, "localhost"),
        text(R, "serialTCPPort", serial.serialTCPPort, "4000"),
        integer(R, "seguraeventos", serial.seguraeventos, 0, 0),
        integer(R, "timeouttx", serial.timeouttx, 4000, 4000),

        flag(L, "Enabled", arquivolog.Enabled),
        text(L, "path", arquivolog.path, "logeventos.log"),

        flag(Y, "Enabled", sincronismo.Enabled),
        flag(Y, "Farlink_Acess", sincronismo.Farlink_Acess),
        flag(Y, "Tipo", sincronismo.Tipo),
        text(Y, "Endereco", sincronismo.Endereco, "10.1.1.1"),
        text(Y, "Porta", sincronismo.Porta, "4000"),
        text(Y, "Codigo", sincronismo.Codigo, "1AA3"),
        text(Y, "Restauro", sincronismo.Restauro, "3AA3"),

        integer(C, "Tempo_Silencio", licenca.Tempo_Silencio, 10, 0),
        text(C, "Cod_Cliente_Perdido", licenca.Cod_Cliente_Perdido, "1AA5"),
        text(C, "Cod_Cliente_Online", licenca.Cod_Cliente_Online, "3AA6"),
        text(C, "Cod_Cliente_Offline", licenca.Cod_Cliente_Offline, "1AA6"),
        text(C, "Cod_Novo_Cliente", licenca.Cod_Novo_Cliente, "1AA7"),

        text(A, "application_name", avancado.application_name, "KORVEX"),
        flag(A, "backup_periodico", avancado.backup_periodico),
        text(A, "path", avancado.path, "/mnt/publico/"),
        integer(A, "backup_interval", avancado.backup_interval, 24, 0),
        integer(A, "DelayOffLine", avancado.DelayOffLine, 6, 0),
        integer(A, "ReservaDisco", avancado.ReservaDisco, -1, -1),

        flag(W, "warning_online", avisos.warning_online),
        integer(W, "qtdmax_online", avisos.qtdmax_online, 0, 0),
        integer(W, "repete_online", avisos.repete_online, 30, 0),
        flag(W, "ChkAvisoOff", avisos.ChkAvisoOff),
        integer(W, "AvisoOffLine", avisos.AvisoOffLine, 24, 0),
        flag(W, "ChkEventosAntigos", avisos.ChkEventosAntigos),
        integer(W, "TempEventosAntigos", avisos.TempEventosAntigos, 2, 0),

        flag(M, "Enabled", metricas.Enabled),
        text(M, "Endereco", metricas.Endereco, "127.0.0.1"),
        integer(M, "Porta", metricas.Porta, 9733, 9733),

        integer(G, "MaxPorEndereco", seguranca.MaxPorEndereco, -1, -1),
        integer(G, "MaxPendentesPorEndereco", seguranca.MaxPendentesPorEndereco, -1, -1),
        flag(G, "RecusarModoAberto", seguranca.RecusarModoAberto),
        text(G, "Cod_Outro_Endereco", seguranca.Cod_Outro_Endereco, ""),

        flag(K, "Enabled", cluster.Enabled),
        text(K, "Servidores", cluster.Servidores, "nats://127.0.0.1:4222"),
        text(K, "Nome", cluster.Nome, ""),
        text(K, "Credenciais", cluster.Credenciais, ""),
        integer(K, "Replicas", cluster.Replicas, 3, 3),
    };
    // These are the three sections the template lacks.
    keptSections_ = {M, G, K};
}

Configuracao::Configuracao(std::string arquivo)
    : SettingsRecord(std::move(arquivo), settings::receiverRules(), modeloPadrao()) {
    // The keys are bound before loading and reading, which use them.
    ligarChaves();
    carregar();
    ler(false);
}

void Configuracao::ler(bool preservarAutoRecuperacao) {
    // autoRecuperacao is cleared unless the caller keeps it; emergencia is always cleared, since
    // neither flag is stored in the file.
    if (!preservarAutoRecuperacao) autoRecuperacao = false;
    emergencia = false;
    lerCampos();
    // Ports kept as text: the parts that use them fall back to their defaults.
    const struct {
        const char* section;
        const char* key;
        // This is a reference to the field, so the check sees the value lerCampos just read.
        const SafeText& field;
        const char* fallback;
    } ports[] = {{"[servidor]", "Porta", servidor.Porta, "1733"},
                 {"[servidor]", "FarlinkPort", servidor.FarlinkPort, "1800"},
                 {"[sincronismo]", "Porta", sincronismo.Porta, "4000"},
                 {"[serial]", "serialTCPPort", serial.serialTCPPort, "4000"}};
    for (const auto& p : ports) {
        const std::string v = p.field.get();
        // At most five characters, all digits. "70000" passes this check but fails the bound
        // below; "8080a" and "" fail here.
        bool ok = !v.empty() && v.size() <= 5;
        long n = 0;
        for (char c : v) {
            ok = ok && c >= '0' && c <= '9';
            // The number only grows while every character so far was a digit, so it stays below
            // 100000.
            if (ok) n = n * 10 + (c - '0');
        }
        // Only the report is made here; the field keeps its text, and the fallback is named in the
        // message.
        if (!ok || n > 65535)
            notUnderstood(
                p.section, p.key, v,
                std::string("n\xE3o \xE9 uma porta TCP (0 a 65535); usada ") + p.fallback + ".");
    }
    // JetStream keeps 1 to 5 replicas of a bucket.
    const int replicas = cluster.Replicas.load();
    // A value such as 0 or 7 is reported.
    if (replicas < 1 || replicas > 5) {
        notUnderstood("[cluster]", "Replicas", std::to_string(replicas),
                      "r\xE9plicas v\xE3o de 1 a 5; usadas 3.");
        // Unlike the ports, the field itself is replaced, so later readers of cluster.Replicas see
        // 3.
        cluster.Replicas = 3;
    }
}

}  // namespace korvex
