/*
 * Computes SHA-256 digests and verifies RSA PKCS #1 v1.5 signatures through CNG, with crypt32
 * decoding certificates and public keys. Load resolves both libraries into one table; the
 * functions that make the first object call it and pass on its failure, and the code after them
 * goes through Api, which relies on that success. A key is reduced to its algorithm identifier
 * and, for RSA, an exported blob that verification imports again. Handles sit in owners that also
 * release them through Api.
 */
#include <windows.h>
// After windows.h:
#include <bcrypt.h>
#include <wincrypt.h>
#include <winternl.h>

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "os/crypto.h"
#include "os/win32/system_library_win.h"
#include "os/win32/unique_win.h"
#include "util/load_once.h"
#include "util/unique.h"

namespace os {

namespace {

// bcrypt.dll and crypt32.dll are loaded on first use, from the system
// directory only (LoadSystemLibrary), rather than imported: only the
// service verifies signatures, and every client start would otherwise load
// both (and what they import) before main.
#define TOLVANE_BCRYPT_FUNCTIONS(F)                                                                           \
  F(BCryptOpenAlgorithmProvider) F(BCryptCloseAlgorithmProvider) F(BCryptCreateHash) F(BCryptHashData)        \
  F(BCryptFinishHash) F(BCryptDestroyHash) F(BCryptDestroyKey) F(BCryptExportKey) F(BCryptImportKeyPair)      \
  F(BCryptVerifySignature)
#define TOLVANE_CRYPT32_FUNCTIONS(F)                                                                          \
  F(CertCreateCertificateContext) F(CertFreeCertificateContext) F(CryptDecodeObjectEx)                       \
  F(CryptImportPublicKeyInfoEx2)

// One pointer for each name in the two lists above, typed from the header's own declaration, so a
// name added to a list is both declared here and resolved in Load.
struct Cng {
#define TOLVANE_MEMBER(name) decltype(&::name) name;
  TOLVANE_BCRYPT_FUNCTIONS(TOLVANE_MEMBER)
  TOLVANE_CRYPT32_FUNCTIONS(TOLVANE_MEMBER)
#undef TOLVANE_MEMBER
};

// The functions of both libraries, loaded on first use.
util::Result<const Cng*> Load() {
  static util::LoadOnce<Cng> loaded;
  return loaded.Get([](Cng& api) -> util::Result<void> {
    // Nothing here frees the two modules: the table keeps pointing into them.
    const HMODULE bcrypt = win32::LoadSystemLibrary(L"bcrypt.dll");
    if (bcrypt == nullptr) return util::Fail(util::Error::FromSyscall("load", "bcrypt.dll", GetLastError()));
    const HMODULE crypt32 = win32::LoadSystemLibrary(L"crypt32.dll");
    if (crypt32 == nullptr) return util::Fail(util::Error::FromSyscall("load", "crypt32.dll", GetLastError()));
// Each expansion returns from the lambda when its name is not found, so after a successful load no
// pointer in the table is null.
#define TOLVANE_RESOLVE_IN(module, name)                                                                   \
  api.name = win32::EntryPoint<decltype(&::name)>(GetProcAddress(module, #name));                         \
  if (api.name == nullptr) return util::Fail(util::Error::FromSyscall("GetProcAddress", #name, GetLastError()));
#define TOLVANE_RESOLVE_BCRYPT(name) TOLVANE_RESOLVE_IN(bcrypt, name)
#define TOLVANE_RESOLVE_CRYPT32(name) TOLVANE_RESOLVE_IN(crypt32, name)
    TOLVANE_BCRYPT_FUNCTIONS(TOLVANE_RESOLVE_BCRYPT)
    TOLVANE_CRYPT32_FUNCTIONS(TOLVANE_RESOLVE_CRYPT32)
#undef TOLVANE_RESOLVE_CRYPT32
#undef TOLVANE_RESOLVE_BCRYPT
#undef TOLVANE_RESOLVE_IN
    return util::Ok();
  });
}

// The loaded libraries, where an object of them already exists.
const Cng& Api() { return **Load(); }

// The result of a CNG call that released an object, told with its name.
util::Result<void> released(const char* call, NTSTATUS s) noexcept {
  // CNG reports an NTSTATUS, while the error texts are looked up by Win32 code, hence the
  // translation.
  if (!BCRYPT_SUCCESS(s)) return util::Fail(util::Error::FromSyscall(call, RtlNtStatusToDosError(s)));
  return util::Ok();
}

util::Result<void> closeAlgorithm(BCRYPT_ALG_HANDLE h) noexcept {
  return released("BCryptCloseAlgorithmProvider", Api().BCryptCloseAlgorithmProvider(h, 0));
}
util::Result<void> destroyHash(BCRYPT_HASH_HANDLE h) noexcept {
  return released("BCryptDestroyHash", Api().BCryptDestroyHash(h));
}
util::Result<void> destroyKey(BCRYPT_KEY_HANDLE h) noexcept {
  return released("BCryptDestroyKey", Api().BCryptDestroyKey(h));
}

using UniqueAlgorithm = util::Unique<win32::NullEmptyTraits<BCRYPT_ALG_HANDLE, closeAlgorithm>>;
using UniqueHash = util::Unique<win32::NullEmptyTraits<BCRYPT_HASH_HANDLE, destroyHash>>;
using UniqueKey = util::Unique<win32::NullEmptyTraits<BCRYPT_KEY_HANDLE, destroyKey>>;

// unique_ptr calls this only for a context that is not null, and such a context exists only after
// Load has succeeded, so Api can be used here.
struct CertContextFreer {
  void operator()(const CERT_CONTEXT* p) const noexcept { Api().CertFreeCertificateContext(p); }
};

// Loads the libraries itself, so Sha256::New and VerifyPkcs1Sha256 need no Load of their own as
// long as this is their first CNG call.
util::Result<UniqueAlgorithm> openAlgorithm(const wchar_t* name) {
  TRY(Load());
  UniqueAlgorithm alg;
  const NTSTATUS s = Api().BCryptOpenAlgorithmProvider(alg.put(), name, nullptr, 0);
  if (!BCRYPT_SUCCESS(s)) {
    return util::Fail(util::Error::FromSyscall("BCryptOpenAlgorithmProvider", RtlNtStatusToDosError(s)));
  }
  return alg;
}

// crypt32 and CNG count lengths in 32 bits.
bool fitsInDword(std::span<const std::byte> bytes) { return bytes.size() <= ULONG_MAX; }

// The system's C interfaces take a pointer to non-const even for input; the const is cast away
// only to pass such input on.
BYTE* bytePointer(std::span<const std::byte> bytes) {
  return reinterpret_cast<BYTE*>(const_cast<std::byte*>(bytes.data()));
}

}  // namespace

// --- SHA-256 ---

struct Sha256::State {
  // The hash handle is destroyed before its provider.
  UniqueAlgorithm alg;
  // Must stay declared after `alg`, since members are destroyed in reverse order. It is empty once
  // Finish has taken the handle, which is how a finished digest is recognised.
  UniqueHash hash;
};

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete, because destroying the state needs its full definition.
// A moved-from object holds no state, which Update and Finish check before they touch the hash.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

util::Result<Sha256> Sha256::New() {
  auto state = std::make_unique<State>();
  state->alg = TRY(openAlgorithm(BCRYPT_SHA256_ALGORITHM));
  // No object buffer: CNG allocates the hash object itself.
  const NTSTATUS s = Api().BCryptCreateHash(state->alg.get(), state->hash.put(), nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(s)) return util::Fail(util::Error::FromSyscall("BCryptCreateHash", RtlNtStatusToDosError(s)));
  return Sha256(std::move(state));
}

// May be called any number of times before Finish. Empty data changes nothing and succeeds, but
// after Finish even empty data is refused. If a piece fails, the pieces before it have already
// gone into the hash.
util::Result<void> Sha256::Update(std::span<const std::byte> data) {
  if (!state_ || !state_->hash) return util::Fail("sha256: digest already finished");
  while (!data.empty()) {
    // BCryptHashData takes a 32-bit length, so longer data goes in pieces of at most 1 GiB: 2.5
    // GiB is hashed as 1, 1 and 0.5 GiB.
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(data.size(), ULONG{1} << 30));
    const NTSTATUS s = Api().BCryptHashData(state_->hash.get(), bytePointer(data), n, 0);
    if (!BCRYPT_SUCCESS(s)) return util::Fail(util::Error::FromSyscall("BCryptHashData", RtlNtStatusToDosError(s)));
    data = data.subspan(n);
  }
  return util::Ok();
}

util::Result<Sha256Digest> Sha256::Finish() {
  if (!state_ || !state_->hash) return util::Fail("sha256: digest already finished");
  // Taking the handle out of the state first ends the digest whether or not the next call
  // succeeds. The local owner destroys the hash on return, while the state still holds the
  // provider open.
  UniqueHash hash(state_->hash.release());
  Sha256Digest digest;
  const NTSTATUS s =
      Api().BCryptFinishHash(hash.get(), reinterpret_cast<UCHAR*>(digest.data()), static_cast<ULONG>(digest.size()), 0);
  if (!BCRYPT_SUCCESS(s)) return util::Fail(util::Error::FromSyscall("BCryptFinishHash", RtlNtStatusToDosError(s)));
  return digest;
}


// --- public keys ---

// An RSA key is kept as its BCRYPT_RSAPUBLIC_BLOB and imported afresh for
// each verification, so no CNG handle is shared between threads.
struct PublicKey::Impl {
  // The object identifier as dotted text, compared with kRsaEncryption.
  std::string algorithm;
  std::vector<BYTE> rsaBlob;  // RSA keys only
  // In bytes, so 256 for a 2048-bit key; 0 for keys that are not RSA.
  std::size_t modulusSize = 0;
};

const std::string& PublicKey::Algorithm() const { return impl_->algorithm; }
std::size_t PublicKey::ModulusSize() const { return impl_->modulusSize; }

namespace {

// Copies everything it keeps, so the caller may free `info` and what it points to afterwards. Load
// must have succeeded before the call.
util::Result<PublicKey> fromInfo(const CERT_PUBLIC_KEY_INFO& info) {
  auto impl = std::make_shared<PublicKey::Impl>();
  if (info.Algorithm.pszObjId == nullptr) return util::Fail("public key: no algorithm");
  impl->algorithm = info.Algorithm.pszObjId;
  // Another algorithm is no error here: the key keeps its identifier and an empty blob, and
  // VerifyPkcs1Sha256 refuses it for that.
  if (impl->algorithm != kRsaEncryption) return PublicKey(std::move(impl));

  UniqueKey key;
  if (!Api().CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, const_cast<CERT_PUBLIC_KEY_INFO*>(&info), 0, nullptr,
                                   key.put())) {
    return util::Fail(util::Error::FromSyscall("CryptImportPublicKeyInfoEx2", GetLastError()));
  }
  ULONG size = 0;
  // Without a buffer the call only reports the size needed; the second call fills the blob, which
  // is then cut to the size actually written.
  NTSTATUS s = Api().BCryptExportKey(key.get(), nullptr, BCRYPT_RSAPUBLIC_BLOB, nullptr, 0, &size, 0);
  if (!BCRYPT_SUCCESS(s)) return util::Fail(util::Error::FromSyscall("BCryptExportKey", RtlNtStatusToDosError(s)));
  impl->rsaBlob.resize(size);
  s = Api().BCryptExportKey(key.get(), nullptr, BCRYPT_RSAPUBLIC_BLOB, impl->rsaBlob.data(), size, &size, 0);
  if (!BCRYPT_SUCCESS(s)) return util::Fail(util::Error::FromSyscall("BCryptExportKey", RtlNtStatusToDosError(s)));
  impl->rsaBlob.resize(size);
  if (size < sizeof(BCRYPT_RSAKEY_BLOB)) return util::Fail("BCryptExportKey: short RSA key blob");
  BCRYPT_RSAKEY_BLOB header;
  // Copied into a real header, as the byte vector holds no such object to read through a cast
  // pointer. The size check above keeps the copy inside the blob.
  std::memcpy(&header, impl->rsaBlob.data(), sizeof header);
  // A modulus size of 0 would make an empty signature pass the length comparison in
  // VerifyPkcs1Sha256.
  if (header.Magic != BCRYPT_RSAPUBLIC_MAGIC || header.cbModulus == 0) {
    return util::Fail("BCryptExportKey: not an RSA public key blob");
  }
  impl->modulusSize = header.cbModulus;
  return PublicKey(std::move(impl));
}

}  // namespace

util::Result<PublicKey> CertificatePublicKey(std::span<const std::byte> der) {
  // Checked before the cast to DWORD, which would otherwise drop the high bits: a length of 2^32 +
  // 10 would be passed as 10.
  if (!fitsInDword(der)) return util::Fail("CertCreateCertificateContext: input too long");
  TRY(Load());
  std::unique_ptr<const CERT_CONTEXT, CertContextFreer> cert(
      Api().CertCreateCertificateContext(X509_ASN_ENCODING, bytePointer(der), static_cast<DWORD>(der.size())));
  if (!cert) return util::Fail(util::Error::FromSyscall("CertCreateCertificateContext", GetLastError()));
  // The key info lies inside the certificate context, so `cert` has to live until fromInfo has
  // returned.
  return fromInfo(cert->pCertInfo->SubjectPublicKeyInfo);
}

util::Result<PublicKey> ParsePublicKeyInfo(std::span<const std::byte> der) {
  if (!fitsInDword(der)) return util::Fail("CryptDecodeObjectEx: input too long");
  TRY(Load());
  void* decoded = nullptr;
  DWORD size = 0;
  if (!Api().CryptDecodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, bytePointer(der), static_cast<DWORD>(der.size()),
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded, &size)) {
    return util::Fail(util::Error::FromSyscall("CryptDecodeObjectEx", GetLastError()));
  }
  // Allocated by crypt32 with LocalAlloc (CRYPT_DECODE_ALLOC_FLAG).
  const win32::UniqueLocal owner(decoded);
  // The pointers in the decoded structure lead into the same allocation, which `owner` frees only
  // after fromInfo has made its copies.
  return fromInfo(*static_cast<const CERT_PUBLIC_KEY_INFO*>(decoded));
}

// --- verification ---

util::Result<void> VerifyPkcs1Sha256(const PublicKey& key, const Sha256Digest& digest,
                                     std::span<const std::byte> signature) {
  const PublicKey::Impl& impl = key.impl();
  if (impl.rsaBlob.empty()) return util::Fail("verify: not an RSA key (" + impl.algorithm + ")");
  // RFC 8017 8.2.2 step 1, checked here so that the verdict on a signature
  // of the wrong length never depends on the back end.
  if (signature.size() != impl.modulusSize) return util::Fail(VerificationError());

  UniqueAlgorithm alg = TRY(openAlgorithm(BCRYPT_RSA_ALGORITHM));
  // Declared after `alg`, so the key is destroyed before its provider is closed.
  UniqueKey k;
  NTSTATUS s = Api().BCryptImportKeyPair(alg.get(), nullptr, BCRYPT_RSAPUBLIC_BLOB, k.put(),
                                   const_cast<BYTE*>(impl.rsaBlob.data()), static_cast<ULONG>(impl.rsaBlob.size()), 0);
  if (!BCRYPT_SUCCESS(s)) return util::Fail(util::Error::FromSyscall("BCryptImportKeyPair", RtlNtStatusToDosError(s)));
  // The padding names the hash because a PKCS #1 v1.5 signature encodes the hash algorithm along
  // with the digest.
  BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM};
  s = Api().BCryptVerifySignature(k.get(), &padding, reinterpret_cast<UCHAR*>(const_cast<std::byte*>(digest.data())),
                            static_cast<ULONG>(digest.size()), bytePointer(signature),
                            static_cast<ULONG>(signature.size()), BCRYPT_PAD_PKCS1);
  // Every failing status of the check itself gives the same verdict, whereas failures to open the
  // provider or import the key are reported above as system errors.
  if (!BCRYPT_SUCCESS(s)) return util::Fail(VerificationError());
  return util::Ok();
}

}  // namespace os
