/*
 * Runs real programs, mostly /bin/sh scripts, through keyringCommand and checks what comes back:
 * trimmed output, trimmed error output and an exit status that is absent when the program did not
 * start or was killed. The tests with time limits measure the elapsed time too, since a call that
 * waited too long could still return the right text.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "secrets/protect.h"

namespace {

using namespace std::chrono_literals;

Context within(std::chrono::milliseconds limit) { return Context{}.withTimeout(limit); }

TEST(KeyringCommand, FeedsStandardInputAndTrimsBothOutputs) {
  auto r = keyringCommand(within(10s), "  linha um\nlinha dois \n", "/bin/sh",
                          {"-c", "cat; printf '\\n\\t aviso \\n' >&2"});
  ASSERT_TRUE(r.ok()) << r.failure->message;
  EXPECT_EQ(r.out, "linha um\nlinha dois");
  EXPECT_EQ(r.errOut, "aviso");
  EXPECT_EQ(r.exitStatus, 0);
}

TEST(KeyringCommand, ArgumentsReachTheProgramAsTheyAreWithoutAShell) {
  // With sh -c the word after the script becomes $0, so "$@" starts at "a b". printf repeats its
  // format for each argument, and the last "|" stands for the empty one.
  auto r = keyringCommand(within(10s), "", "/bin/sh", {"-c", "printf '%s|' \"$@\"", "sh", "a b", "$HOME", "*", ""});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out, "a b|$HOME|*||");
}

TEST(KeyringCommand, ReportsTheExitStatusAndKeepsTheOutput) {
  auto r = keyringCommand(within(10s), "", "/bin/sh", {"-c", "echo saída; echo erro >&2; exit 44"});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.exitStatus, 44);
  EXPECT_EQ(r.out, "saída");
  EXPECT_EQ(r.errOut, "erro");
}

TEST(KeyringCommand, AProgramThatCannotStartHasNoExitStatus) {
  for (const char* program : {"/nonexistent/security", "/etc/hostname", "/tmp"}) {
    auto r = keyringCommand(within(10s), "input", program, {});
    EXPECT_FALSE(r.ok()) << program;
    EXPECT_FALSE(r.exitStatus) << program;
  }
}

TEST(KeyringCommand, TheEndOfTheContextKillsTheProgram) {
  auto started = std::chrono::steady_clock::now();
  // exec puts sleep in the shell's own process, so ending that process ends the sleep. The 30 s
  // bound is half of the 60 s sleep: staying under it means the program was stopped and did not
  // finish by itself.
  auto r = keyringCommand(within(300ms), "", "/bin/sh", {"-c", "echo begun; exec sleep 60"});
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.exitStatus);
  EXPECT_EQ(r.out, "begun");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);

  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  started = std::chrono::steady_clock::now();
  r = keyringCommand(Context{stop.get_token(), std::nullopt}, "", "/bin/sh", {"-c", "exec sleep 60"});
  stopper.join();
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.exitStatus);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);

  // A stop request cannot be withdrawn, so a new source is made. It is stopped before the call,
  // and "ran" must not appear in the output.
  stop = std::stop_source();
  stop.request_stop();
  r = keyringCommand(Context{stop.get_token(), std::nullopt}, "", "/bin/sh", {"-c", "echo ran"});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.out, "");
}

TEST(KeyringCommand, DoesNotWaitForDescendantsThatKeepTheOutputOpen) {
  // Like a keyring helper that starts a daemon on its first call.
  auto started = std::chrono::steady_clock::now();
  // The background sleep inherits standard output, so the pipe reaches its end only after 60 s,
  // although the shell exits at once. The 15 s bound lies below the 20 s limit, so the call cannot
  // have been rescued by its deadline.
  auto r = keyringCommand(within(20s), "", "/bin/sh", {"-c", "sleep 60 & echo feito"});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, "feito");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

TEST(KeyringCommand, AProgramThatIgnoresItsInputDoesNotBreakTheCaller) {
  // 4,194,304 bytes are far more than a pipe normally buffers, so the write is still going on when
  // the first script closes its input. The second script counts what it reads, which shows that
  // large input arrives whole.
  std::string big(4 << 20, 'k');
  auto r = keyringCommand(within(20s), big, "/bin/sh", {"-c", "exec 0<&-; echo fechado"});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, "fechado");
  r = keyringCommand(within(20s), big, "/bin/sh", {"-c", "wc -c"});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, std::to_string(big.size()));
}

TEST(KeyringCommand, TheProgramGetsNoOtherDescriptorsOfTheCaller) {
  // Opened without O_CLOEXEC, as a careless part of the program would.
  int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  // dup2 leaves close-on-exec off in the copy, so descriptor 90 would survive an exec. A high
  // number is unlikely to clash with one the shell or ls opens.
  int leaked = ::dup2(opened, 90);
  ::close(opened);
  ASSERT_EQ(leaked, 90);
  auto r = keyringCommand(within(10s), "", "/bin/sh", {"-c", "ls /proc/$$/fd"});
  ::close(leaked);
  ASSERT_TRUE(r.ok());
  std::set<std::string> fds;
  std::istringstream in(r.out);
  for (std::string fd; in >> fd;) fds.insert(fd);
  EXPECT_EQ(fds.count(std::to_string(leaked)), 0u) << r.out;
  EXPECT_EQ(fds.count("0") + fds.count("1") + fds.count("2"), 3u) << r.out;
}

}  // namespace
