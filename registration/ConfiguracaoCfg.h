#pragma once

#include <string>
#include <string_view>

namespace korvex::cadastro {

// The registration tool's password file "Configuracao.cfg": the protection password as one
// enciphered 16-byte block. The tool presents this password to the receiver.
class ConfiguracaoCfg {
  public:
    explicit ConfiguracaoCfg(std::string path = "Configuracao.cfg");

    // The password; the empty text when the file cannot be opened, holds fewer than 16 bytes
    // or its block deciphers to no password.
    std::string protectionPassword() const;

    // Writes the password (cut to 15 bytes) at offset 0, creating the file when missing.
    // False, with nothing written, when the file cannot be created or written.
    bool setProtectionPassword(std::string_view password);

    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace korvex::cadastro
