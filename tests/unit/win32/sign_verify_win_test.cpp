// VerifyOnCopy on Windows: the signature path is the program's name as the
// caller wrote it, in its own letter case and separators.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>

#include "sign/verify.h"
#include "support/sign_fixtures.h"
#include "support/tempdir.h"

namespace {

using testing_support::FixtureBytes;

TEST(VerifyOnCopyWin, SignaturePathIsTheNameAsWritten) {
  const testing_support::Bytes der = FixtureBytes("test-cert.der");
  sign::CertificateOnce certificate([&] { return std::span<const std::byte>(der); });
  testing_support::TempDir dir;
  const std::string base = dir.path().string();
  testing_support::WriteBytes(dir.path() / "tool.exe", FixtureBytes("program.bin"));
  testing_support::WriteBytes(dir.path() / "tool.exe.sign", FixtureBytes("program.bin.sign"));
  testing_support::WriteBytes(dir.path() / "nosig.exe", FixtureBytes("program.bin"));

  std::string mixed = base + "/tool.exe";  // forward slash after a backslashed part
  std::string upper = base + "\\TOOL.EXE";
  for (const std::string& path : {mixed, upper}) {
    auto file = os::File::Open(path);
    ASSERT_TRUE(file) << path;
    EXPECT_EQ(file->Name(), path);
    util::DiscardSink discard;
    const sign::CopyResult r = sign::verifyOnCopy(certificate, discard, *file);
    EXPECT_TRUE(r.Ok()) << path << ": " << r.error->Message();
  }
  const std::string missing = base + "/NoSig.EXE";
  auto file = os::File::Open(missing);
  ASSERT_TRUE(file);
  util::DiscardSink discard;
  const sign::CopyResult r = sign::verifyOnCopy(certificate, discard, *file);
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.error->Code(), static_cast<util::SystemCode>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(r.error->Message(),
            "open " + missing + ".sign: " + util::Error::FromSystem(ERROR_FILE_NOT_FOUND).Message());
}

// A signature file that resolves to a named pipe is refused: its server
// could otherwise feed the signature and impersonate the reader.
TEST(VerifyOnCopyWin, ASignatureThatIsAPipeIsRefused) {
  const testing_support::Bytes der = FixtureBytes("test-cert.der");
  sign::CertificateOnce certificate([&] { return std::span<const std::byte>(der); });
  const std::string program = "\\\\.\\pipe\\tolvane-sign-test-" + std::to_string(GetCurrentProcessId());
  auto serve = [](const std::string& name) {
    const std::wstring wide(name.begin(), name.end());
    return CreateNamedPipeW(wide.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                            nullptr);
  };
  HANDLE programPipe = serve(program);
  HANDLE signPipe = serve(program + ".sign");
  ASSERT_NE(programPipe, INVALID_HANDLE_VALUE);
  ASSERT_NE(signPipe, INVALID_HANDLE_VALUE);
  // A signature's worth of bytes waits in the pipe, then its end.
  std::thread server([&] {
    if (ConnectNamedPipe(signPipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
      const std::string bytes(256, 'x');
      DWORD written = 0;
      WriteFile(signPipe, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
      FlushFileBuffers(signPipe);
    }
    DisconnectNamedPipe(signPipe);
  });
  auto file = os::File::Open(program, os::File::Share::ReadWrite);
  ASSERT_TRUE(file) << file.error().Message();
  util::DiscardSink discard;
  const sign::CopyResult r = sign::verifyOnCopy(certificate, discard, *file);
  // Nobody connected: the server stops waiting.
  CloseHandle(CreateFileW(std::wstring(program.begin(), program.end()).append(L".sign").c_str(), GENERIC_READ, 0,
                          nullptr, OPEN_EXISTING, 0, nullptr));
  server.join();
  CloseHandle(signPipe);
  CloseHandle(programPipe);
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.error->Message(), "open " + program + ".sign: not a regular file");
}

}  // namespace
