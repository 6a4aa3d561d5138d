/*
 * Keeps the settings the host gives the engine: folders, the relay password and the create flag
 * are read and written under mu_, so the listeners may read them while the host changes them from
 * another thread, while the time-zone values live in atomics and take no lock.
 */
#include "engine/EngineSettings.h"

#include "common/util/Files.h"

namespace korvex::engine {

void EngineSettings::autoServer(const std::string& pastaSenhas, const std::string& pastaEventos,
                                bool criar) {
    std::lock_guard lk(mu_);
    pastaSenhas_ = korvex::withSlashes(pastaSenhas);
    pastaEventos_ = korvex::withSlashes(pastaEventos);
    criarSenhas_ = criar;
}

std::string EngineSettings::pastaSenhas() const {
    std::lock_guard lk(mu_);
    return pastaSenhas_;
}

std::string EngineSettings::pastaEventos() const {
    std::lock_guard lk(mu_);
    return pastaEventos_;
}

bool EngineSettings::criarSenhas() const {
    std::lock_guard lk(mu_);
    return criarSenhas_;
}

// Both values are read under one hold of the lock, so a concurrent autoServer cannot pair a new
// folder with an old flag.
std::pair<std::string, bool> EngineSettings::passwordFolder() const {
    std::lock_guard lk(mu_);
    return {pastaSenhas_, criarSenhas_};
}

void EngineSettings::setSenhaFarlink(const std::string& senha) {
    std::lock_guard lk(mu_);
    senhaFarlink_ = senha;
}

std::string EngineSettings::senhaFarlink() const {
    std::lock_guard lk(mu_);
    return senhaFarlink_;
}

// For example, 14 gives -2, 24 gives -12, 25 and -13 give 0, and 12 stays 12.
int EngineSettings::clampFusoHoras(int horas) {
    if (horas > 24 || horas < -12) return 0;
    if (horas >= 13) return 12 - horas;
    return horas;
}

void EngineSettings::corrigeFusoHorario(int horas, bool meiaHora) {
    fusoHoras_.store(clampFusoHoras(horas));
    meiaHora_.store(meiaHora);
}

}  // namespace korvex::engine
