// Stand-ins for the modes this build does not have yet. Each is weak: the file that
// brings a mode's real definition replaces its stand-in at link time (the tool's objects
// are linked whole, see CMakeLists.txt).

#include <cstdio>

#include "tool/Modes.h"

namespace {

int NotAvailable(const char* mode) {
  fprintf(stderr, "%s: not available in this build\n", mode);
  return 1;
}

}  // namespace

__attribute__((weak)) int EchoClient(const char*, const char*, const char*, const char*) {
  return NotAvailable("EchoClient");
}

// 0, "no association accepted".
__attribute__((weak)) int EchoServer() {
  NotAvailable("EchoServer");
  return 0;
}

__attribute__((weak)) int FindClient(const char*, const char*, int, char**) {
  return NotAvailable("FindClient");
}

__attribute__((weak)) int MoveClient(const char*, const char*, int, char**) {
  return NotAvailable("MoveClient");
}

__attribute__((weak)) int StorageServer() {
  return NotAvailable("StorageServer");
}

__attribute__((weak)) int StorageEchoServer() {
  return NotAvailable("StorageEchoServer");
}

__attribute__((weak)) int StorageEchoLoop() {
  return NotAvailable("StorageEchoLoop");
}

// The file view ignores results; 0 like a view that printed nothing.
__attribute__((weak)) int ViewFile(const char*) {
  NotAvailable("ViewFile");
  return 0;
}

__attribute__((weak)) int GatewayListen(const char*, const char*, const char*, int, int) {
  return NotAvailable("GatewayListen");
}

__attribute__((weak)) void SendImage(const char*, const char*, const char*) {
  NotAvailable("SendImage");
}
