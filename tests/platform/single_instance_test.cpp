#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace {

std::string make_temp_dir() {
  char tmpl[] = "/tmp/sonaveil_si_XXXXXX";
  const char* d = mkdtemp(tmpl);
  EXPECT_NE(d, nullptr);
  return d ? d : "/tmp";
}

// Runs `body` in a forked child; returns its exit code (-1 when it did not
// exit normally).
int in_child(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Child exit codes: 10 + acquire result, + 100 when a window got the request.
int second_start(const std::string& folder) {
  return in_child([&] {
    int restored = -1;
    int r = SingleInstance_Acquire(folder.c_str(), &restored);
    if (r == 1) SingleInstance_Release();
    return 10 + r + (restored == 1 ? 100 : 0);
  });
}

constexpr int kRefusedRestored = 10 + 0 + 100;
constexpr int kRefusedNoWindow = 10 + 0;
constexpr int kAcquired = 10 + 1;

struct SingleInstance : ::testing::Test {
  std::string dir;
  void SetUp() override { dir = make_temp_dir(); }
  void TearDown() override {
    SingleInstance_Release();
    std::system(("rm -rf '" + dir + "'").c_str());
  }
};

}  // namespace

TEST_F(SingleInstance, SecondStartIsRefusedAndRestoresTheWindowOnce) {
  ASSERT_EQ(SingleInstance_Acquire(dir.c_str(), nullptr), 1);
  struct stat st {};
  EXPECT_EQ(stat((dir + "/Sonaveil_SingleInstance.lock").c_str(), &st), 0);
  SingleInstance_SetWindowReady(1);
  EXPECT_EQ(SingleInstance_TakeRestoreRequest(), 0);
  EXPECT_EQ(second_start(dir), kRefusedRestored);
  EXPECT_EQ(SingleInstance_TakeRestoreRequest(), 1);
  EXPECT_EQ(SingleInstance_TakeRestoreRequest(), 0);
  // The same folder named another way is the same instance.
  EXPECT_EQ(second_start(dir + "/./"), kRefusedRestored);
  EXPECT_EQ(SingleInstance_TakeRestoreRequest(), 1);
  EXPECT_EQ(SingleInstance_TakeRestoreRequest(), 0);
}

TEST_F(SingleInstance, WithoutAWindowTheSecondStartIsToldSo) {
  ASSERT_EQ(SingleInstance_Acquire(dir.c_str(), nullptr), 1);
  EXPECT_EQ(second_start(dir), kRefusedNoWindow);
  EXPECT_EQ(SingleInstance_TakeRestoreRequest(), 0);
  SingleInstance_SetWindowReady(1);
  SingleInstance_SetWindowReady(0);  // window gone again before teardown
  EXPECT_EQ(second_start(dir), kRefusedNoWindow);
  EXPECT_EQ(SingleInstance_TakeRestoreRequest(), 0);
}

TEST_F(SingleInstance, AfterReleaseANewAcquireSucceeds) {
  ASSERT_EQ(SingleInstance_Acquire(dir.c_str(), nullptr), 1);
  SingleInstance_Release();
  EXPECT_EQ(second_start(dir), kAcquired);
  ASSERT_EQ(SingleInstance_Acquire(dir.c_str(), nullptr), 1);
  SingleInstance_Release();
  SingleInstance_Release();  // a second release is harmless
  ASSERT_EQ(SingleInstance_Acquire(dir.c_str(), nullptr), 1);
}

TEST_F(SingleInstance, ADeadInstanceLeavesNothingBehind) {
  // The child takes the guard and ends without releasing it.
  EXPECT_EQ(in_child([&] { return SingleInstance_Acquire(dir.c_str(), nullptr) == 1 ? 0 : 1; }), 0);
  EXPECT_EQ(SingleInstance_Acquire(dir.c_str(), nullptr), 1);
}

TEST_F(SingleInstance, DifferentFoldersDoNotInterfere) {
  // A child holds `other` with its window up while this process holds `dir`
  // without one. The child is forked first, while this process has no
  // listener thread yet.
  std::string other = make_temp_dir();
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t holder = fork();
  if (holder == 0) {
    char b = 0;
    int ok = SingleInstance_Acquire(other.c_str(), nullptr) == 1;
    SingleInstance_SetWindowReady(1);
    b = ok ? 'y' : 'n';
    if (write(ready[1], &b, 1) != 1 || read(go[0], &b, 1) != 1) _exit(3);
    int requests = SingleInstance_TakeRestoreRequest();
    requests += SingleInstance_TakeRestoreRequest();
    SingleInstance_Release();
    _exit(ok && requests == 1 ? 0 : 1);
  }
  ASSERT_GT(holder, 0);
  char b = 0;
  ASSERT_EQ(read(ready[0], &b, 1), 1);
  EXPECT_EQ(b, 'y');

  ASSERT_EQ(SingleInstance_Acquire(dir.c_str(), nullptr), 1);
  EXPECT_EQ(second_start(other), kRefusedRestored);  // reaches the child's window
  EXPECT_EQ(second_start(dir), kRefusedNoWindow);    // reaches this process
  EXPECT_EQ(SingleInstance_TakeRestoreRequest(), 0);

  b = 'g';
  ASSERT_EQ(write(go[1], &b, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the holder saw exactly one request";
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
  std::system(("rm -rf '" + other + "'").c_str());
}

TEST_F(SingleInstance, MisuseAndBadFoldersAreErrors) {
  EXPECT_EQ(SingleInstance_Acquire(nullptr, nullptr), -1);
  EXPECT_EQ(SingleInstance_Acquire("", nullptr), -1);
  EXPECT_EQ(SingleInstance_Acquire((dir + "/missing").c_str(), nullptr), -1);
  ASSERT_EQ(SingleInstance_Acquire(dir.c_str(), nullptr), 1);
  EXPECT_EQ(SingleInstance_Acquire(dir.c_str(), nullptr), -1);  // already held here
}

// Without a lock file (a read-only settings folder) the local socket alone
// keeps a second copy out. The lock file is made impossible to create with a
// link into nowhere, which stops root too; a plain user also meets a folder
// without write permission.
TEST_F(SingleInstance, WithoutALockFileTheSocketAloneRefusesASecondCopy) {
  ASSERT_EQ(symlink((dir + "/gone/lock").c_str(), (dir + "/Sonaveil_SingleInstance.lock").c_str()), 0);
  ASSERT_EQ(SingleInstance_Acquire(dir.c_str(), nullptr), 1);
  SingleInstance_SetWindowReady(1);
  EXPECT_EQ(second_start(dir), kRefusedRestored);
  EXPECT_EQ(SingleInstance_TakeRestoreRequest(), 1);
  SingleInstance_Release();
  // Released: the next start is the instance.
  EXPECT_EQ(second_start(dir), kAcquired);
  if (geteuid() != 0) {
    const std::string ro = dir + "/ro";
    ASSERT_EQ(mkdir(ro.c_str(), 0555), 0);
    ASSERT_EQ(SingleInstance_Acquire(ro.c_str(), nullptr), 1);
    EXPECT_EQ(second_start(ro), kRefusedNoWindow);
    SingleInstance_Release();
  }
}
