#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>
#include <string>

#include "os/crypto.h"
#include "util/load_once.h"

namespace os {

namespace {

// libcrypto is opened on first use rather than linked: only the service
// verifies signatures, and linked in, OpenSSL's tables would be relocated
// at every start of every client. The headers give the declarations; the
// library is the system's OpenSSL 3 (Debian's libssl3).
constexpr const char* kLibcrypto = "libcrypto.so.3";

#define TOLVANE_LIBCRYPTO_FUNCTIONS(F)                                                                         \
  F(ERR_get_error) F(ERR_clear_error) F(ERR_error_string_n) F(EVP_MD_CTX_new) F(EVP_MD_CTX_free)              \
  F(EVP_DigestInit_ex) F(EVP_sha256) F(EVP_DigestUpdate) F(EVP_DigestFinal_ex) F(X509_free) F(X509_PUBKEY_free) \
  F(EVP_PKEY_free) F(EVP_PKEY_CTX_free) F(X509_PUBKEY_get0_param) F(OBJ_obj2txt) F(X509_PUBKEY_get)            \
  F(EVP_PKEY_get_base_id) F(EVP_PKEY_get_size) F(d2i_X509) F(X509_get_X509_PUBKEY) F(d2i_X509_PUBKEY)          \
  F(EVP_PKEY_CTX_new) F(EVP_PKEY_verify_init) F(EVP_PKEY_CTX_set_rsa_padding) F(EVP_PKEY_CTX_set_signature_md) \
  F(EVP_PKEY_verify) F(EVP_PKEY_CTX_dup) F(EVP_MD_fetch)

struct Libcrypto {
#define TOLVANE_MEMBER(name) decltype(&::name) name;
  TOLVANE_LIBCRYPTO_FUNCTIONS(TOLVANE_MEMBER)
#undef TOLVANE_MEMBER
  // SHA-256 fetched from the default provider once: EVP_sha256() would be
  // looked up in the provider's tables again at every use.
  const EVP_MD* sha256 = nullptr;
};

// The library's functions, loaded on first use.
util::Result<const Libcrypto*> Load() {
  static util::LoadOnce<Libcrypto> loaded;
  return loaded.Get([](Libcrypto& api) -> util::Result<void> {
    void* lib = ::dlopen(kLibcrypto, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      return util::Fail(std::string("crypto: cannot load ") + (why ? why : kLibcrypto));
    }
#define TOLVANE_RESOLVE(name)                                                              \
  api.name = reinterpret_cast<decltype(&::name)>(::dlsym(lib, #name));                     \
  if (api.name == nullptr) return util::Fail(std::string("crypto: ") + kLibcrypto + " has no " + #name);
    TOLVANE_LIBCRYPTO_FUNCTIONS(TOLVANE_RESOLVE)
#undef TOLVANE_RESOLVE
    api.sha256 = api.EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (api.sha256 == nullptr) api.sha256 = api.EVP_sha256();
    return util::Ok();
  });
}

// The loaded library, where an object of it already exists.
const Libcrypto& Api() { return **Load(); }

// The function to free with is known only at run time, so the template takes the member of
// Libcrypto that will hold it. The deleter itself stays without state, and an object can only
// exist once the library has been loaded.
template <typename T, void (*Libcrypto::*Free)(T*)>
struct Deleter {
  void operator()(T* p) const noexcept { (Api().*Free)(p); }
};
using UniqueX509 = std::unique_ptr<X509, Deleter<X509, &Libcrypto::X509_free>>;
using UniquePubkey = std::unique_ptr<X509_PUBKEY, Deleter<X509_PUBKEY, &Libcrypto::X509_PUBKEY_free>>;
using UniquePkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, &Libcrypto::EVP_PKEY_free>>;
using UniquePkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, &Libcrypto::EVP_PKEY_CTX_free>>;
using UniqueMdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, &Libcrypto::EVP_MD_CTX_free>>;

// The error of an OpenSSL call: the call's name and the library's text for
// the earliest error it queued. The thread's error queue is left empty.
util::Error sslError(std::string_view call) {
  // The earliest entry is read before the queue is cleared; the other way round the text would be
  // lost. With code 0 nothing was queued, and the message is just the call's name and "failed".
  const Libcrypto& c = Api();
  const unsigned long code = c.ERR_get_error();
  c.ERR_clear_error();
  if (code == 0) return util::Error::New(std::string(call) + " failed");
  char text[256];
  c.ERR_error_string_n(code, text, sizeof text);
  return util::Error::Wrap(call, util::Error::New(text));
}

// OpenSSL counts lengths in int or long.
bool fitsInLong(std::span<const std::byte> der) { return der.size() <= static_cast<std::size_t>(LONG_MAX); }

}  // namespace

// --- SHA-256 ---

struct Sha256::State {
  UniqueMdCtx ctx;
};

// The special members are defined here because State is complete only in this file, and unique_ptr
// needs the complete type to destroy it.
Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

util::Result<Sha256> Sha256::New() {
  const Libcrypto& c = *TRY(Load());
  UniqueMdCtx ctx(c.EVP_MD_CTX_new());
  if (!ctx) return util::Fail(sslError("EVP_MD_CTX_new"));
  if (c.EVP_DigestInit_ex(ctx.get(), c.sha256, nullptr) != 1) return util::Fail(sslError("EVP_DigestInit_ex"));
  return Sha256(std::make_unique<State>(State{std::move(ctx)}));
}

util::Result<void> Sha256::Update(std::span<const std::byte> data) {
  // Both tests are needed: state_ is null in an object that was moved from, while the inner ctx is
  // null after Finish.
  if (!state_ || !state_->ctx) return util::Fail("sha256: digest already finished");
  const Libcrypto& c = Api();
  if (c.EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) != 1) return util::Fail(sslError("EVP_DigestUpdate"));
  return util::Ok();
}

util::Result<Sha256Digest> Sha256::Finish() {
  if (!state_ || !state_->ctx) return util::Fail("sha256: digest already finished");
  // Taking the context out first marks the digest as finished even if the final step fails, and
  // frees the context on every way out. A second Finish or a later Update then gets the error
  // above.
  UniqueMdCtx ctx = std::move(state_->ctx);
  const Libcrypto& c = Api();
  Sha256Digest digest;
  unsigned int size = 0;
  if (c.EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(digest.data()), &size) != 1) {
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
  // RSA keys: a verification of PKCS #1 v1.5 with SHA-256 set up once, of
  // which each verification takes a copy (EVP_PKEY_CTX_dup); it is never
  // used itself, so threads may copy it at once.
  UniquePkeyCtx verifier;
};

const std::string& PublicKey::Algorithm() const { return impl_->algorithm; }
std::size_t PublicKey::ModulusSize() const { return impl_->modulusSize; }

namespace {

util::Result<PublicKey> fromPubkey(X509_PUBKEY* pub) {
  const Libcrypto& c = Api();
  ASN1_OBJECT* oid = nullptr;
  if (c.X509_PUBKEY_get0_param(&oid, nullptr, nullptr, nullptr, pub) != 1 || oid == nullptr) {
    return util::Fail(sslError("X509_PUBKEY_get0_param"));
  }
  char dotted[128];
  const int n = c.OBJ_obj2txt(dotted, sizeof dotted, oid, 1);
  if (n <= 0 || n >= static_cast<int>(sizeof dotted)) return util::Fail(sslError("OBJ_obj2txt"));

  auto impl = std::make_shared<PublicKey::Impl>();
  impl->algorithm = dotted;
  if (impl->algorithm == kRsaEncryption) {
    // The key itself is decoded on demand; a malformed RSA key fails here.
    impl->key.reset(c.X509_PUBKEY_get(pub));
    if (!impl->key) return util::Fail(sslError("X509_PUBKEY_get"));
    if (c.EVP_PKEY_get_base_id(impl->key.get()) != EVP_PKEY_RSA) return util::Fail("public key: not an RSA key");
    const int size = c.EVP_PKEY_get_size(impl->key.get());
    if (size <= 0) return util::Fail(sslError("EVP_PKEY_get_size"));
    impl->modulusSize = static_cast<std::size_t>(size);
    UniquePkeyCtx verifier(c.EVP_PKEY_CTX_new(impl->key.get(), nullptr));
    if (!verifier || c.EVP_PKEY_verify_init(verifier.get()) != 1 ||
        c.EVP_PKEY_CTX_set_rsa_padding(verifier.get(), RSA_PKCS1_PADDING) != 1 ||
        c.EVP_PKEY_CTX_set_signature_md(verifier.get(), c.sha256) != 1) {
      return util::Fail(sslError("EVP_PKEY_verify_init"));
    }
    impl->verifier = std::move(verifier);
  }
  c.ERR_clear_error();
  return PublicKey(std::move(impl));
}

}  // namespace

util::Result<PublicKey> CertificatePublicKey(std::span<const std::byte> der) {
  if (!fitsInLong(der)) return util::Fail("d2i_X509: input too long");
  const Libcrypto& c = *TRY(Load());
  // d2i_X509 advances the pointer it is given, so it gets a local copy.
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  UniqueX509 cert(c.d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return util::Fail(sslError("d2i_X509"));
  // This pointer belongs to the certificate and must not be freed; `cert` has to outlive the call
  // of fromPubkey.
  X509_PUBKEY* pub = c.X509_get_X509_PUBKEY(cert.get());
  if (pub == nullptr) return util::Fail(sslError("X509_get_X509_PUBKEY"));
  return fromPubkey(pub);
}

util::Result<PublicKey> ParsePublicKeyInfo(std::span<const std::byte> der) {
  if (!fitsInLong(der)) return util::Fail("d2i_X509_PUBKEY: input too long");
  const Libcrypto& c = *TRY(Load());
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  // Unlike the key inside a certificate, this structure is the caller's own, hence the owning
  // pointer.
  UniquePubkey pub(c.d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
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
  const Libcrypto& c = Api();

  UniquePkeyCtx ctx(c.EVP_PKEY_CTX_dup(impl.verifier.get()));
  const bool accepted = ctx && c.EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                                 signature.size(), reinterpret_cast<const unsigned char*>(digest.data()),
                                                 digest.size()) == 1;
  c.ERR_clear_error();
  if (!accepted) return util::Fail(VerificationError());
  return util::Ok();
}

}  // namespace os
