// Process entry: start-up in its fixed order, then the command dispatch.
// A fault that reaches this point stops the process with its message and
// exit status 2.
#include <cstdlib>
#include <exception>
#include <string>

#include "app/commands.h"
#include "os/console.h"
#include "util/fault.h"

namespace {

[[noreturn]] void StopWithMessage(const std::string& message) {
  (void)os::WriteStandardError(message + "\n");
  std::_Exit(util::kStopStatus);
}

// A fault on a thread without a handler of its own ends up here.
[[noreturn]] void OnTerminate() {
  std::string message = "fault: terminate called";
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      message = ex.what();
    } catch (...) {
      message = "fault: unknown exception";
    }
  }
  StopWithMessage(message);
}

int Entry(int argc, char** argv) {
  // An elevated instance runs its one function in the start-up and ends.
  app::StartUp(argc, argv);
  app::Main();
  // Status 0 at once, whatever other threads are still running.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(OnTerminate);
  try {
    return Entry(argc, argv);
  } catch (const std::exception& e) {
    StopWithMessage(e.what());
  } catch (...) {
    StopWithMessage("fault: unknown exception");
  }
}
