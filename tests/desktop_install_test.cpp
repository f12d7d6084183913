// The installed application: `cmake --install` of this build into a prefix, and its Debian
// package. The desktop finds the program through the launcher entry and its icons by the names
// the program itself uses, so each file is checked by those names and with the desktop's own
// validators.

#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "desktop/app.h"
#include "tests/support/temp_dir.h"

namespace ruskel::desktop {
namespace {

namespace fs = std::filesystem;

struct Output {
  int status = -1;
  std::string output;
};

// Runs a shell command and returns its exit status and what it printed (both streams).
Output run(const std::string& command) {
  Output result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  char buffer[4096];
  while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    result.output += buffer;
  }
  const int raw = pipe != nullptr ? pclose(pipe) : -1;
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return result;
}

std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A PNG's width and height from its IHDR chunk, or 0 × 0 when it is no PNG.
std::pair<unsigned, unsigned> png_size(const fs::path& file) {
  const auto bytes = read(file);
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
      bytes.compare(12, 4, "IHDR") != 0) {
    return {0, 0};
  }
  const auto be32 = [&](std::size_t at) {
    unsigned value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
  };
  return {be32(16), be32(20)};
}

// The value of a key in the [Desktop Entry] group.
std::string entry_value(const std::string& entry, const std::string& key) {
  const auto at = entry.find("\n" + key + "=");
  if (at == std::string::npos) {
    return "";
  }
  const auto start = at + key.size() + 2;
  return entry.substr(start, entry.find('\n', start) - start);
}

constexpr std::array kIconSizes{16, 24, 32, 48, 64, 128, 256, 512};

class DesktopInstall : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prefix_ = new testing::TempDir();
    install_ = new Output(run("'" RUSKEL_CMAKE "' --install '" RUSKEL_BUILD_DIR "' --prefix " +
                              quoted(prefix_->path())));
  }
  static void TearDownTestSuite() {
    delete install_;
    delete prefix_;
  }
  void SetUp() override { ASSERT_EQ(install_->status, 0) << install_->output; }

  static fs::path share() { return prefix_->path() / "share"; }
  static fs::path desktop_entry() {
    return share() / "applications" / (std::string(kIdentifier) + ".desktop");
  }

  static inline testing::TempDir* prefix_ = nullptr;
  static inline Output* install_ = nullptr;
};

TEST_F(DesktopInstall, TheProgramIsInstalledExecutable) {
  struct stat info {};
  ASSERT_EQ(::stat((prefix_->path() / "bin" / kPackageName).c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_NE(info.st_mode & S_IXOTH, 0U);
}

TEST_F(DesktopInstall, TheLauncherEntryIsValidAndStartsTheInstalledProgram) {
  const auto check = run("desktop-file-validate " + quoted(desktop_entry()));
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_EQ(check.output, "");  // no hints either

  const auto entry = read(desktop_entry());
  EXPECT_EQ(entry_value(entry, "Name"), kProductName);
  EXPECT_EQ(entry_value(entry, "Exec"), kPackageName);
  EXPECT_EQ(entry_value(entry, "Icon"), kIconName);
  // The window's class is the application id; the desktop matches the window to the entry by it.
  EXPECT_EQ(entry_value(entry, "StartupWMClass"), kIdentifier);
}

TEST_F(DesktopInstall, TheMetainfoIsValidAndNamesTheLauncher) {
  const auto metainfo = share() / "metainfo" / (std::string(kIdentifier) + ".metainfo.xml");
  const auto check = run("appstreamcli validate --no-net --pedantic " + quoted(metainfo));
  EXPECT_EQ(check.status, 0) << check.output;
  const auto text = read(metainfo);
  EXPECT_NE(text.find("<id>" + std::string(kIdentifier) + "</id>"), std::string::npos);
  EXPECT_NE(text.find(">" + std::string(kIdentifier) + ".desktop</launchable>"), std::string::npos);
  EXPECT_NE(text.find("<binary>" + std::string(kPackageName) + "</binary>"), std::string::npos);
}

TEST_F(DesktopInstall, TheIconsAreInTheHicolorThemeInEverySize) {
  const auto hicolor = share() / "icons" / "hicolor";
  for (const int size : kIconSizes) {
    const auto dim = std::to_string(size);
    SCOPED_TRACE(dim);
    const auto png = hicolor / (dim + "x" + dim) / "apps" / (std::string(kIconName) + ".png");
    EXPECT_EQ(png_size(png), std::make_pair(unsigned(size), unsigned(size)));
  }
  for (const auto& svg :
       {hicolor / "scalable" / "apps" / (std::string(kIconName) + ".svg"),
        hicolor / "symbolic" / "apps" / (std::string(kSymbolicIconName) + ".svg")}) {
    SCOPED_TRACE(svg.string());
    EXPECT_EQ(read(svg).rfind("<svg ", 0), 0U);
  }
}

// The Debian package holds the same tree under /usr, and names the libraries it needs.
TEST_F(DesktopInstall, TheDebianPackageHoldsTheInstalledTree) {
  testing::TempDir out;
  const auto pack = run("cd " + quoted(out.path()) +
                        " && cpack -G DEB --config '" RUSKEL_BUILD_DIR "/CPackConfig.cmake' -B " +
                        quoted(out.path()));
  ASSERT_EQ(pack.status, 0) << pack.output;
  fs::path deb;
  for (const auto& file : fs::directory_iterator(out.path())) {
    if (file.path().extension() == ".deb") {
      deb = file.path();
    }
  }
  ASSERT_FALSE(deb.empty()) << pack.output;
  const auto contents = run("dpkg-deb --contents " + quoted(deb));
  ASSERT_EQ(contents.status, 0) << contents.output;
  const std::string id = kIdentifier;
  for (const auto& path :
       {"./usr/bin/" + std::string(kPackageName), "./usr/share/applications/" + id + ".desktop",
        "./usr/share/metainfo/" + id + ".metainfo.xml",
        "./usr/share/icons/hicolor/512x512/apps/" + id + ".png",
        "./usr/share/icons/hicolor/scalable/apps/" + id + ".svg",
        "./usr/share/icons/hicolor/symbolic/apps/" + std::string(kSymbolicIconName) + ".svg"}) {
    EXPECT_NE(contents.output.find(" " + path + "\n"), std::string::npos) << path;
  }
  const auto fields = run("dpkg-deb --field " + quoted(deb) + " Package Depends");
  EXPECT_NE(fields.output.find("Package: " + std::string(kPackageName)), std::string::npos)
      << fields.output;
  EXPECT_NE(fields.output.find("libwebkit2gtk-4.1-0"), std::string::npos) << fields.output;
}

}  // namespace
}  // namespace ruskel::desktop
