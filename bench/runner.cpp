// The benchmark's process runner: starts the programs under test, times them and reads
// their peak memory, on requests from bench.py over standard input.
//
// A program started straight from the Python harness would report the harness's own
// resident size as its peak (the kernel carries the larger of the two across exec), so
// every program is started from this small process instead. Timing here also leaves the
// harness's own work out of the figures.
//
// A request is a list of NUL-terminated fields; the answer is one line of text:
//   run TIMEOUT_MS COUNT {OUT ARGC ARG...}xCOUNT
//       starts COUNT programs at once and waits for all of them (killed after TIMEOUT_MS);
//       answers "TIMED_OUT WALL_NS {STATUS MAXRSS_KIB}xCOUNT"
//   spawn OUT ARGC ARG...     starts a server; answers its process id, or -1
//   stop PID                  ends it (SIGTERM, SIGKILL after a while) and answers
//                             "STATUS MAXRSS_KIB"
// OUT is the file that takes the program's standard output and error ("-": /dev/null).
// STATUS is the exit code, or minus the signal that ended the program.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr long kStopGraceMs = 5000;

struct Child {
  pid_t pid = -1;
  int status = 0;
  long maxrssKib = 0;
  bool done = false;
};

bool ReadField(std::string& field) { return static_cast<bool>(std::getline(std::cin, field, '\0')); }

bool ReadNumber(long long& value) {
  std::string field;
  if (!ReadField(field)) return false;
  try {
    value = std::stoll(field);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// OUT ARGC ARG... of one program.
bool ReadCommand(std::string& out, std::vector<std::string>& args) {
  long long argc = 0;
  if (!ReadField(out) || !ReadNumber(argc) || argc < 1) return false;
  args.resize(static_cast<size_t>(argc));
  for (auto& arg : args)
    if (!ReadField(arg)) return false;
  return true;
}

// Starts a program with its input from /dev/null and its output in `out`, with the
// signal mask and dispositions a shell would give it; its pid, or -1.
pid_t Start(const std::string& out, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, out == "-" ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &files, &attributes, argv.data(), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&files);
  return pid;
}

// Reaps whichever of `children` have ended; true when all have.
bool Reap(std::vector<Child>& children) {
  bool all = true;
  for (auto& child : children) {
    if (child.done) continue;
    int status = 0;
    rusage usage{};
    pid_t got = wait4(child.pid, &status, WNOHANG, &usage);
    if (got == child.pid) {
      child.done = true;
      child.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      child.maxrssKib = usage.ru_maxrss;
    } else if (got < 0) {
      child.done = true;
      child.status = -SIGCHLD;
    } else {
      all = false;
    }
  }
  return all;
}

// Waits until all children have ended or `deadline` has passed; false on the latter.
// SIGCHLD is blocked, so an exit between two looks stays pending for the next wait.
bool WaitAll(std::vector<Child>& children, std::chrono::steady_clock::time_point deadline) {
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  while (!Reap(children)) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    sigtimedwait(&child, nullptr, &wait);
  }
  return true;
}

void KillAll(std::vector<Child>& children, int signal) {
  for (auto& child : children)
    if (!child.done) kill(child.pid, signal);
}

bool Run() {
  long long timeoutMs = 0, count = 0;
  if (!ReadNumber(timeoutMs) || !ReadNumber(count) || count < 1) return false;
  std::vector<std::string> outs(static_cast<size_t>(count));
  std::vector<std::vector<std::string>> commands(static_cast<size_t>(count));
  for (long long k = 0; k < count; ++k)
    if (!ReadCommand(outs[k], commands[k])) return false;
  std::vector<Child> children(static_cast<size_t>(count));
  auto start = std::chrono::steady_clock::now();
  for (long long k = 0; k < count; ++k) {
    children[k].pid = Start(outs[k], commands[k]);
    if (children[k].pid < 0) {
      children[k].done = true;
      children[k].status = 127;
    }
  }
  bool timedOut = !WaitAll(children, start + std::chrono::milliseconds(timeoutMs));
  if (timedOut) {
    KillAll(children, SIGKILL);
    WaitAll(children, std::chrono::steady_clock::time_point::max());
  }
  auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  std::printf("%d %lld", timedOut ? 1 : 0, static_cast<long long>(wall.count()));
  for (const auto& child : children) std::printf(" %d %ld", child.status, child.maxrssKib);
  std::printf("\n");
  return true;
}

// Servers still running; ended when the harness goes away without stopping them.
std::vector<pid_t> servers;

bool Spawn() {
  std::string out;
  std::vector<std::string> args;
  if (!ReadCommand(out, args)) return false;
  pid_t pid = Start(out, args);
  if (pid > 0) servers.push_back(pid);
  std::printf("%d\n", static_cast<int>(pid));
  return true;
}

bool Stop() {
  long long pid = 0;
  if (!ReadNumber(pid) || pid <= 0) return false;
  std::vector<Child> server(1);
  server[0].pid = static_cast<pid_t>(pid);
  // Only a server started here is ours to end.
  auto found = std::find(servers.begin(), servers.end(), server[0].pid);
  if (found == servers.end()) {
    std::printf("-1 0\n");
    return true;
  }
  servers.erase(found);
  kill(server[0].pid, SIGTERM);
  if (!WaitAll(server, std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopGraceMs))) {
    KillAll(server, SIGKILL);
    WaitAll(server, std::chrono::steady_clock::time_point::max());
  }
  std::printf("%d %ld\n", server[0].status, server[0].maxrssKib);
  return true;
}

}  // namespace

int main() {
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  sigprocmask(SIG_BLOCK, &child, nullptr);
  std::string verb;
  while (ReadField(verb)) {
    bool understood = verb == "run" ? Run() : verb == "spawn" ? Spawn() : verb == "stop" ? Stop() : false;
    if (!understood) {
      std::fprintf(stderr, "bench-runner: bad request %s\n", verb.c_str());
      return 2;
    }
    std::fflush(stdout);
  }
  for (pid_t pid : servers) kill(pid, SIGKILL);
  return 0;
}
