#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>

#include "os/crypto.h"

namespace os {

namespace {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};
using UniqueX509 = std::unique_ptr<X509, Deleter<X509_free>>;
using UniquePubkey = std::unique_ptr<X509_PUBKEY, Deleter<X509_PUBKEY_free>>;
using UniquePkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using UniquePkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using UniqueMdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;

// The error of an OpenSSL call: the call's name and the library's text for
// the earliest error it queued. The thread's error queue is left empty.
util::Error sslError(std::string_view call) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return util::Error::New(std::string(call) + " failed");
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return util::Error::Wrap(call, util::Error::New(text));
}

// OpenSSL counts lengths in int or long.
bool fitsInLong(std::span<const std::byte> der) { return der.size() <= static_cast<std::size_t>(LONG_MAX); }

}  // namespace

// --- SHA-256 ---

struct Sha256::State {
  UniqueMdCtx ctx;
};

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

util::Result<Sha256> Sha256::New() {
  UniqueMdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) return util::Fail(sslError("EVP_MD_CTX_new"));
  if (EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return util::Fail(sslError("EVP_DigestInit_ex"));
  return Sha256(std::make_unique<State>(State{std::move(ctx)}));
}

util::Result<void> Sha256::Update(std::span<const std::byte> data) {
  if (!state_ || !state_->ctx) return util::Fail("sha256: digest already finished");
  if (EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) != 1) return util::Fail(sslError("EVP_DigestUpdate"));
  return util::Ok();
}

util::Result<Sha256Digest> Sha256::Finish() {
  if (!state_ || !state_->ctx) return util::Fail("sha256: digest already finished");
  UniqueMdCtx ctx = std::move(state_->ctx);
  Sha256Digest digest;
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(digest.data()), &size) != 1) {
    return util::Fail(sslError("EVP_DigestFinal_ex"));
  }
  if (size != digest.size()) return util::Fail("EVP_DigestFinal_ex: unexpected digest size");
  return digest;
}


// --- public keys ---

struct PublicKey::Impl {
  std::string algorithm;
  UniquePkey key;  // RSA keys only
  std::size_t modulusSize = 0;
};

const std::string& PublicKey::Algorithm() const { return impl_->algorithm; }
std::size_t PublicKey::ModulusSize() const { return impl_->modulusSize; }

namespace {

util::Result<PublicKey> fromPubkey(X509_PUBKEY* pub) {
  ASN1_OBJECT* oid = nullptr;
  if (X509_PUBKEY_get0_param(&oid, nullptr, nullptr, nullptr, pub) != 1 || oid == nullptr) {
    return util::Fail(sslError("X509_PUBKEY_get0_param"));
  }
  char dotted[128];
  const int n = OBJ_obj2txt(dotted, sizeof dotted, oid, 1);
  if (n <= 0 || n >= static_cast<int>(sizeof dotted)) return util::Fail(sslError("OBJ_obj2txt"));

  auto impl = std::make_shared<PublicKey::Impl>();
  impl->algorithm = dotted;
  if (impl->algorithm == kRsaEncryption) {
    // The key itself is decoded on demand; a malformed RSA key fails here.
    impl->key.reset(X509_PUBKEY_get(pub));
    if (!impl->key) return util::Fail(sslError("X509_PUBKEY_get"));
    if (EVP_PKEY_get_base_id(impl->key.get()) != EVP_PKEY_RSA) return util::Fail("public key: not an RSA key");
    const int size = EVP_PKEY_get_size(impl->key.get());
    if (size <= 0) return util::Fail(sslError("EVP_PKEY_get_size"));
    impl->modulusSize = static_cast<std::size_t>(size);
  }
  ERR_clear_error();
  return PublicKey(std::move(impl));
}

}  // namespace

util::Result<PublicKey> CertificatePublicKey(std::span<const std::byte> der) {
  if (!fitsInLong(der)) return util::Fail("d2i_X509: input too long");
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  UniqueX509 cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return util::Fail(sslError("d2i_X509"));
  X509_PUBKEY* pub = X509_get_X509_PUBKEY(cert.get());
  if (pub == nullptr) return util::Fail(sslError("X509_get_X509_PUBKEY"));
  return fromPubkey(pub);
}

util::Result<PublicKey> ParsePublicKeyInfo(std::span<const std::byte> der) {
  if (!fitsInLong(der)) return util::Fail("d2i_X509_PUBKEY: input too long");
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  UniquePubkey pub(d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!pub) return util::Fail(sslError("d2i_X509_PUBKEY"));
  return fromPubkey(pub.get());
}

// --- verification ---

util::Result<void> VerifyPkcs1Sha256(const PublicKey& key, const Sha256Digest& digest,
                                     std::span<const std::byte> signature) {
  const PublicKey::Impl& impl = key.impl();
  if (!impl.key) return util::Fail("verify: not an RSA key (" + impl.algorithm + ")");
  // RFC 8017 8.2.2 step 1, checked here so that the verdict on a signature
  // of the wrong length never depends on the back end.
  if (signature.size() != impl.modulusSize) return util::Fail(VerificationError());

  UniquePkeyCtx ctx(EVP_PKEY_CTX_new(impl.key.get(), nullptr));
  const bool accepted = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
                        EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                        signature.size(), reinterpret_cast<const unsigned char*>(digest.data()),
                                        digest.size()) == 1;
  ERR_clear_error();
  if (!accepted) return util::Fail(VerificationError());
  return util::Ok();
}

}  // namespace os
