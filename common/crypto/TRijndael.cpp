/*
 * Runs the two AES ciphers on OpenSSL EVP contexts with padding turned off. TRijndael enciphers
 * each 16-byte block on its own under a 16-byte key, building its encrypt and decrypt contexts
 * only on first use. Aes256Chain does the CBC chaining itself over a bare ECB core, so the
 * chaining value carries across calls and stays readable. Both call run(), which rejects any
 * length that is not a multiple of 16.
 */
#include "common/crypto/TRijndael.h"

#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>

#include "common/crypto/Chaves.h"

namespace korvex::crypto {
namespace {

struct CtxDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// Padding is off, so every update gives back exactly the bytes fed in; run() checks this.
CtxPtr makeCtx(const EVP_CIPHER* cipher, const std::uint8_t* key, const std::uint8_t* iv,
               bool encrypt) {
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) throw std::runtime_error("EVP_CIPHER_CTX_new failed");
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, encrypt ? 1 : 0) != 1)
        throw std::runtime_error("EVP_CipherInit_ex failed");
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    return ctx;
}

// Works in place, input and output being the same buffer. It feeds at most 2^30 bytes per update
// so the count fits the int that EVP takes; 2^30 is a multiple of 16, so no chunk splits a block.
void run(EVP_CIPHER_CTX* ctx, std::uint8_t* data, std::size_t len) {
    if (len % 16 != 0) throw std::invalid_argument("cipher input is not a whole number of blocks");
    while (len > 0) {
        int chunk = len > (1u << 30) ? (1 << 30) : static_cast<int>(len);
        int outl = 0;
        if (EVP_CipherUpdate(ctx, data, &outl, data, chunk) != 1 || outl != chunk)
            throw std::runtime_error("EVP_CipherUpdate failed");
        data += chunk;
        len -= static_cast<std::size_t>(chunk);
    }
}

}  // namespace

struct TRijndael::Impl {
    CtxPtr enc;
    CtxPtr dec;
};

// With no key given, the cipher takes the module link key that is in force when it is built.
TRijndael::TRijndael() : TRijndael(chaves().modulo.data()) {}

TRijndael::TRijndael(const std::uint8_t key[16]) : impl_(std::make_unique<Impl>()) {
    std::memcpy(key_.data(), key, 16);
}

TRijndael::~TRijndael() = default;

// Only the key is copied. The copy gets empty contexts of its own, which its first encrypt or
// decrypt builds.
TRijndael::TRijndael(const TRijndael& other) : key_(other.key_), impl_(std::make_unique<Impl>()) {}

TRijndael& TRijndael::operator=(const TRijndael& other) {
    if (this != &other) {
        key_ = other.key_;
        impl_ = std::make_unique<Impl>();
    }
    return *this;
}

void TRijndael::encryptBlock(std::uint8_t block[16]) {
    encryptBlocks(block, 16);
}
void TRijndael::decryptBlock(std::uint8_t block[16]) {
    decryptBlocks(block, 16);
}

void TRijndael::encryptBlocks(std::uint8_t* data, std::size_t len) {
    // Built on the first call and reused after that, so the key is fixed once any block has
    // passed.
    if (!impl_->enc) impl_->enc = makeCtx(EVP_aes_128_ecb(), key_.data(), nullptr, true);
    run(impl_->enc.get(), data, len);
}

void TRijndael::decryptBlocks(std::uint8_t* data, std::size_t len) {
    if (!impl_->dec) impl_->dec = makeCtx(EVP_aes_128_ecb(), key_.data(), nullptr, false);
    run(impl_->dec.get(), data, len);
}

struct Aes256Chain::Impl {
    CtxPtr enc;  // ECB core; the chaining is done here so the chain value stays visible
    CtxPtr dec;
};

Aes256Chain::Aes256Chain() : impl_(std::make_unique<Impl>()) {}
Aes256Chain::~Aes256Chain() = default;

// Calling it again starts the chain over from `iv` and replaces both contexts.
void Aes256Chain::init(const std::uint8_t key[32], const std::uint8_t iv[16]) {
    std::memcpy(key_.data(), key, 32);
    std::memcpy(chain_.data(), iv, 16);
    impl_->enc = makeCtx(EVP_aes_256_ecb(), key_.data(), nullptr, true);
    impl_->dec = makeCtx(EVP_aes_256_ecb(), key_.data(), nullptr, false);
}

void Aes256Chain::initModuleLink() {
    init(chaves().modulo256.data(), chaves().moduloiv.data());
}

void Aes256Chain::encrypt(std::uint8_t* data, std::size_t len) {
    if (!impl_->enc) throw std::logic_error("Aes256Chain used before init");
    if (len % 16 != 0) throw std::invalid_argument("cipher input is not a whole number of blocks");
    // CBC: each plaintext block is XORed with the chain value and then enciphered, and that
    // ciphertext becomes the next chain value.
    for (std::size_t off = 0; off < len; off += 16) {
        for (int i = 0; i < 16; ++i) data[off + i] ^= chain_[i];
        run(impl_->enc.get(), data + off, 16);
        std::memcpy(chain_.data(), data + off, 16);
    }
}

void Aes256Chain::decrypt(std::uint8_t* data, std::size_t len) {
    if (!impl_->dec) throw std::logic_error("Aes256Chain used before init");
    if (len % 16 != 0) throw std::invalid_argument("cipher input is not a whole number of blocks");
    // The ciphertext is kept before the in-place decipher overwrites it, because it is the chain
    // value for the next block.
    Block saved;
    for (std::size_t off = 0; off < len; off += 16) {
        std::memcpy(saved.data(), data + off, 16);
        run(impl_->dec.get(), data + off, 16);
        for (int i = 0; i < 16; ++i) data[off + i] ^= chain_[i];
        chain_ = saved;
    }
}

}  // namespace korvex::crypto
