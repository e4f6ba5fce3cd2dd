/*
 * Reads and writes sealed model files: readable lines starting with '#', then a base64 body
 * holding a compressed and encrypted JSON payload. Saving compresses the payload, encrypts it
 * under a random session key, wraps that key with an RSA public key and encodes the result.
 * Loading undoes these steps in reverse with the private key and measures the JSON before handing
 * it over. Both directions share one envelope layout, so a change to its sizes, order or padding
 * must be made on both sides.
 */
#include "readdata/io/ModelFile.h"

#include <sys/stat.h>

#include "readdata/io/ArArchive.h"
#include "base/OutputStaging.h"
#include "base/Base64.h"
#include "base/ErrorFormat.h"
#include "base/JsonParse.h"
#include "base/Settings.h"
#include "readdata/io/BuiltinModelKey.h"

#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <unistd.h>

struct ModelJson {
    std::string header;
    std::string payload;
    nlohmann::json json;
};

namespace {

constexpr size_t kKeyBytes = 32;    // AES-256
constexpr size_t kNonceBytes = 16;  // the envelope's vector field
constexpr size_t kTagBytes = 16;
constexpr size_t kStep = 4096;

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Wipes key material before the memory goes back to the allocator.
struct SecretBytes {
    // Sized once and not grown: a reallocation would free the old block without wiping it.
    std::vector<uint8_t> bytes;
    explicit SecretBytes(size_t n) : bytes(n) {}
    ~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    uint8_t* data() { return bytes.data(); }
};

std::string programDir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string exe(buf, size_t(n));
    size_t slash = exe.rfind('/');
    return slash == std::string::npos ? "." : exe.substr(0, slash == 0 ? 1 : slash);
}

// Leaves the cause in errno on failure, which loadModelFile depends on: ENOTDIR sends it to the
// archive reader and ESPIPE selects a message of its own. An empty file succeeds with empty text.
bool readWholeFile(const std::string& path, std::string* out) {
    // source-check: a sealed binary model, its size bounded by the caller
    FILE* fp = fopen(path.c_str(), "rb");
    if (!fp) return false;
    // A folder opens for reading too, with no size to read; a pipe has none.
    struct stat st;
    if (fstat(fileno(fp), &st) == 0 && !S_ISREG(st.st_mode)) {
        fclose(fp);
        errno = S_ISDIR(st.st_mode) ? EISDIR : ESPIPE;
        return false;
    }
    bool ok = fseeko(fp, 0, SEEK_END) == 0;
    off_t size = ok ? ftello(fp) : -1;
    ok = ok && size >= 0 && fseeko(fp, 0, SEEK_SET) == 0;
    if (ok) {
        out->resize(size_t(size));
        errno = 0;
        ok = fread(&(*out)[0], 1, size_t(size), fp) == size_t(size);
        if (!ok && errno == 0) errno = EIO;
    }
    int e = errno;
    fclose(fp);
    errno = e;
    return ok;
}

// "archive/member" where archive is an ar file.
bool readArchiveMember(const std::string& path, std::string* out) {
    // The last slash divides the path: models.a/base looks for member base in models.a. A path
    // with no slash, or whose only slash is in front, names no archive.
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        errno = ENOENT;
        return false;
    }
    const std::string archive = path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    ArArchive* ar = arOpen(archive.c_str(), "r");
    if (!ar) return false;
    bool ok = false;
    for (;;) {
        ArMember m;
        if (arNext(ar, &m) < 0 || !m.name) {
            errno = ENOENT;
            break;
        }
        // Compared by length and bytes, so no NUL is needed after the member name. The first match
        // is used; a later member of the same name is not reached.
        if (m.name_len != name.size() || memcmp(m.name, name.data(), m.name_len) != 0) continue;
        out->resize(m.size);
        size_t got = 0;
        while (got < m.size) {
            ssize_t r = arRead(ar, &m, &(*out)[got], m.size - got);
            if (r <= 0) break;
            got += size_t(r);
        }
        ok = got == m.size;
        if (!ok && errno == 0) errno = EIO;
        break;
    }
    int e = errno;
    arClose(ar);
    errno = e;
    return ok;
}

// A private key, public key or certificate, PEM or DER.
// Reads a key from its text, which it wipes.
PkeyPtr parseKey(std::string& text, bool wantPrivate, std::string* why);

PkeyPtr readKey(const std::string& path, bool wantPrivate, std::string* why) {
    std::string text;
    if (!readWholeFile(path, &text)) {
        *why = ::strerror(errno);
        return nullptr;
    }
    return parseKey(text, wantPrivate, why);
}

// Tries each accepted form in turn and returns the first that parses, or null with *why set. For a
// public key the order is PEM key, PEM certificate, DER key, DER certificate. The text is wiped
// whatever the outcome, so the caller cannot use it again.
PkeyPtr parseKey(std::string& text, bool wantPrivate, std::string* why) {
    ERR_clear_error();
    // Each attempt gets a new BIO because the one before has consumed its input. A BIO reads text
    // in place without copying it, so the wipe must wait until the attempts are over.
    auto bio = [&text]() { return BioPtr(BIO_new_mem_buf(text.data(), int(text.size()))); };
    EVP_PKEY* key = nullptr;
    if (wantPrivate) {
        BioPtr b = bio();
        key = PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr);
        if (!key) {
            b = bio();
            key = d2i_PrivateKey_bio(b.get(), nullptr);
        }
    } else {
        BioPtr b = bio();
        key = PEM_read_bio_PUBKEY(b.get(), nullptr, nullptr, nullptr);
        if (!key) {
            b = bio();
            if (X509* cert = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr)) {
                // X509_get_pubkey returns a reference of its own, so the key outlives the
                // certificate.
                key = X509_get_pubkey(cert);
                X509_free(cert);
            }
        }
        if (!key) {
            b = bio();
            key = d2i_PUBKEY_bio(b.get(), nullptr);
        }
        if (!key) {
            b = bio();
            if (X509* cert = d2i_X509_bio(b.get(), nullptr)) {
                key = X509_get_pubkey(cert);
                X509_free(cert);
            }
        }
    }
    OPENSSL_cleanse(&text[0], text.size());
    if (!key) {
        *why = "not a " + std::string(wantPrivate ? "private" : "public") + " key in PEM or DER form";
        ERR_clear_error();
        return nullptr;
    }
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        *why = "not an RSA key";
        return nullptr;
    }
    // A key found on a later attempt leaves the errors of the earlier ones in OpenSSL's queue,
    // where they could be taken for errors of the next call.
    ERR_clear_error();
    return PkeyPtr(key);
}

void reportKey(const std::string& path, const std::string& why) {
    fprintf(stderr, lookupErrorFormat(ERR_FMT("Failed to read model key %s: %s\n")), path.c_str(),
            why.c_str());
}

PkeyPtr loadPrivateKey() {
    std::string why;
    const std::string path = modelPrivateKeyPath();
    // Without a setting and without model_key.pem beside the program, the
    // built-in pair: model files then move between builds.
    if (!settingValue(Setting::QuorvaneModelKey) && access(path.c_str(), F_OK) != 0) {
        // Used only when access does not find the file: one that is there but cannot be read or
        // parsed is reported below, not replaced by the built-in key.
        std::string text = builtinModelKeyPem();
        PkeyPtr builtin = parseKey(text, true, &why);
        if (!builtin) reportKey("(built-in)", why);
        return builtin;
    }
    PkeyPtr key = readKey(path, true, &why);
    if (!key) reportKey(path, why);
    return key;
}

PkeyPtr loadPublicKey() {
    const std::string path = modelPublicKeyPath();
    // A private key also holds the public half, so with no public key set, files are sealed for
    // the same key that opens them.
    if (path.empty()) return loadPrivateKey();
    std::string why;
    PkeyPtr key = readKey(path, false, &why);
    if (!key) reportKey(path, why);
    return key;
}

// outLen goes in as the room at out and comes back as the bytes written. Sealing and opening both
// come through here, so their padding and digests agree; changing any of these makes files already
// written unreadable.
bool rsaOaep(EVP_PKEY* key, bool encrypt, const uint8_t* in, size_t inLen, uint8_t* out,
             size_t* outLen) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx) return false;
    if ((encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0)
        return false;
    return (encrypt ? EVP_PKEY_encrypt(ctx.get(), out, outLen, in, inLen)
                    : EVP_PKEY_decrypt(ctx.get(), out, outLen, in, inLen)) > 0;
}

bool compressPayload(const std::string& payload, std::vector<uint8_t>* out) {
    z_stream zs;
    memset(&zs, 0, sizeof zs);
    if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) return false;
    out->clear();
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
    zs.avail_in = uInt(payload.size());
    int rc;
    // Each pass offers 4096 more bytes and trims what deflate left unused. A result of 5000 bytes
    // takes two: the first fills 4096 and returns Z_OK, the second adds 904 and returns
    // Z_STREAM_END.
    do {
        size_t at = out->size();
        out->resize(at + kStep);
        zs.next_out = out->data() + at;
        zs.avail_out = uInt(kStep);
        rc = deflate(&zs, Z_FINISH);
        out->resize(at + kStep - zs.avail_out);
    } while (rc == Z_OK || rc == Z_BUF_ERROR);
    deflateEnd(&zs);
    return rc == Z_STREAM_END;
}

enum class Inflated { Ok, Damaged, TooLarge };

// Refuses past maxOut while inflating, so a small file that inflates to
// gigabytes never takes that memory.
Inflated inflatePayload(const uint8_t* data, size_t len, std::string* out, size_t maxOut) {
    z_stream zs;
    memset(&zs, 0, sizeof zs);
    if (inflateInit(&zs) != Z_OK) return Inflated::Damaged;
    out->clear();
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = uInt(len);
    int rc;
    do {
        size_t at = out->size();
        // Checked before growing, so out passes maxOut by less than one step. With maxOut 10000
        // and full steps, passes start at 0, 4096 and 8192; a fourth would start at 12288 and is
        // refused.
        if (at >= maxOut) {
            inflateEnd(&zs);
            out->clear();
            out->shrink_to_fit();
            return Inflated::TooLarge;
        }
        out->resize(at + kStep);
        zs.next_out = reinterpret_cast<Bytef*>(&(*out)[at]);
        zs.avail_out = uInt(kStep);
        rc = inflate(&zs, Z_NO_FLUSH);
        out->resize(at + kStep - zs.avail_out);
        // No input left and no progress means the stream was cut short. Without this break the
        // loop would call inflate for ever.
        if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
    } while (rc == Z_OK || rc == Z_BUF_ERROR);
    inflateEnd(&zs);
    // Catches a stream that ends inside its last step but past the limit, such as 12000 bytes
    // against 10000.
    if (rc == Z_STREAM_END && out->size() > maxOut) return Inflated::TooLarge;
    return rc == Z_STREAM_END ? Inflated::Ok : Inflated::Damaged;
}

void putLe32(uint8_t* p, int32_t v) {
    // Shifts on an unsigned value give the same bytes whatever the machine's byte order: 256 is
    // stored as 0, 1, 0, 0.
    uint32_t u = uint32_t(v);
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(u >> (8 * i));
}

int32_t getLe32(const uint8_t* p) {
    return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

// Envelope of the compressed payload; false on any failure.
bool sealEnvelope(const std::vector<uint8_t>& plain, std::vector<uint8_t>* env) {
    PkeyPtr key = loadPublicKey();
    if (!key) return false;
    const size_t k = size_t(EVP_PKEY_get_size(key.get()));
    // Key and nonce are drawn anew for each call, since GCM must not use the same pair twice. The
    // payload goes under this key because RSA can wrap only a short message.
    SecretBytes session(kKeyBytes);
    uint8_t nonce[kNonceBytes];
    if (RAND_bytes(session.data(), int(kKeyBytes)) != 1 || RAND_bytes(nonce, int(kNonceBytes)) != 1)
        return false;
    // Layout: key length k in 4 bytes, wrapped key of k bytes, nonce, ciphertext, tag. GCM
    // ciphertext is as long as its plaintext, so the size is exact. With a 2048-bit key k is 256,
    // the ciphertext starts at 276 and 1000 bytes of input make 1292.
    env->assign(4 + k + kNonceBytes + plain.size() + kTagBytes, 0);
    uint8_t* p = env->data();
    size_t wrappedLen = k;
    if (!rsaOaep(key.get(), true, session.data(), kKeyBytes, p + 4, &wrappedLen) || wrappedLen != k)
        return false;
    // Length and nonce must be in place before encryption starts, because everything ahead of the
    // ciphertext is authenticated with it; openEnvelope feeds in the same aadLen bytes.
    putLe32(p, int32_t(k));
    memcpy(p + 4 + k, nonce, kNonceBytes);
    const size_t aadLen = 4 + k + kNonceBytes;

    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int n = 0, fin = 0;
    // The order matters: the cipher, then the nonce length, as GCM expects 12 bytes by default and
    // this one has 16, then key and nonce. The update with a null output takes the authenticated
    // bytes, and its n is overwritten by the next update.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceBytes), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, session.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &n, p, int(aadLen)) != 1 ||
        EVP_EncryptUpdate(ctx.get(), p + aadLen, &n, plain.data(), int(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), p + aadLen + n, &fin) != 1)
        return false;
    const size_t ctLen = size_t(n) + size_t(fin);
    // The tag can be fetched only once the final call has run.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagBytes), p + aadLen + ctLen) != 1)
        return false;
    env->resize(aadLen + ctLen + kTagBytes);
    return true;
}

enum class Opened { Ok, Damaged, OtherKey, NoKey };

// The compressed payload inside an envelope. A wrapped session key that the
// private key in use does not open (or of another key's size) is a file
// sealed for another key pair; a frame that does not hold, or a tag that does
// not match, a damaged file.
Opened openEnvelope(const uint8_t* env, size_t len, std::vector<uint8_t>* plain) {
    if (len < 4) return Opened::Damaged;
    const int32_t k = getLe32(env);
    // k is known to fit in len - 4 before it is subtracted, so the last test cannot wrap. With k
    // 256 the shortest frame accepted is 292 bytes, with no ciphertext. The frame is judged before
    // the key is loaded, so a broken one causes no key messages.
    if (k < 0 || size_t(k) > len - 4 || len - 4 - size_t(k) < kNonceBytes + kTagBytes) return Opened::Damaged;
    PkeyPtr key = loadPrivateKey();
    if (!key) return Opened::NoKey;
    // OAEP decryption wants room for a whole key-sized block, though only 32 bytes should come
    // out.
    SecretBytes session(size_t(EVP_PKEY_get_size(key.get())));
    size_t sessionLen = session.bytes.size();
    if (size_t(k) != session.bytes.size() ||
        !rsaOaep(key.get(), false, env + 4, size_t(k), session.data(), &sessionLen) || sessionLen != kKeyBytes)
        return Opened::OtherKey;
    const uint8_t* nonce = env + 4 + k;
    const size_t aadLen = 4 + size_t(k) + kNonceBytes;
    const size_t ctLen = len - aadLen - kTagBytes;
    const uint8_t* ct = env + aadLen;
    uint8_t tag[kTagBytes];
    memcpy(tag, ct + ctLen, kTagBytes);

    plain->assign(ctLen + 16, 0);
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int n = 0, fin = 0;
    // The tag is handed over before the final call, which compares it. The update writes plaintext
    // ahead of that check, so on failure the buffer is wiped and the caller must not use it.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceBytes), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, session.data(), nonce) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &n, env, int(aadLen)) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain->data(), &n, ct, int(ctLen)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagBytes), tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain->data() + n, &fin) != 1) {
        OPENSSL_cleanse(plain->data(), plain->size());
        return Opened::Damaged;
    }
    plain->resize(size_t(n) + size_t(fin));
    return Opened::Ok;
}

}  // namespace

std::string modelPrivateKeyPath() {
    if (const char* env = settingValue(Setting::QuorvaneModelKey)) return env;
    return programDir() + "/model_key.pem";
}

std::string modelPublicKeyPath() {
    return settingText(Setting::QuorvaneModelPubkey);
}

// On failure the cause goes to stderr. header is appended to, not replaced, and may already hold
// the '#' lines when the body then fails to open.
bool loadModelFile(const std::string& path, std::string* header, std::string* payload, size_t maxPayload) {
    std::string text;
    errno = 0;
    bool ok = readWholeFile(path, &text);
    // ENOTDIR means that something before the last part of the path is not a folder, as in
    // models.a/base, so it may be an archive.
    if (!ok && errno == ENOTDIR) ok = readArchiveMember(path, &text);
    if (!ok) {
        if (errno == ESPIPE)
            fprintf(stderr,
                    lookupErrorFormat(ERR_FMT("Failed to load model file %s: it is a pipe or other stream, not a "
                                              "file: give the model as a file\n")),
                    path.c_str());
        else
            fprintf(stderr, lookupErrorFormat(ERR_FMT("Failed to load model file %s: %s\n")), path.c_str(),
                    ::strerror(errno ? errno : EIO));
        return false;
    }

    size_t pos = 0;
    while (pos < text.size() && text[pos] == '#') {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        header->append(text, pos, end - pos);
        pos = end;
    }
    text.erase(0, pos);

    std::vector<uint8_t> decoded;
    // A body that yields nothing as base64 is taken as the raw envelope. env points into decoded
    // or text, so neither may change until openEnvelope returns.
    int n = text.empty() ? 0 : base64Decode(text, decoded);
    const uint8_t* env;
    size_t envLen;
    if (n > 0) {
        env = decoded.data();
        envLen = size_t(n);
    } else {
        env = reinterpret_cast<const uint8_t*>(text.data());
        envLen = text.size();
    }
    std::vector<uint8_t> compressed;
    const Opened opened = openEnvelope(env, envLen, &compressed);
    const Inflated inflated = opened == Opened::Ok
                                  ? inflatePayload(compressed.data(), compressed.size(), payload, maxPayload)
                                  : Inflated::Damaged;
    std::string cost;
    if (inflated == Inflated::Ok) {
        // Measured on the text before a parser builds a tree from it; an empty answer means it is
        // within bounds. A payload outside them is released, so the caller does not receive it.
        cost = jsonCostFault(payload->data(), payload->data() + payload->size(), kModelJsonBounds);
        if (cost.empty()) return true;
        payload->clear();
        payload->shrink_to_fit();
    }
    // A general line comes first, then one with the cause. NoKey adds none, as loadPrivateKey has
    // already named the key and the reason.
    fprintf(stderr, "%s", lookupErrorFormat(ERR_FMT("Failed to decode model data\n")));
    if (opened == Opened::OtherKey)
        fprintf(stderr, lookupErrorFormat(ERR_FMT("%s: the model is sealed for another key pair than the private "
                                                  "key in use (QUORVANE_MODEL_KEY)\n")),
                path.c_str());
    else if (inflated == Inflated::TooLarge)
        fprintf(stderr, lookupErrorFormat(ERR_FMT("%s: the model data inflates past %zu MiB, more than a model "
                                                  "holds\n")),
                path.c_str(), maxPayload >> 20);
    else if (!cost.empty())
        fprintf(stderr, lookupErrorFormat(ERR_FMT("%s: the model data %s, past what a model holds\n")), path.c_str(),
                cost.substr(3).c_str());
    else if (opened != Opened::NoKey)
        fprintf(stderr, lookupErrorFormat(ERR_FMT("%s: the model data is damaged (altered or cut short)\n")),
                path.c_str());
    return false;
}

// With why given, the cause goes there instead of to stderr, except that a key that cannot be
// loaded is still printed by reportKey. header should consist of '#' lines, since the loader ends
// the header at the first line without one.
bool saveModelFile(const std::string& path, const std::string& header, const std::string& payload,
                   std::string* why) {
    std::vector<uint8_t> compressed, env;
    // Everything is encoded before the file is opened, so a failure here leaves the path
    // untouched.
    if (!compressPayload(payload, &compressed) || !sealEnvelope(compressed, &env)) {
        if (why) *why = "the model data cannot be encoded";
        else fprintf(stderr, "%s", lookupErrorFormat(ERR_FMT("Failed to encode model data\n")));
        return false;
    }
    const std::string body = base64Encode(env.data(), int(env.size()), false);
    FILE* fp = fopenRunFile(path.c_str());
    if (!fp) {
        if (why) *why = ::strerror(errno);
        else fprintf(stderr, lookupErrorFormat(ERR_FMT("Failed to create model file %s: %s\n")),
                     path.c_str(), ::strerror(errno));
        return false;
    }
    std::string head = header;
    // Without this newline the body would join the last '#' line and the loader would take it as
    // header.
    if (!head.empty() && head.back() != '\n') head += '\n';
    errno = 0;
    bool ok = fwrite(head.data(), 1, head.size(), fp) == head.size() &&
              fwrite(body.data(), 1, body.size(), fp) == body.size() && fflush(fp) == 0;
    // Saved before fclose, which may change errno; a failing fclose supplies the code only when
    // the writes succeeded, so the first cause is reported.
    int e = errno ? errno : EIO;
    if (fclose(fp) != 0 && ok) {
        ok = false;
        e = errno ? errno : EIO;
    }
    if (!ok) {
        if (why) *why = ::strerror(e);
        else fprintf(stderr, lookupErrorFormat(ERR_FMT("Failed to write to model file %s: %s\n")),
                     path.c_str(), ::strerror(e));
        return false;
    }
    return true;
}

ModelJson* loadModelJson(const char* path) {
    std::unique_ptr<ModelJson> model(new ModelJson);
    if (!loadModelFile(path, &model->header, &model->payload)) return nullptr;
    try {
        model->json = parseJson(model->payload);
    } catch (const nlohmann::json::exception&) {
        fprintf(stderr, "%s", lookupErrorFormat(ERR_FMT("Failed to parse model data\n")));
        return nullptr;
    }
    return model.release();
}

void freeModelJson(ModelJson* model) { delete model; }

// The reference is valid as long as the model, which must not be null here.
const std::string& modelJsonHeader(const ModelJson* model) { return model->header; }

const std::string& modelJsonPayload(const ModelJson* model) { return model->payload; }

// Returns the length, with a malloc'd, NUL-terminated copy in *out for the caller to free, or -1
// for a null model. 0 stands for a missing key, a value that is no string, no memory and also an
// empty string; only the last sets *out, so set it to null beforehand to tell them apart.
int modelJsonString(const ModelJson* model, const char* key, char** out) {
    if (!model) return -1;
    if (!model->json.is_object()) return 0;
    auto it = model->json.find(key);
    if (it == model->json.end() || !it->is_string()) return 0;
    const std::string& s = it->get_ref<const std::string&>();
    char* copy = static_cast<char*>(malloc(s.size() + 1));
    if (!copy) return 0;
    memcpy(copy, s.data(), s.size() + 1);
    *out = copy;
    return int(s.size());
}
