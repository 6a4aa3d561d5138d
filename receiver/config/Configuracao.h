#pragma once

#include <atomic>
#include <string>

#include "common/settings/SettingsRecord.h"

namespace korvex {

using settings::SafeText;

// The receiver's settings: one record per process, mirroring Configuracao.ini.
// Fields are read from any thread; they are written by the thread that owns the record.
// Text fields are SafeText (whole values only); numbers and flags are atomics.
class Configuracao : public settings::SettingsRecord {
  public:
    // Loads the file of the working folder (or `arquivo`), writing the template when it cannot
    // be loaded, and reads the record. Throws std::system_error when the template cannot be
    // written.
    explicit Configuracao(std::string arquivo = "Configuracao.ini");

    // Re-reads every field from the in-memory file image.
    void ler(bool preservarAutoRecuperacao);

    // The lines of a new file.
    static std::vector<std::string> modeloPadrao();

    struct {
        SafeText Porta;
        SafeText Cliente;
        std::atomic<int> HeartBeat{0};
        std::atomic<int> TempHeartBeat{0};
        std::atomic<int> ACK{0};
        SafeText Codigo_Inicio;
        SafeText Codigo_Parar;
        SafeText Codigo_Falha;
        std::atomic<int> Max_Connections{0};
        std::atomic<bool> multInst{false};
        SafeText FarlinkPort;
    } servidor;

    struct {
        SafeText Porta;
        std::atomic<int> Taxa{0};
        std::atomic<int> Dados{0};
        std::atomic<int> Parada{0};
        std::atomic<int> Fluxo{0};
        std::atomic<int> Protocolo{0};
        std::atomic<bool> Horario{false};
        std::atomic<bool> ZeptFF{false};
        std::atomic<bool> PartLetra{false};
        std::atomic<int> NumRec{0};
        std::atomic<int> NumLine{0};
        std::atomic<bool> sersync{false};
        SafeText serialIP;
        SafeText serialTCPPort;
        std::atomic<int> seguraeventos{0};
        std::atomic<int> timeouttx{0};
    } serial;

    struct {
        std::atomic<bool> Enabled{false};
        SafeText path;
    } arquivolog;

    struct {
        std::atomic<bool> Enabled{false};
        std::atomic<bool> Farlink_Acess{false};
        std::atomic<bool> Tipo{false};
        SafeText Endereco;
        SafeText Porta;
        SafeText Codigo;
        SafeText Restauro;
    } sincronismo;

    struct {
        std::atomic<int> Tempo_Silencio{0};
        SafeText Cod_Cliente_Perdido;
        SafeText Cod_Cliente_Online;
        SafeText Cod_Cliente_Offline;
        SafeText Cod_Novo_Cliente;
    } licenca;

    struct {
        SafeText application_name;
        std::atomic<bool> backup_periodico{false};
        SafeText path;
        std::atomic<int> backup_interval{0};
        std::atomic<int> DelayOffLine{0};
        // Free space kept on the event folder's disk, in MB: below it, module events are not
        // acknowledged. Not in the template: read when the file has it; -1 (absent or not a
        // number) means 1 % of the disk or 100 MB, whichever is smaller; 0 keeps no reserve.
        std::atomic<int> ReservaDisco{-1};
    } avancado;

    struct {
        std::atomic<bool> warning_online{false};
        std::atomic<int> qtdmax_online{0};
        std::atomic<int> repete_online{0};
        std::atomic<bool> ChkAvisoOff{false};
        std::atomic<int> AvisoOffLine{0};
        std::atomic<bool> ChkEventosAntigos{false};
        std::atomic<int> TempEventosAntigos{0};
    } avisos;

    // The service's metrics endpoint (HTTP, Prometheus text format at /metrics). Not in the
    // template: read when the file has the section, and kept by a save when it has.
    struct {
        std::atomic<bool> Enabled{false};
        SafeText Endereco;
        std::atomic<int> Porta{0};
    } metricas;

    // The module port's own protections. Not in the template: read when the file has the
    // section, and kept by a save when it has.
    struct {
        // Module connections from one address at most (0: no bound). -1 (absent or not a
        // number) leaves the engine's own bound, generous for modules behind one NAT address.
        std::atomic<int> MaxPorEndereco{-1};
        // Module and sync connections not logged in from one address beyond which that
        // address's own silent ones make room for its newcomers (0: no such step). -1 (absent
        // or not a number) leaves the listeners' own bound, 32.
        std::atomic<int> MaxPendentesPorEndereco{-1};
        // Refuse module logins in clear mode, for centres whose modules all encrypt.
        std::atomic<bool> RecusarModoAberto{false};
        // Event code of a module on line that logs in from another address (empty: none).
        SafeText Cod_Outro_Endereco;
    } seguranca;

    // Cluster mode: the module table shared with other receivers through a NATS JetStream
    // key-value bucket. Not in the template: read when the file has the section, and kept by a
    // save when it has.
    struct {
        std::atomic<bool> Enabled{false};
        SafeText Servidores;   // NATS URLs, separated by commas ("nats://10.0.0.1:4222,...")
        SafeText Nome;         // this receiver's name on the NATS connection
        SafeText Credenciais;  // a NATS credentials file (empty: none)
        // Replicas of the bucket (1 to 5; a single NATS server needs 1).
        std::atomic<int> Replicas{3};
    } cluster;

    // Run-time flags, never stored.
    std::atomic<bool> autoRecuperacao{false};  // register unknown modules at login
    std::atomic<bool> emergencia{false};       // a backup receiver acts as the main one

  private:
    void ligarChaves();
};

}  // namespace korvex
