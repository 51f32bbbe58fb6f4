#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>

namespace kelvoe::test {

// What a child process left: its wait status and what it wrote on standard
// error.
struct ChildResult {
  int status = 0;
  std::string err;
};

// Runs `body` in a child process whose standard error goes into a pipe, for
// what must not touch the test process (resource limits, failing
// allocations). The child's exit code is what `body` returns; anything it
// throws is written on standard error and exits with 99.
inline ChildResult RunInChild(std::function<int()> const& body) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::fflush(nullptr);
  pid_t const child = fork();
  if (child == 0) {
    close(fds[0]);
    dup2(fds[1], 2);
    close(fds[1]);
    int rc = 99;
    try {
      rc = body();
    } catch (std::exception const& e) {
      std::fprintf(stderr, "child failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "child failed\n");
    }
    std::fflush(stderr);
    _exit(rc);
  }
  close(fds[1]);
  ChildResult result;
  char buf[4096];
  for (;;) {
    ssize_t const n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      result.err.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  EXPECT_EQ(waitpid(child, &result.status, 0), child);
  return result;
}

}  // namespace kelvoe::test
