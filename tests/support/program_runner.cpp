// Program runner: posix_spawnp with three pipes, drained together through
// poll so that a program writing much to stdout and stderr while reading its
// stdin never blocks on a full pipe.
#include "support/program_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Checks that a program can be found, spawns it, and moves its input and output through one poll
// loop until both outputs reach end of file, then reaps it. A descriptor of -1 marks a finished
// channel, and the loop builds its poll set and its end condition from that. A result returned
// before the spawn succeeds keeps its defaults, so callers tell "could not run" from "ran and
// failed" by the started flag.
extern char** environ;

namespace qvtest {

namespace {

bool isExecutable(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

struct Pipe {
  int fd[2] = {-1, -1};
  // Close-on-exec leaves the child only the copies made on 0, 1 and 2. If it inherited the write
  // end of its own stdin, it would never see end of input.
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  static void close(int& f) {
    if (f >= 0) ::close(f);
    f = -1;
  }
  ~Pipe() {
    close(fd[0]);
    close(fd[1]);
  }
};

}  // namespace

bool ciCannotSkip() {
  const char* ci = std::getenv("CI");
  return ci && std::strcmp(ci, "true") == 0;
}

bool programAvailable(const std::string& name) {
  if (name.empty()) return false;
  if (name.find('/') != std::string::npos) return isExecutable(name);
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // For "/usr/bin:/bin" the first pass takes 8 characters and moves start to 9; the second finds
  // no colon, takes the rest and stops. Empty entries are skipped.
  while (start <= dirs.size()) {
    const std::size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && isExecutable(dir + "/" + name)) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

ProgramResult runProgram(const std::vector<std::string>& argv, const std::vector<std::uint8_t>& input) {
  ProgramResult res;
  if (argv.empty() || !programAvailable(argv[0])) return res;
  Pipe in, out, err;
  if (!in.open() || !out.open() || !err.open()) return res;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return res;
  res.started = true;
  // The parent must drop its copies of the child's ends: while it held a write end of stdout or
  // stderr, read would never return 0 and the loop below would not finish.
  Pipe::close(in.fd[0]);
  Pipe::close(out.fd[1]);
  Pipe::close(err.fd[1]);
  if (input.empty()) Pipe::close(in.fd[1]);
  else ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);

  // A program that exits early must not kill the test with SIGPIPE.
  struct sigaction ignore{}, previous{};
  // Set after the spawn because an ignored signal stays ignored across exec, so the child would
  // inherit it.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  std::size_t written = 0;
  char chunk[65536];
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out.fd[0] >= 0) fds[n++] = {out.fd[0], POLLIN, 0};
    if (err.fd[0] >= 0) fds[n++] = {err.fd[0], POLLIN, 0};
    if (in.fd[1] >= 0) fds[n++] = {in.fd[1], POLLOUT, 0};
    if (::poll(fds, nfds_t(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in.fd[1]) {
        const ssize_t w = ::write(in.fd[1], input.data() + written, input.size() - written);
        if (w > 0) written += std::size_t(w);
        // An error such as EPIPE counts the rest as written, so the next line closes the pipe and
        // only the outputs are still drained.
        if (w < 0 && errno != EAGAIN) written = input.size();
        if (written == input.size()) Pipe::close(in.fd[1]);
        continue;
      }
      const ssize_t r = ::read(fds[i].fd, chunk, sizeof chunk);
      if (r > 0) {
        if (fds[i].fd == out.fd[0]) res.out.insert(res.out.end(), chunk, chunk + r);
        else res.err.append(chunk, std::size_t(r));
      } else if (r == 0 || errno != EINTR) {
        Pipe::close(fds[i].fd == out.fd[0] ? out.fd[0] : err.fd[0]);
      }
    }
  }
  // Still open if the program closed its outputs before taking all its input; closing it lets a
  // program still reading reach the end and exit, so that waitpid returns.
  Pipe::close(in.fd[1]);
  ::sigaction(SIGPIPE, &previous, nullptr);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  res.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return res;
}

}  // namespace qvtest
