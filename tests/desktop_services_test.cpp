// Desktop services without a display: open at login through the XDG autostart entry that starts
// the program with --hidden, and the rotating log file.

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "core/log.h"
#include "desktop/platform/autostart.h"
#include "desktop/platform/log_file.h"
#include "tests/support/temp_dir.h"

namespace ruskel::platform {
namespace {

class DesktopAutostart : public ::testing::Test {
 protected:
  void SetUp() override { setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1); }
  void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }

  std::string entry() const {
    std::ifstream in(dir_ / "autostart" / "app.example.test.desktop");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  testing::TempDir dir_;
  Autostart autostart_{"app.example.test", "Example", "/opt/Ex ample/bin/ex"};
};

TEST_F(DesktopAutostart, EnableWritesAnEntryThatStartsHiddenAndDisableRemovesIt) {
  ASSERT_EQ(*autostart_.is_enabled(), false);
  ASSERT_TRUE(autostart_.enable());
  EXPECT_EQ(*autostart_.is_enabled(), true);
  const auto text = entry();
  EXPECT_NE(text.find("\nExec=\"/opt/Ex ample/bin/ex\" --hidden\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;
  // The installed application's icon, under the name it is installed by.
  EXPECT_NE(text.find("\nIcon=app.example.test\n"), std::string::npos) << text;
  const auto validate = "desktop-file-validate '" +
                        (dir_ / "autostart" / "app.example.test.desktop").string() + "' 2>&1";
  EXPECT_EQ(std::system(validate.c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "autostart" / "app.example.test.desktop.tmp"));

  ASSERT_TRUE(autostart_.enable());  // again: still one entry, still on
  EXPECT_EQ(*autostart_.is_enabled(), true);

  ASSERT_TRUE(autostart_.disable());
  EXPECT_EQ(*autostart_.is_enabled(), false);
  EXPECT_TRUE(autostart_.disable());  // nothing left to remove is no failure
}

TEST_F(DesktopAutostart, AnEntrySwitchedOffByTheSessionCountsAsOff) {
  std::filesystem::create_directories(dir_ / "autostart");
  for (const char* line : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    SCOPED_TRACE(line);
    std::ofstream(dir_ / "autostart" / "app.example.test.desktop")
        << "[Desktop Entry]\nExec=ex --hidden\n"
        << line << "\n";
    EXPECT_EQ(*autostart_.is_enabled(), false);
  }
}

TEST_F(DesktopAutostart, RefusesWhereTheEntryCannotBeWritten) {
  // The autostart folder's place is taken by a file.
  std::ofstream(dir_ / "autostart") << "not a folder";
  EXPECT_FALSE(autostart_.enable());
  EXPECT_FALSE(*autostart_.is_enabled());
  // An entry that cannot be read is no answer at all.
  std::filesystem::remove(dir_ / "autostart");
  std::filesystem::create_directories(dir_ / "autostart" / "app.example.test.desktop");
  EXPECT_FALSE(autostart_.is_enabled());
}

TEST(DesktopExec, QuotesTheProgramByTheDesktopEntryRules) {
  struct Case {
    const char* program;
    const char* exec;
  };
  const std::array<Case, 4> cases{{
      {"/usr/bin/ruskel-companion", R"("/usr/bin/ruskel-companion" --hidden)"},
      {"/home/a b/ruskel", R"("/home/a b/ruskel" --hidden)"},
      // Inside quotes ", `, $ and \ are escaped with "\", which the string rules double again.
      {"/x/\"q\"$`\\", R"("/x/\\"q\\"\\$\\`\\\\" --hidden)"},
      {"/x/100%", R"("/x/100%%" --hidden)"},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(desktop_exec(c.program, "--hidden"), c.exec);
  }
}

TEST(DesktopLogFile, RecordsGoToTheStateFolderAndRotateAt40000Bytes) {
  testing::TempDir dir;
  setenv("XDG_STATE_HOME", dir.path().c_str(), 1);
  const auto file = add_log_file("app.example.test", "Example");
  unsetenv("XDG_STATE_HOME");
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(*file, dir / "app.example.test" / "logs" / "Example.log");
  const auto logger = log::get("desktop_log_file_test");
  for (int i = 0; i < 600; ++i) {
    logger->info("record {} {}", i, std::string(100, 'x'));
  }
  logger->flush();
  EXPECT_LE(std::filesystem::file_size(*file), kLogFileMaxBytes);
  EXPECT_TRUE(std::filesystem::exists(dir / "app.example.test" / "logs" / "Example.1.log"));
  std::ifstream in(*file);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_NE(text.find("desktop_log_file_test: record 599"), std::string::npos);
}

}  // namespace
}  // namespace ruskel::platform
