#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

/** AES-GCM authenticated encryption in the combined form of a sealed box: a 12-byte nonce,
    the ciphertext (as long as the plaintext) and a 16-byte tag, with no additional data.
    The key length picks AES-128, AES-192 or AES-256.

    Usable from any thread; one box may seal and open concurrently. Nothing blocks. */
class SealedBox {
public:
    static constexpr qsizetype NonceSize = 12;
    static constexpr qsizetype TagSize = 16;
    static constexpr qsizetype Overhead = NonceSize + TagSize;

    enum class Error {
        None,
        IncorrectKeySize,       // the key is not 16, 24 or 32 bytes
        IncorrectParameterSize, // a combined box shorter than nonce and tag, or too large
        AuthenticationFailure,  // wrong key or any changed byte
        RandomFailure,          // no random nonce could be drawn
        CipherFailure           // the cipher library refused the operation
    };

    struct Result {
        QByteArray bytes; // empty on failure
        Error error = Error::None;
        bool ok() const { return error == Error::None; }
    };

    /** A box under `key`; a key of the wrong length makes every operation fail with
        IncorrectKeySize. The key is wiped from memory when the box is destroyed. */
    explicit SealedBox(const QByteArray &key);
    ~SealedBox();
    SealedBox(const SealedBox &) = delete;
    SealedBox &operator=(const SealedBox &) = delete;

    /** Seals `plaintext` under a fresh random nonce; the result is nonce | ciphertext | tag. */
    Result seal(const QByteArray &plaintext) const;

    /** Checks the tag of a combined box and returns its plaintext. */
    Result open(const QByteArray &combined) const;

    /** A short description of an error, for messages. */
    static QString describe(Error error);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
