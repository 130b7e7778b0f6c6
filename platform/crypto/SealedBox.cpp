/*
 * Encrypts and decrypts byte arrays with AES-GCM through OpenSSL's EVP interface. The constructor
 * picks the cipher from the key length; a null cipher marks an unusable key, which seal and open
 * check before anything else. seal lays nonce, ciphertext and tag into one buffer, and open splits
 * such a buffer at the same offsets. Each call makes its own cipher context, so calls share just
 * the key and the cipher, which they only read.
 */
#include "platform/crypto/SealedBox.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

namespace {

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

const EVP_CIPHER *cipherForKeyLength(qsizetype length)
{
    switch (length) {
    case 16:
        return EVP_aes_128_gcm();
    case 24:
        return EVP_aes_192_gcm();
    case 32:
        return EVP_aes_256_gcm();
    default:
        return nullptr;
    }
}

auto bytes(const QByteArray &a)
{
    return reinterpret_cast<const unsigned char *>(a.constData());
}
auto bytes(QByteArray &a)
{
    return reinterpret_cast<unsigned char *>(a.data());
}

} // namespace

struct SealedBox::Impl {
    QByteArray key;
    const EVP_CIPHER *cipher = nullptr;

    ~Impl()
    {
        // A plain memset of memory about to be freed may be optimised away; OPENSSL_cleanse is
        // not.
        if (!key.isEmpty())
            OPENSSL_cleanse(key.data(), static_cast<size_t>(key.size()));
    }
};

SealedBox::SealedBox(const QByteArray &key) : d(std::make_unique<Impl>())
{
    d->cipher = cipherForKeyLength(key.size());
    if (d->cipher) {
        d->key = key;
        // QByteArray shares its data on copy. Detaching gives the box a buffer of its own, so the
        // wipe hits the bytes in use and data() in concurrent calls has nothing left to detach.
        d->key.detach();
    }
}

SealedBox::~SealedBox() = default;

SealedBox::Result SealedBox::seal(const QByteArray &plaintext) const
{
    if (!d->cipher)
        return {{}, Error::IncorrectKeySize};
    // EVP lengths are int, so the whole box, 28 bytes longer than the plaintext, has to fit in
    // one.
    if (plaintext.size() > INT_MAX - Overhead)
        return {{}, Error::IncorrectParameterSize};

    // A 5-byte plaintext gives 33 bytes: nonce at 0 to 11, ciphertext at 12 to 16, tag at 17 to
    // 32.
    QByteArray box(Overhead + plaintext.size(), Qt::Uninitialized);
    unsigned char *nonce = bytes(box);
    unsigned char *ciphertext = nonce + NonceSize;
    unsigned char *tag = ciphertext + plaintext.size();
    // GCM loses its protection when a nonce repeats under one key, so a failed draw ends the call.
    if (RAND_bytes(nonce, NonceSize) != 1)
        return {{}, Error::RandomFailure};

    CipherContext ctx(EVP_CIPHER_CTX_new());
    int written = 0;
    int finalWritten = 0;
    // The tag exists only after the final step, so it is fetched last. An empty plaintext skips
    // the update and still gets a tag, giving a 28-byte box.
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), d->cipher, bytes(d->key), nonce, nullptr) != 1 ||
        (!plaintext.isEmpty() &&
         EVP_EncryptUpdate(ctx.get(), ciphertext, &written, bytes(plaintext),
                           static_cast<int>(plaintext.size())) != 1) ||
        EVP_EncryptFinal_ex(ctx.get(), ciphertext + written, &finalWritten) != 1 ||
        written + finalWritten != plaintext.size() ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TagSize, tag) != 1)
        return {{}, Error::CipherFailure};
    return {box, Error::None};
}

SealedBox::Result SealedBox::open(const QByteArray &combined) const
{
    if (!d->cipher)
        return {{}, Error::IncorrectKeySize};
    if (combined.size() < Overhead || combined.size() > INT_MAX)
        return {{}, Error::IncorrectParameterSize};

    const qsizetype length = combined.size() - Overhead;
    const unsigned char *nonce = bytes(combined);
    const unsigned char *ciphertext = nonce + NonceSize;
    // The tag control takes a non-const buffer, so hand it a copy.
    QByteArray tag = combined.right(TagSize);

    QByteArray plaintext(length, Qt::Uninitialized);
    CipherContext ctx(EVP_CIPHER_CTX_new());
    int written = 0;
    // The expected tag has to be set before the final step, which does the comparison.
    if (!ctx || EVP_DecryptInit_ex2(ctx.get(), d->cipher, bytes(d->key), nonce, nullptr) != 1 ||
        (length > 0 && EVP_DecryptUpdate(ctx.get(), bytes(plaintext), &written, ciphertext,
                                         static_cast<int>(length)) != 1) ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TagSize, tag.data()) != 1)
        return {{}, Error::CipherFailure};

    int finalWritten = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), bytes(plaintext) + written, &finalWritten) != 1) {
        // The update has already written decrypted bytes; they are wiped because the tag did not
        // vouch for them.
        OPENSSL_cleanse(plaintext.data(), static_cast<size_t>(plaintext.size()));
        return {{}, Error::AuthenticationFailure};
    }
    if (written + finalWritten != length)
        return {{}, Error::CipherFailure};
    return {plaintext, Error::None};
}

QString SealedBox::describe(Error error)
{
    switch (error) {
    case Error::None:
        return QStringLiteral("no error");
    case Error::IncorrectKeySize:
        return QStringLiteral("incorrect key size");
    case Error::IncorrectParameterSize:
        return QStringLiteral("incorrect parameter size");
    case Error::AuthenticationFailure:
        return QStringLiteral("authentication failure");
    case Error::RandomFailure:
        return QStringLiteral("no random nonce available");
    case Error::CipherFailure:
        return QStringLiteral("cipher failure");
    }
    return QStringLiteral("unknown error");
}
