// Functions that may run with raised rights. A function is registered once,
// during start-up, under its qualified name ("tolvane-runas/" + module + "."
// + function, such as "tolvane-runas/windows.doInstall"); the Callable that
// Register returns runs it with administrator rights: in this process when
// it has them, otherwise in an elevated instance of the executable started
// through the elevation prompt.
#pragma once

#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "elevator/record.h"
#include "elevator/remote.h"
#include "elevator/runner.h"
#include "util/error.h"

namespace elevator {

// A function that may run elevated: takes its argument record, returns its
// result record or an error.
template <typename T, typename R>
using Function = std::function<util::Result<R>(T*)>;

// Stops the process ("unable to find function name") for an empty name, and
// ("invalid function name ...") for one that could not travel as a single
// word on the elevated command line (a blank, a tab, a quotation mark, a
// NUL or another control character in it).
void checkFunctionName(const std::string& funcName);

// The decoratedCallable of a function: decodes its argument from JSON,
// calls it and encodes its result. Decoding and function errors come back
// unchanged, with no output.
template <Record T, Record R>
decoratedCallable decorate(Function<T, R> function) {
  return [function = std::move(function)](std::string_view input) -> util::Result<std::string> {
    T argument = TRY(DecodeRecord<T>(input));
    const R result = TRY(function(&argument));
    return EncodeRecord(result);
  };
}

// The handle of a registered function.
template <typename T, typename R>
struct Callable {
  std::string funcName;

  // Runs the function with administrator rights (callRunnerRemote over
  // `system`) and decodes its result into a fresh record. An encoding, call
  // or decoding error is returned unchanged.
  util::Result<R> Call(const T& argument, const RemoteSystem& system) const {
    const std::string input = TRY(EncodeRecord(argument));
    const std::string output = TRY(callRunnerRemote(system, funcName, input));
    return DecodeRecord<R>(output);
  }

  // Call over ProductRemoteSystem().
  util::Result<R> Call(const T& argument) const { return Call(argument, ProductRemoteSystem()); }
};

// Registers `function` under `funcName` (start-up only) and returns its
// handle. In this order: the name is checked (a stop, see
// checkFunctionName); T and R must be records, which the build enforces;
// the function's decoratedCallable goes into runnerTable.
template <typename T, typename R>
Callable<T, R> Register(const std::string& funcName, Function<T, R> function) {
  checkFunctionName(funcName);
  static_assert(Record<T>, "T accept struct only");
  static_assert(Record<R>, "R accept struct only");
  if constexpr (Record<T> && Record<R>) registerRunner(funcName, decorate<T, R>(std::move(function)));
  return Callable<T, R>{funcName};
}

template <typename F>
struct functionTypes;
template <typename T, typename R>
struct functionTypes<util::Result<R> (*)(T*)> {
  using Argument = T;
  using Result = R;
};

// Register for a plain function, T and R taken from its signature.
template <typename F>
  requires std::is_pointer_v<F> && std::is_function_v<std::remove_pointer_t<F>>
auto Register(const std::string& funcName, F function) {
  using T = typename functionTypes<F>::Argument;
  using R = typename functionTypes<F>::Result;
  return Register<T, R>(funcName, Function<T, R>(function));
}

}  // namespace elevator
