/*
 * Reads and writes the tool's protection password as one enciphered block at offset 0 of a file.
 * When rewriting, any bytes after the block are kept, and the file is written atomically with
 * private access.
 */
#include "registration/ConfiguracaoCfg.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/crypto/PasswordBlock.h"
#include "common/util/Files.h"

namespace korvex::cadastro {

ConfiguracaoCfg::ConfiguracaoCfg(std::string path) : path_(std::move(path)) {}

std::string ConfiguracaoCfg::protectionPassword() const {
    std::string image;
    // A missing file, or one shorter than a block, gives the empty text without any deciphering.
    if (!readWholeFile(path_, image) || image.size() < crypto::kPasswordBlockSize) return {};
    auto text = crypto::decipherPassword(reinterpret_cast<const std::uint8_t*>(image.data()));
    return text.value_or(std::string());
}

bool ConfiguracaoCfg::setProtectionPassword(std::string_view password) {
    std::string image;
    struct stat st {};
    // stat separates a missing file (ENOENT, which starts from an empty image) from any other
    // failure or a non-regular file, both of which return before writing.
    if (::stat(path_.c_str(), &st) == 0) {
        // An existing file keeps whatever follows the block.
        if (!S_ISREG(st.st_mode) || !readWholeFile(path_, image)) return false;
    } else if (errno != ENOENT) {
        return false;
    }
    crypto::putPasswordBlock(image, 0, password);
    return writeFileAtomic(path_, image, Durability::DataSync, FileAccess::Private);
}

}  // namespace korvex::cadastro
