// Model files: optional "#" header lines, then Base64 text of an envelope
// holding the zlib-compressed payload (usually JSON), encrypted and
// authenticated:
//
//   int32 k (little-endian) | session key wrapped with the RSA public key
//   (k bytes, OAEP/SHA-256) | 16-byte nonce | AES-256-GCM ciphertext | tag
//
// The GCM tag also covers k, the wrapped key and the nonce, so any change to
// the file fails to load instead of decoding to garbage.
//
// Reading needs the private key: the file named by QUORVANE_MODEL_KEY, else
// "model_key.pem" in the program's own directory, else the project's
// built-in key (which makes files portable between builds, not secret).
// The seal authenticates nobody: anyone holding the public half (or the
// built-in key) can make a file every such installation opens, so a model
// file is trusted as far as its source, and what it can set is bounded by
// its readers (an algo's tuning values, never a path or a command).
// Writing needs only the public key: QUORVANE_MODEL_PUBKEY (a public key or
// an X.509 certificate) when set, else the public half of the private key.
// PEM and DER are both accepted.
//
// A path "archive/member" whose archive is an ar file names that member.
// Failures print their message to standard error and return false (null); no
// exception leaves these functions.
#pragma once

#include <cstddef>
#include <string>

// The most payload a model document may inflate to: the largest models the
// trainers write inflate to under 1 MiB; a file that inflates further is
// refused while inflating, never held whole. What its JSON may hold is
// kModelJsonBounds.
constexpr size_t kModelPayloadLimit = size_t(64) << 20;

// A failure to decode says which: a file sealed for another key pair, a
// damaged (altered or cut) one, or one that inflates past maxPayload.
bool loadModelFile(const std::string& path, std::string* header, std::string* payload,
                   size_t maxPayload = kModelPayloadLimit);
// False after printing why, or, with why given, after storing the reason there
// (the caller names the file it stands for).
bool saveModelFile(const std::string& path, const std::string& header, const std::string& payload,
                   std::string* why = nullptr);

// Where the keys are looked up now (for messages and tests).
std::string modelPrivateKeyPath();
std::string modelPublicKeyPath();  // empty: derived from the private key

// A loaded model with its payload parsed as JSON.
struct ModelJson;
ModelJson* loadModelJson(const char* path);
void freeModelJson(ModelJson* model);
// The header text and payload of a loaded model.
const std::string& modelJsonHeader(const ModelJson* model);
const std::string& modelJsonPayload(const ModelJson* model);
// -1 for a null model; the length of the string value of key (a malloc'd
// copy goes to *out); 0 when key is missing, not a string, or the payload is
// not a JSON object.
int modelJsonString(const ModelJson* model, const char* key, char** out);
