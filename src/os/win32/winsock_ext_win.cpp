// The Winsock extension functions that Asio calls by name (AcceptEx and
// GetAcceptExSockaddrs), defined here so that the linker takes these instead
// of mswsock.dll's import library. mswsock.dll is not a KnownDLL: imported,
// the loader would look for it in the executable's own folder first, before
// any code of ours runs, and an administrator who starts the executable from
// a download folder would load whatever lies there. Each function is asked
// of the socket's own provider with WSAIoctl(SIO_GET_EXTENSION_FUNCTION_POINTER),
// the way the Winsock documentation gives for them; ws2_32 (a KnownDLL)
// loads the provider from the path the system registered for it.
#include <winsock2.h>
#include <mswsock.h>
#include <windows.h>

#include <atomic>

#include "util/fault.h"

namespace {

// A pointer to one extension function of the provider of `socket`, or
// nullptr with the Winsock error set.
template <typename Fn>
Fn ExtensionFunction(SOCKET socket, GUID id) {
  Fn fn = nullptr;
  DWORD bytes = 0;
  if (WSAIoctl(socket, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &fn, sizeof fn, &bytes, nullptr,
               nullptr) != 0) {
    return nullptr;
  }
  return fn;
}

// GetAcceptExSockaddrs takes no socket: it reads the buffer that an AcceptEx
// filled, so it is the one of the provider that served the first AcceptEx.
std::atomic<LPFN_GETACCEPTEXSOCKADDRS> acceptExSockaddrs{nullptr};

}  // namespace

extern "C" {

BOOL WINAPI AcceptEx(SOCKET listenSocket, SOCKET acceptSocket, PVOID outputBuffer, DWORD receiveDataLength,
                     DWORD localAddressLength, DWORD remoteAddressLength, LPDWORD bytesReceived,
                     LPOVERLAPPED overlapped) {
  const auto acceptEx = ExtensionFunction<LPFN_ACCEPTEX>(listenSocket, WSAID_ACCEPTEX);
  if (acceptEx == nullptr) return FALSE;
  if (acceptExSockaddrs.load(std::memory_order_acquire) == nullptr) {
    const auto sockaddrs = ExtensionFunction<LPFN_GETACCEPTEXSOCKADDRS>(listenSocket, WSAID_GETACCEPTEXSOCKADDRS);
    if (sockaddrs == nullptr) return FALSE;
    acceptExSockaddrs.store(sockaddrs, std::memory_order_release);
  }
  return acceptEx(listenSocket, acceptSocket, outputBuffer, receiveDataLength, localAddressLength,
                  remoteAddressLength, bytesReceived, overlapped);
}

VOID WINAPI GetAcceptExSockaddrs(PVOID outputBuffer, DWORD receiveDataLength, DWORD localAddressLength,
                                 DWORD remoteAddressLength, sockaddr** localSockaddr, LPINT localSockaddrLength,
                                 sockaddr** remoteSockaddr, LPINT remoteSockaddrLength) {
  const LPFN_GETACCEPTEXSOCKADDRS sockaddrs = acceptExSockaddrs.load(std::memory_order_acquire);
  // Only a buffer that an AcceptEx filled is ever decoded.
  if (sockaddrs == nullptr) util::Stop("GetAcceptExSockaddrs called before any AcceptEx");
  sockaddrs(outputBuffer, receiveDataLength, localAddressLength, remoteAddressLength, localSockaddr,
            localSockaddrLength, remoteSockaddr, remoteSockaddrLength);
}

}  // extern "C"
