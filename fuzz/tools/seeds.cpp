// Writes the seed inputs of every fuzz target into OUT/<target>/, one file
// each, in place of what was there: from the public conformance corpora and from inputs the tests use.
// The signature seeds are signed with the built-in certificate's key when
// the build knows it.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <boost/beast/core/detail/base64.hpp>
#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/pe_image.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Opens in binary mode so that seeds keep their exact bytes; a file that does not open throws,
// which ends `main` with exit code 1.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The folder of one fuzz target. `Add` and `AddFolder` share one counter, so the files are named
// seed-0, seed-1 and so on in the order they are added, and a seed from a corpus loses its own
// name.
class Seeds {
 public:
  Seeds(fs::path dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }
  void Add(std::string_view bytes) {
    std::ofstream out(dir_ / ("seed-" + std::to_string(count_++)), std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  void AddFolder(const fs::path& folder) {
    // `directory_iterator` promises no order, so the same corpus file may get another number on
    // another machine.
    for (const auto& entry : fs::directory_iterator(folder)) Add(Read(entry.path()));
  }

 private:
  fs::path dir_;
  int count_ = 0;
};

// Reads a table with one JSON object a line, skipping empty lines. A line that is no JSON, or no
// object, throws and stops the whole run.
std::vector<json::object> Lines(const fs::path& path) {
  std::vector<json::object> out;
  std::string line;
  std::ifstream in(path);
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(json::parse(line).as_object());
  }
  return out;
}

// Every text of a table line but its descriptions, and every list of texts
// joined by NUL bytes.
void AddTexts(Seeds& seeds, const fs::path& table) {
  for (const auto& line : Lines(table)) {
    for (const auto& [key, value] : line) {
      if (key == "id" || key == "source" || key == "function" || key == "rules" || key == "roundtrip") continue;
      if (const auto* s = value.if_string()) seeds.Add(*s);
      if (const auto* list = value.if_array()) {
        std::string joined;
        for (std::size_t i = 0; i < list->size(); ++i) {
          if (!(*list)[i].is_string()) continue;
          // The NUL parts the texts and does not end them: ["a","","b"] becomes a, NUL, NUL, b, so
          // an empty text in the middle still shows.
          if (i > 0) joined += '\0';
          joined += (*list)[i].as_string();
        }
        // An empty list still gives a seed, the empty input.
        seeds.Add(joined);
      }
    }
  }
}

// `decoded_size` gives an upper bound counted in whole groups of four characters, so the text must
// be padded. "aGk=" gets room for 3 bytes, `decode` reports 2 written, and the resize leaves "hi".
std::string Base64Decode(std::string_view text) {
  namespace b64 = boost::beast::detail::base64;
  std::string out(b64::decoded_size(text.size()), '\0');
  out.resize(b64::decode(out.data(), text.data(), text.size()).first);
  return out;
}

// Signs the SHA-256 digest of `bytes` with a private key in PEM form. The BIO reads `keyPem` in
// place, so that string must outlive it; the smart pointers free the OpenSSL objects when the
// function throws as well.
std::string Sign(const std::string& keyPem, std::string_view bytes) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())),
                                                 BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t size = 0;
  // The key is tested first, as a PEM text that does not parse leaves it null. The
  // `EVP_DigestSign` call with a null buffer signs nothing and only asks how much room a signature
  // may need.
  if (!key || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size()) != 1) {
    throw std::runtime_error("cannot sign with the key");
  }
  std::string signature(size, '\0');
  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                 reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // The second call sets `size` to the length really written, which for some key types is less
  // than the room asked for.
  signature.resize(size);
  return signature;
}

// The layout the sign target reads: two 16-bit lengths and three parts.
std::string SignInput(std::string_view certificate, std::string_view signature, std::string_view program) {
  std::string out;
  for (std::string_view part : {certificate, signature}) {
    // Low byte first: a part of 300 bytes is preceded by 0x2C 0x01. Two bytes hold no more than
    // 65535, so neither part may be longer. The program has no length, being all that remains.
    out += static_cast<char>(part.size() & 0xFF);
    out += static_cast<char>(part.size() >> 8);
    out += part;
  }
  out += program;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT\n", argv[0]);
    return 2;
  }
  const fs::path out(argv[1]);
  const fs::path corpora(TOLVANE_CORPORA);
  try {
    fs::remove_all(out);
    Seeds payload(out / "payload");
    payload.AddFolder(corpora / "json/test_parsing");
    for (const char* s : {
             R"({"executable":"prog","arguments":["prog","a b",""],"workingDir":"/srv","processID":77,"stdin":0,"stdout":1,"stderr":2,"channel":9})",
             R"({"Executable":"x","PROCESSID":5,"wor\u212AingDir":"d","extra":{"a":[1,null]}})",
             R"({"executable":"\ud800x\udc00\ud83d\ude05\ud800\ud800\udc00\ud800"})",
             R"({"arguments":["a"],"executable":"abc\u1Z23xyz"})",
             R"({"processID":4294967296,"stdin":"3","stdout":1e3})",
         }) {
      payload.Add(s);
    }

    Seeds records(out / "records");
    records.AddFolder(corpora / "json/test_parsing");
    records.Add(R"({"text":"a","number":-5,"status":3,"flag":true,"list":["x","y"],"maybe":null,"inner":{"name":"n","values":[1,2]}})");
    records.Add("null");
    records.Add("{}");

    Seeds http(out / "http");
    for (const char* table : {"http/llhttp_requests.jsonl", "http/http_parser_requests.jsonl"}) {
      for (const auto& line : Lines(corpora / table)) {
        if (const auto* raw = line.if_contains("raw_b64"); raw != nullptr && raw->is_string()) {
          http.Add(Base64Decode(raw->as_string()));
        }
      }
    }
    for (const char* s : {
             "GET /ping HTTP/1.1\r\nHost: x\r\n\r\nGET /ping HTTP/1.1\r\nHost: x\r\n\r\n",
             "POST /run HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhelloPOST /part HTTP/1.1\r\nContent-Length: 9\r\n\r\n123456789",
             "POST /run HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\nGET /ping HTTP/1.0\r\n\r\n",
             "POST /part HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 20\r\n\r\n01234567890123456789",
             "POST /run HTTP/1.1\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
             "HEAD /nowhere HTTP/1.1\r\n\r\n",
         }) {
      http.Add(s);
    }

    Seeds cmdline(out / "cmdline");
    for (const auto& entry : fs::directory_iterator(corpora / "cmdline")) {
      if (entry.path().extension() == ".jsonl") AddTexts(cmdline, entry.path());
    }

    Seeds query(out / "query");
    for (const auto& entry : fs::directory_iterator(corpora / "urlescape")) {
      if (entry.path().extension() == ".jsonl") AddTexts(query, entry.path());
    }

    Seeds pe(out / "pe_imports");
    for (const testing_support::ImageLayout& layout : {
             testing_support::ImageLayout{true, {"KERNEL32.dll", "msvcrt.dll"}, {"tolvane-phantom.dll"}},
             testing_support::ImageLayout{false, {"user32.dll"}, {"version.dll"}, true},
             testing_support::ImageLayout{.imports = {"a.dll", "b.dll"}, .zeroThunkAfter = 0},
             testing_support::ImageLayout{.imports = {"a.dll"}, .unendedLastName = true},
         }) {
      const testing_support::PeBytes image = testing_support::MakeImage(layout);
      pe.Add(std::string_view(reinterpret_cast<const char*>(image.data()), image.size()));
    }

    Seeds sign(out / "sign");
    const std::string certificate = Read(TOLVANE_SEED_CERTIFICATE);
    const std::string program = "#!/bin/sh\necho signed\n";
    const std::string key = std::string(TOLVANE_SEED_KEY).empty() ? "" : Read(TOLVANE_SEED_KEY);
    const std::string good = key.empty() ? std::string(256, '\x5a') : Sign(key, program);
    sign.Add(SignInput(certificate, good, program));
    sign.Add(SignInput(certificate, good, program + "x"));
    sign.Add(SignInput(certificate, good.substr(1), program));
    sign.Add(SignInput(certificate.substr(0, certificate.size() / 2), good, program));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
