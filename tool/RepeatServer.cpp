#include "tool/RepeatServer.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "net/Socket.h"
#include "tool/DetachedThread.h"
#include "tool/Settings.h"
#include "tool/Transport.h"

const char kCannotListenFormat[] = "cannot listen on port %s\n";

namespace {

// The stack of a connection's thread. It reads data sets nested as deeply as the readers
// accept and, without release threads, destroys them too; both recurse once per level
// (a few hundred KiB at most under AddressSanitizer). Pages are only touched as far as a
// thread goes, so idle connections cost address space, not memory.
constexpr size_t kConnectionStackSize = size_t{1024} * 1024;

// After an accept that failed on the listener itself (which then is closed), before
// listening afresh: a listener that fails at once every time does not spin.
constexpr auto kListenAgainPause = std::chrono::milliseconds(100);

// The turns of the associations: at most `count` served at once, the others waiting in
// the order they asked.
class AssociationTurns {
 public:
  explicit AssociationTurns(int count) : Open(count > 0 ? static_cast<uint64_t>(count) : 1) {}

  void Wait() {
    std::unique_lock<std::mutex> lock(Mutex);
    uint64_t ticket = Issued++;
    Changed.wait(lock, [&] { return ticket < Open; });
  }

  // A turn now, or false when every one is taken.
  bool TryTake() {
    std::lock_guard<std::mutex> lock(Mutex);
    if (Issued >= Open) return false;
    ++Issued;
    return true;
  }

  void Done() {
    {
      std::lock_guard<std::mutex> lock(Mutex);
      ++Open;
    }
    Changed.notify_all();
  }

 private:
  std::mutex Mutex;
  std::condition_variable Changed;
  uint64_t Issued = 0;  // tickets handed out, numbered from 0
  uint64_t Open;        // tickets below this number may be served
};

// What the listener shares with every connection's thread; the last one to let go of it
// destroys it.
struct ServerState {
  ServerState(AssociationStep serve, AssociationStep end, AssociationStep prepare, int concurrency, bool refuse)
      : Serve(serve), End(end), Prepare(prepare), RefuseBeyondLimit(refuse), Turns(concurrency) {}
  AssociationStep Serve;
  AssociationStep End;
  AssociationStep Prepare;
  bool RefuseBeyondLimit;
  AssociationTurns Turns;
};

// Handed to a connection's thread, which owns both the block and the connection.
struct Connection {
  std::shared_ptr<ServerState> Server;
  int Handle;
};

void ServeConnection(ServerState& server, int handle) {
  ToolEngine engine(TransportSide::kListen);
  engine.Injector.Enable();
  // The engine owns the connection from here, and has closed it when this fails.
  if (!engine.ReadRequestOnSocket(handle)) return;
  if (!server.RefuseBeyondLimit) {
    server.Turns.Wait();
  } else if (!server.Turns.TryTake()) {
    engine.RefuseRequestAsOverLimit();
    return;
  }
  if (server.Prepare) server.Prepare(engine);
  bool accepted = engine.AnswerRequest();
  if (accepted) server.Serve(engine);
  server.Turns.Done();
  if (accepted && server.End) server.End(engine);
  engine.CloseAssociation();
}

void* ConnectionThread(void* argument) {
  std::unique_ptr<Connection> connection(static_cast<Connection*>(argument));
  ServeConnection(*connection->Server, connection->Handle);
  return nullptr;
}

bool Listen(Socket& listener) {
  ApplyListenAddress(listener);
  if (listener.Listen(ListenPort)) return true;
  fprintf(stderr, kCannotListenFormat, ListenPort);
  return false;
}

}  // namespace

int ServeRepeatedly(AssociationStep serve, AssociationStep end, AssociationStep prepare, bool refuseBeyondLimit) {
  Socket listener;
  if (!Listen(listener)) return 0;
  auto server = std::make_shared<ServerState>(serve, end, prepare, ServerConcurrency, refuseBeyondLimit);
  for (;;) {
    if (!listener.Accept()) {
      std::this_thread::sleep_for(kListenAgainPause);
      if (!Listen(listener)) return 0;
      continue;
    }
    int handle = listener.ReleaseConnection();
    Connection* connection = new (std::nothrow) Connection{server, handle};
    if (connection && StartDetachedThread(ConnectionThread, connection, kConnectionStackSize)) continue;
    // No thread to serve it: the caller sees the connection close.
    delete connection;
    close(handle);
  }
}
