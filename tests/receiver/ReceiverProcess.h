#pragma once
// The korvex program as a child process on a folder of its own.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

namespace korvex {
class Configuracao;
}

namespace korvex::test {

class ReceiverProcess {
  public:
    // How the child is started: `--headless`; without it on the offscreen platform (the
    // windows); without it and without any display in its environment.
    enum class Mode { Headless, Windows, NoDisplay };

    explicit ReceiverProcess(std::filesystem::path dir, Mode mode = Mode::Headless)
        : dir_(std::move(dir)), mode_(mode) {}
    ~ReceiverProcess();

    // Starts `korvex --headless --dir DIR` (or as the mode says); its standard error is
    // appended to DIR/stderr.log.
    // A file-size limit (bytes) is applied to the child when given.
    bool start(long fileSizeLimit = -1);
    // SIGTERM, then the exit status (-1 when it did not end within 30 s).
    int stop();
    void kill9();
    // Waits for the child to end; its exit code, or 128 + signal.
    int wait();
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    std::string stderrText() const;

  private:
    std::filesystem::path dir_;
    Mode mode_;
    pid_t pid_ = -1;
};

// Edits the settings file of a folder (written from the template when missing).
void editSettings(const std::filesystem::path& dir, const std::function<void(Configuracao&)>& f);

}  // namespace korvex::test
