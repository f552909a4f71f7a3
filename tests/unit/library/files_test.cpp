/*
 * Exercises atomic writes, whole-file reads and private folder creation against a real file
 * system. Each test gets its own temporary folder, removed afterwards. Failures that need a
 * resource limit run in a forked child, which sends its error text back through a pipe so that the
 * limit dies with it. Expected messages are built with systemError from the errno value, so they
 * follow the wording used by the code under test.
 */
#include "library/files.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array, not a
    // pointer to a literal.
    char tmpl[] = "/tmp/files-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
  }
  void TearDown() override {
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // The stream is a temporary, so it is flushed and closed before the function returns and a
  // following read sees the bytes.
  static void put(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }
  static std::string content(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static mode_t mode(const fs::path& p) {
    struct stat st{};
    // EXPECT and not ASSERT, because ASSERT returns without a value and compiles only in void
    // functions.
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // Names in folder other than the ones expected to stay.
  static std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
    // Directory order is unspecified; sorting makes the list comparable with a fixed one.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Runs the write in a child under one resource limit; gives the error text
  // the child saw, or "" when the write succeeded.
  std::string writeUnderLimit(int resource, rlim_t value, const fs::path& target, std::string_view bytes) {
    int pipefd[2];
    EXPECT_EQ(::pipe(pipefd), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipefd[0]);
      // Passing the file size limit raises this signal, which kills the process by default;
      // ignored, the write fails with EFBIG instead.
      std::signal(SIGXFSZ, SIG_IGN);
      struct rlimit lim{};
      ::getrlimit(resource, &lim);
      // Only the soft limit moves. The hard one stays, so no privilege is needed as long as value
      // does not exceed it.
      lim.rlim_cur = value;
      // Status 3 marks a failed setup, apart from 0 and 1, which report the write itself.
      if (::setrlimit(resource, &lim) != 0) ::_exit(3);
      auto r = writeFileAtomically(target, ".library-", bytes);
      std::string text = r ? "" : r.error().message;
      (void)!::write(pipefd[1], text.data(), text.size());
      ::_exit(r ? 0 : 1);
    }
    ::close(pipefd[1]);
    std::string text;
    char buf[256];
    // Reading ends when the last write end closes, which is why the parent has closed its own
    // copy. Draining before waitpid also keeps the child from blocking on a full pipe.
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    ::close(pipefd[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 3) << "the child could not set its limit";
    return text;
  }

  fs::path root;
};

TEST_F(FilesTest, WritesPrivatelyAndReplacesWithoutLeavingATemporary) {
  auto target = root / "library.json";
  // With no umask to strip bits, a 0600 result can only come from the write itself.
  mode_t old = ::umask(0);
  auto first = writeFileAtomically(target, ".library-", "one");
  ::umask(old);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(content(target), "one");
  EXPECT_EQ(mode(target), 0600u);

  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(writeFileAtomically(target, ".library-", std::string(200000, 'x')));
  EXPECT_EQ(content(target), std::string(200000, 'x'));
  EXPECT_EQ(mode(target), 0600u) << "a replaced file takes the new file's mode";
  ASSERT_TRUE(writeFileAtomically(target, ".library-", ""));
  EXPECT_EQ(content(target), "");
  EXPECT_EQ(names(root), std::vector<std::string>{"library.json"});
}

// Each step made to fail in a way root cannot override: the target keeps its
// old bytes (or stays absent) and no temporary is left behind.
TEST_F(FilesTest, AFailureAtAnyStepLeavesTheOldFileAndNoTemporary) {
  auto target = root / "library.json";
  put(target, "old");

  // creating the temporary: no descriptor left to open it with
  int lowest = ::dup(0);
  ::close(lowest);
  // dup gave the lowest free descriptor, say 5. The pipe then takes 5 and 6, and the child closes
  // 5, so its next open would get 5 again. A limit of 5 allows only 0 to 4, hence EMFILE.
  EXPECT_EQ(writeUnderLimit(RLIMIT_NOFILE, static_cast<rlim_t>(lowest), target, "new"), systemError(EMFILE));
  EXPECT_EQ(content(target), "old");
  EXPECT_EQ(names(root), std::vector<std::string>{"library.json"});

  // writing: the process may not grow a file past 16 bytes
  EXPECT_EQ(writeUnderLimit(RLIMIT_FSIZE, 16, target, std::string(4096, 'n')), systemError(EFBIG));
  EXPECT_EQ(content(target), "old");
  EXPECT_EQ(names(root), std::vector<std::string>{"library.json"});

  // renaming: the target is a folder that is not empty
  auto folder = root / "folder.json";
  fs::create_directory(folder);
  put(folder / "inside", "kept");
  auto r = writeFileAtomically(folder, ".library-", "new");
  ASSERT_FALSE(r);
  // Systems may report either error for a rename onto a folder with content.
  EXPECT_TRUE(r.error().message == systemError(EISDIR) || r.error().message == systemError(ENOTEMPTY))
      << r.error().message;
  EXPECT_EQ(content(folder / "inside"), "kept");
  EXPECT_EQ(names(root), (std::vector<std::string>{"folder.json", "library.json"}));

  // a missing folder: nothing is made
  r = writeFileAtomically(root / "missing" / "library.json", ".library-", "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, systemError(ENOENT));
  EXPECT_FALSE(fs::exists(root / "missing"));

  // and with the limits gone the same write succeeds
  EXPECT_EQ(writeUnderLimit(RLIMIT_FSIZE, RLIM_INFINITY, target, "new"), "");
  EXPECT_EQ(content(target), "new");
}

TEST_F(FilesTest, ReadsWholeFilesAndTellsAbsenceFromFailure) {
  put(root / "empty", "");
  std::string big(300000, '\0');
  // As 7 is odd, the pattern runs through all 256 byte values before it repeats, NUL and line
  // breaks included.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  put(root / "big", big);

  auto absent = readFileIfAny(root / "none");
  ASSERT_TRUE(absent);
  // The outer result says whether reading worked, the inner optional whether there was a file.
  EXPECT_FALSE(*absent);
  auto empty = readFileIfAny(root / "empty");
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(**empty, "");
  auto whole = readFileIfAny(root / "big");
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ(**whole, big);

  auto folder = readFileIfAny(root);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, systemError(EISDIR));
  // A regular file in the middle of the path is a failure, not an absent file.
  auto through = readFileIfAny(root / "empty" / "x");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().message, systemError(ENOTDIR));
}

TEST_F(FilesTest, MakesMissingFoldersPrivateAndLeavesExistingOnes) {
  fs::create_directory(root / "shared");
  ::chmod((root / "shared").c_str(), 0755);
  mode_t old = ::umask(0);
  auto made = makePrivateFolders(root / "shared" / "a" / "b");
  ::umask(old);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(mode(root / "shared"), 0755u);
  EXPECT_EQ(mode(root / "shared" / "a"), 0700u);
  EXPECT_EQ(mode(root / "shared" / "a" / "b"), 0700u);
  EXPECT_TRUE(makePrivateFolders(root / "shared" / "a" / "b"));

  put(root / "file", "x");
  auto onFile = makePrivateFolders(root / "file");
  ASSERT_FALSE(onFile);
  EXPECT_EQ(onFile.error().message, (root / "file").string() + ": " + systemError(ENOTDIR));
  auto below = makePrivateFolders(root / "file" / "sub" / "deeper");
  ASSERT_FALSE(below);
  // The message names the first folder that could not be made, "sub", and not the full path asked
  // for.
  EXPECT_EQ(below.error().message, (root / "file" / "sub").string() + ": " + systemError(ENOTDIR));
}

}  // namespace
