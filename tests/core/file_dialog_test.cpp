// The open dialogs through a fake chooser program (SONAVEIL_FILE_CHOOSER) that
// answers as zenity does, and through the in-process hook.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "core_fixtures.h"
#include "platform/file_dialog.h"

using namespace core_fixtures;

namespace {

struct FileDialog : ::testing::Test {
  std::string dir;
  void SetUp() override { dir = make_temp_dir("dlg"); }
  void TearDown() override {
    unsetenv("SONAVEIL_FILE_CHOOSER");
    unsetenv("FAKE_CHOOSER_ARGS");
    FileDialog_SetHook(nullptr);
    remove_tree(dir);
  }
  // A chooser that records its arguments one per line and answers `answer`
  // (joined with the separator it was given) with exit code `code`.
  void install_chooser(const std::string& answer_a, const std::string& answer_b, int code) {
    std::string script = dir + "/chooser";
    write_file(script,
               "#!/bin/sh\n"
               "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$FAKE_CHOOSER_ARGS\"; done\n"
               "sep=\n"
               "for a in \"$@\"; do case \"$a\" in --separator=*) sep=\"${a#--separator=}\";; esac; done\n"
               "for a in \"$@\"; do case \"$a\" in --directory) printf '%s\\n' '" + answer_a + "'; exit " +
                   std::to_string(code) + ";; esac; done\n"
               "printf '%s%s%s\\n' '" + answer_a + "' \"$sep\" '" + answer_b + "'\n"
               "exit " + std::to_string(code) + "\n");
    chmod(script.c_str(), 0755);
    setenv("SONAVEIL_FILE_CHOOSER", script.c_str(), 1);
    setenv("FAKE_CHOOSER_ARGS", (dir + "/args").c_str(), 1);
  }
};

std::vector<std::string> g_hook_answer;
int g_hook_kind = -1;
std::vector<std::string> hook(FileDialogKind kind, const std::string&) {
  g_hook_kind = kind;
  return g_hook_answer;
}

}  // namespace

TEST_F(FileDialog, ChosenFilesComeBackAsAListOfWholePaths) {
  install_chooser("/music/a;b.flac", "/music/with space/c d.wav", 0);
  EXPECT_EQ(FileDialog_ChooserProgram(), dir + "/chooser");
  const std::string title = "Open $(touch " + dir + "/pwned) `id` ; rm -rf /";
  std::vector<std::string> got = FileDialog_OpenFiles(title, {{"Audio Files", "*.wav *.flac"}, {"All Files", "*"}});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "/music/a;b.flac");
  EXPECT_EQ(got[1], "/music/with space/c d.wav");
  // No shell ever saw the title: it arrived as one argument, untouched.
  EXPECT_NE(access((dir + "/pwned").c_str(), F_OK), 0);
  std::string args = read_file(dir + "/args");
  EXPECT_NE(args.find("--file-selection\n--multiple\n"), std::string::npos) << args;
  EXPECT_NE(args.find("--title=" + title + "\n"), std::string::npos) << args;
  EXPECT_NE(args.find("--file-filter=Audio Files | *.wav *.flac *.WAV *.FLAC\n"), std::string::npos) << args;
}

TEST_F(FileDialog, FolderCancelAndMissingChooser) {
  install_chooser("/music/dir;x", "", 0);
  EXPECT_EQ(FileDialog_OpenFolder("Pick"), "/music/dir;x");
  install_chooser("/music/a.flac", "/music/b.flac", 1);  // cancelled
  EXPECT_TRUE(FileDialog_OpenFiles("Open", {}).empty());
  EXPECT_EQ(FileDialog_OpenFolder("Pick"), "");
  setenv("SONAVEIL_FILE_CHOOSER", (dir + "/no-such-program").c_str(), 1);
  EXPECT_TRUE(FileDialog_OpenFiles("Open", {}).empty());
}

TEST_F(FileDialog, HookAnswersInProcess) {
  g_hook_answer = {"/x/1;2.wav", "/x/3.wav"};
  FileDialog_SetHook(hook);
  std::vector<std::string> got = FileDialog_OpenFiles("Open", {});
  EXPECT_EQ(g_hook_kind, FILE_DIALOG_FILES);
  EXPECT_EQ(got, g_hook_answer);
  EXPECT_EQ(FileDialog_OpenFolder("Pick"), "/x/1;2.wav");
  EXPECT_EQ(g_hook_kind, FILE_DIALOG_FOLDER);
}

// A chooser ended by FileDialog_Cancel is reaped, and what it started goes
// with it, whether or not it ignores SIGTERM; one that answers calls the
// done function once and hands its answer to FileDialog_Finish.
TEST_F(FileDialog, StartedChooserAnswersOrIsCancelledWithoutLeavingAChild) {
  struct Row {
    const char* name;
    const char* body;  // after the pid notes
    bool cancel;
  } rows[] = {
      {"answers", "printf '%s\\n' /music/x.flac\n", false},
      {"cancelled", "sleep 600 &\necho $! > \"$D/gpid\"\nwait $!\n", true},
      {"cancelled, ignores SIGTERM", "trap '' TERM\nsleep 600 &\necho $! > \"$D/gpid\"\nwhile :; do wait $!; done\n",
       true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string script = dir + "/chooser";
    std::remove((dir + "/gpid").c_str());
    write_file(script, std::string("#!/bin/sh\nD='") + dir + "'\n" + r.body);
    chmod(script.c_str(), 0755);
    setenv("SONAVEIL_FILE_CHOOSER", script.c_str(), 1);
    const std::vector<int> kids_before = children_of(getpid());
    std::atomic<int> done_calls{0};
    FileDialogRun* run = FileDialog_Start(
        FILE_DIALOG_FILES, "Open", {}, [](void* n) { static_cast<std::atomic<int>*>(n)->fetch_add(1); }, &done_calls);
    ASSERT_NE(run, nullptr);
    if (!r.cancel) {
      ASSERT_TRUE(app_wait_until([&] { return FileDialog_IsDone(run); }, 10000));
      EXPECT_EQ(FileDialog_Finish(run), (std::vector<std::string>{"/music/x.flac"}));
      EXPECT_EQ(done_calls.load(), 1);
    } else {
      ASSERT_TRUE(app_wait_until([&] { return std::atoi(read_file(dir + "/gpid").c_str()) > 0; }, 10000));
      const int gpid = std::atoi(read_file(dir + "/gpid").c_str());
      FileDialog_Cancel(run);
      EXPECT_EQ(done_calls.load(), 0);
      // The group is gone (init may hold a dead one a moment before reaping it).
      EXPECT_TRUE(app_wait_until(
          [&] {
            const std::string st = read_file("/proc/" + std::to_string(gpid) + "/stat");
            return st.empty() || st.find(") Z") != std::string::npos;
          },
          5000));
    }
    EXPECT_EQ(children_of(getpid()), kids_before);
  }
}
