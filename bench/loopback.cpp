// The loopback ceiling: what one TCP connection on 127.0.0.1 carries when nothing but
// moving bytes is done, in 1 MiB writes and reads. Every transfer in the benchmark is
// also shown as a share of it.
//
//   bench-loopback receive PORT        serves connection after connection, reading each
//                                      to its end and then closing it
//   bench-loopback send PORT BYTES     sends BYTES, then waits until the receiver has
//                                      read them all (it closes its end)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kBlock = 1 << 20;

sockaddr_in Loopback(const char* port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Reads until the peer's end of the stream; false on an error.
bool Drain(int fd, std::vector<char>& block) {
  for (;;) {
    ssize_t n = read(fd, block.data(), block.size());
    if (n == 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

int Receive(const char* port) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = Loopback(port);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 16) != 0) {
    std::perror("bench-loopback: listen");
    return 1;
  }
  std::vector<char> block(kBlock);
  for (;;) {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR) continue;
      std::perror("bench-loopback: accept");
      return 1;
    }
    if (!Drain(fd, block)) std::perror("bench-loopback: read");
    close(fd);
  }
}

int Send(const char* port, const char* bytesText) {
  unsigned long long left = std::strtoull(bytesText, nullptr, 10);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = Loopback(port);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("bench-loopback: connect");
    return 1;
  }
  std::vector<char> block(kBlock, 'x');
  while (left > 0) {
    size_t want = left < kBlock ? static_cast<size_t>(left) : kBlock;
    ssize_t n = write(fd, block.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("bench-loopback: write");
      return 1;
    }
    left -= static_cast<unsigned long long>(n);
  }
  // The receiver closes once it has read everything; its end of file marks the finish.
  shutdown(fd, SHUT_WR);
  bool drained = Drain(fd, block);
  close(fd);
  return drained ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "receive" && argc == 3) return Receive(argv[2]);
  if (mode == "send" && argc == 4) return Send(argv[2], argv[3]);
  std::fprintf(stderr, "usage: bench-loopback receive PORT | send PORT BYTES\n");
  return 2;
}
