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
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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

// What keeps a copyright file from being one in Debian's machine-readable format (copyright-format
// 1.0): the Format line first; every Files paragraph with Copyright and License; every license it
// names given its text, below its License line or in a standalone License paragraph.
std::vector<std::string> copyright_format_problems(const std::string& text) {
  struct Paragraph {
    std::map<std::string, std::string> fields;  // name -> first line
    std::map<std::string, bool> continued;      // name -> has lines below it
  };
  std::vector<Paragraph> paragraphs(1);
  std::string last;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) {
      if (!paragraphs.back().fields.empty()) {
        paragraphs.emplace_back();
      }
    } else if (line[0] == ' ') {
      paragraphs.back().continued[last] = true;
    } else {
      last = line.substr(0, line.find(':'));
      const auto value = line.substr(std::min(line.size(), last.size() + 2));
      paragraphs.back().fields[last] = value;
    }
  }
  std::vector<std::string> problems;
  if (!text.starts_with(
          "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")) {
    problems.emplace_back("no Format line first");
  }
  std::set<std::string> named;
  std::set<std::string> given;
  for (const auto& paragraph : paragraphs) {
    const auto& f = paragraph.fields;
    if (f.contains("Files")) {
      if (!f.contains("Copyright") || !f.contains("License")) {
        problems.push_back("Files: " + f.at("Files") + " lacks Copyright or License");
        continue;
      }
      if (paragraph.continued.contains("License")) {
        given.insert(f.at("License"));
      }
      std::istringstream names(f.at("License"));
      for (std::string name; names >> name;) {
        if (name != "and" && name != "or") {
          named.insert(name);
        }
      }
    } else if (f.contains("License") && paragraph.continued.contains("License")) {
      given.insert(f.at("License"));
    }
  }
  for (const auto& name : named) {
    if (!given.contains(name)) {
      problems.push_back("no text for the license " + name);
    }
  }
  return problems;
}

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
  // By its full path: the launcher works whether or not the prefix's bin folder is on PATH.
  EXPECT_EQ(entry_value(entry, "Exec"), (prefix_->path() / "bin" / kPackageName).string());
  EXPECT_EQ(entry_value(entry, "Icon"), kIconName);
  // The window's class is the application id; the desktop matches the window to the entry by it.
  EXPECT_EQ(entry_value(entry, "StartupWMClass"), kIdentifier);
}

// A prefix with characters that the Exec key reserves: the path is quoted and escaped.
TEST(DesktopInstallPrefix, TheLauncherQuotesAProgramPathThatNeedsIt) {
  testing::TempDir root;
  const auto prefix = root.path() / "my $apps";
  const auto install =
      run("'" RUSKEL_CMAKE "' --install '" RUSKEL_BUILD_DIR "' --prefix " + quoted(prefix));
  ASSERT_EQ(install.status, 0) << install.output;
  const auto entry_file =
      prefix / "share" / "applications" / (std::string(kIdentifier) + ".desktop");
  const auto check = run("desktop-file-validate " + quoted(entry_file));
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_EQ(check.output, "");
  // Exec quoting escapes "$" as "\$", and the string value doubles the backslash.
  EXPECT_EQ(entry_value(read(entry_file), "Exec"),
            "\"" + root.path().string() + "/my \\\\$apps/bin/" + kPackageName + "\"");
}

TEST_F(DesktopInstall, TheMetainfoIsValidAndNamesTheLauncher) {
  const auto metainfo = share() / "metainfo" / (std::string(kIdentifier) + ".metainfo.xml");
  const auto check = run("appstreamcli validate --no-net --pedantic " + quoted(metainfo));
  EXPECT_EQ(check.status, 0) << check.output;
  const auto text = read(metainfo);
  EXPECT_NE(text.find("<id>" + std::string(kIdentifier) + "</id>"), std::string::npos);
  EXPECT_NE(text.find(">" + std::string(kIdentifier) + ".desktop</launchable>"), std::string::npos);
  EXPECT_NE(text.find("<binary>" + std::string(kPackageName) + "</binary>"), std::string::npos);
  // The release is the application's one version.
  EXPECT_NE(text.find("<release version=\"" + std::string(kAppVersion) + "\""), std::string::npos);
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
        "./usr/share/icons/hicolor/symbolic/apps/" + std::string(kSymbolicIconName) + ".svg",
        "./usr/share/doc/" + std::string(kPackageName) + "/copyright"}) {
    EXPECT_NE(contents.output.find(" " + path + "\n"), std::string::npos) << path;
  }
  const auto copyright = run("dpkg-deb --fsys-tarfile " + quoted(deb) +
                             " | tar -xO ./usr/share/doc/" + kPackageName + "/copyright");
  ASSERT_EQ(copyright.status, 0) << copyright.output;
  EXPECT_EQ(copyright_format_problems(copyright.output), std::vector<std::string>{});
  // The package's launcher names the program where the package puts it.
  const auto entry = run("dpkg-deb --fsys-tarfile " + quoted(deb) +
                         " | tar -xO ./usr/share/applications/" + kIdentifier + ".desktop");
  EXPECT_EQ(entry_value(entry.output, "Exec"), "/usr/bin/" + std::string(kPackageName));
  const auto fields = run("dpkg-deb --field " + quoted(deb) + " Package Version Depends");
  EXPECT_NE(fields.output.find("Package: " + std::string(kPackageName)), std::string::npos)
      << fields.output;
  EXPECT_NE(fields.output.find("\nVersion: " + std::string(kAppVersion) + "\n"), std::string::npos)
      << fields.output;
  EXPECT_NE(fields.output.find("libwebkit2gtk-4.1-0"), std::string::npos) << fields.output;
}

}  // namespace
}  // namespace ruskel::desktop
