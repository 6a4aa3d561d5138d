#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

namespace korvex::engine {

// The settings the host gives the engine. Guarded by a small lock of their own (or atomics), so
// the host may change them from any thread at any time while the listeners read them.
class EngineSettings {
  public:
    // autoServer: password folder, spool folder, create-missing. Empty folder disables.
    void autoServer(const std::string& pastaSenhas, const std::string& pastaEventos, bool criar);
    std::string pastaSenhas() const;
    std::string pastaEventos() const;
    bool criarSenhas() const;
    // The password folder and the create-missing flag, read together.
    std::pair<std::string, bool> passwordFolder() const;

    void setSenhaFarlink(const std::string& senha);
    std::string senhaFarlink() const;

    // corrigeFusoHorario: clamps the hours (above 24 or below -12 -> 0, 13..24 -> 12 - value)
    // and stores them with the half-hour flag.
    void corrigeFusoHorario(int horas, bool meiaHora);
    static int clampFusoHoras(int horas);
    int fusoHoras() const { return fusoHoras_.load(); }
    bool meiaHora() const { return meiaHora_.load(); }

    // Refuses logins in clear mode (cipher mode 0); off by default.
    void setRefuseClearLogins(bool refuse) { refuseClear_.store(refuse); }
    bool refuseClearLogins() const { return refuseClear_.load(); }

  private:
    mutable std::mutex mu_;
    std::string pastaSenhas_;
    std::string pastaEventos_;
    bool criarSenhas_ = false;
    std::string senhaFarlink_;
    std::atomic<int> fusoHoras_{0};
    std::atomic<bool> meiaHora_{false};
    std::atomic<bool> refuseClear_{false};
};

}  // namespace korvex::engine
