/*
 * Runs the gateway's listening side: it checks the texts into a parameter block, opens the socket,
 * then gives each accepted connection to a detached relay thread. GatewayListen does these steps
 * in turn, while OpenGatewayListener and GatewayServe can also be called separately with a
 * listener the caller keeps. Each thread gets a heap copy of the block, so relays share no
 * parameters.
 */
#include "tool/Gateway.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "net/Socket.h"
#include "tool/CommandLine.h"
#include "tool/DetachedThread.h"
#include "tool/Transport.h"

char GatewayTitle[17] = "GATEWAY ";
char ReturnListenPort[kGatewayTextCapacity] = "1233";
char ReturnRemotePort[kGatewayTextCapacity] = "1234";
std::atomic<int> ReturnStarted{0};
int TransparentGateway = 0;

namespace {

const char kListenFailed[] = "failed to listen\n";

// Copies a text into one field of the block; 0 (and the line) when it does not fit.
int CopyField(char (&field)[kGatewayTextCapacity], const char* text, const char* what) {
  // A null text is stored as an empty one. The length must stay below the capacity because the
  // copy includes the terminating zero.
  if (!text) text = "";
  size_t n = strlen(text);
  if (n >= kGatewayTextCapacity) {
    fprintf(stderr, kTooLongFormat, what, static_cast<int>(kGatewayTextCapacity - 1));
    return 0;
  }
  memcpy(field, text, n + 1);
  return 1;
}

void* RelayThread(void* argument) {
  // Takes over the heap block from GatewayServe, so it is freed when the relay ends.
  std::unique_ptr<GatewayParameters> block(static_cast<GatewayParameters*>(argument));
  GatewayRelay(*block);
  return nullptr;
}

}  // namespace

int FillGatewayParameters(GatewayParameters& block, const char* listenPort, const char* host, const char* port,
                          int traceLevel, int letter) {
  block = GatewayParameters();
  if (!CopyField(block.ListenPort, listenPort, "listen port")) return 0;
  if (!CopyField(block.RemoteHost, host, "host")) return 0;
  if (!CopyField(block.RemotePort, port, "remote port")) return 0;
  block.TraceLevel = traceLevel;
  block.SocketHandle = 0;
  block.Letter = letter;
  block.Mirrored = 0;
  return 1;
}

int OpenGatewayListener(Socket& listener, const char* port) {
  ApplyListenAddress(listener);
  if (listener.Listen(port)) return 1;
  fputs(kListenFailed, stdout);
  fflush(stdout);
  return 0;
}

int GatewayServe(Socket& listener, const GatewayParameters& block) {
  GatewayParameters each = block;
  // A failed accept has closed the listening socket already.
  while (listener.Accept()) {
    int handle = listener.ReleaseConnection();
    each.SocketHandle = handle;
    GatewayParameters* copy = new (std::nothrow) GatewayParameters(each);
    // Once the thread has started, it owns both the copy and the connection, so neither may be
    // touched here again. The cleanup below runs only when allocation or the start failed;
    // deleting a null copy is harmless.
    if (copy && StartDetachedThread(RelayThread, copy, kRelayStackSize)) continue;
    // No thread to serve it: the caller sees the connection close.
    delete copy;
    close(handle);
  }
  return 0;
}

int GatewayListen(const char* listenPort, const char* host, const char* port, int traceLevel, int letter) {
  GatewayParameters block;
  // Checked before the socket is opened, so a text that is too long never leaves a port listening.
  if (!FillGatewayParameters(block, listenPort, host, port, traceLevel, letter)) return 0;
  Socket listener;
  if (!OpenGatewayListener(listener, block.ListenPort)) return 0;
  return GatewayServe(listener, block);
}
