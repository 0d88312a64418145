// The install sequence in-process: the entry point's own results, which
// the process status carries as their low 8 bits.
#include "install/install.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/support.h"

namespace {

using testing_support::makeBundle;
using testing_support::TempDir;
using testing_support::writeFile;

// Builds the arguments as main would get them, with the program's name first and a null pointer
// last. The pointers lead into args, which outlives the call.
int install(const std::vector<std::string>& args, std::string* out = nullptr) {
  std::vector<const char*> argv{"package_copy"};
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  ::testing::internal::CaptureStdout();
  // The count leaves out the closing null pointer.
  const int result = package_copy::runInstall(static_cast<int>(argv.size() - 1), argv.data());
  const std::string printed = ::testing::internal::GetCapturedStdout();
  if (out != nullptr) *out = printed;
  return result;
}

TEST(RunInstall, ResultPerStep) {
  TempDir dir;
  makeBundle(dir / "dl/App.app", "com.example.app");
  writeFile(dir / "file", "in the way");
  makeBundle(dir / "Installed/App.app", "com.example.app");
  writeFile(dir / "Installed/App.app/Contents/locked", "x");
  // Setting the immutable flag needs privilege and a file system that supports it. Where it fails,
  // the row for a failed removal is left out below and the others still run.
  const bool immutable =
      testing_support::shell("chattr +i '" + dir / "Installed/App.app/Contents/locked" +
                             "' 2>/dev/null") == 0;
  testing_support::makeDirs(dir / "Other/App.app/Contents/Info.plist/dir");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int result;
  };
  testing_support::makeDirs(dir / "Apps");
  std::string pastPathMax = dir / "Deep";
  // 22 names of 201 bytes with their slashes make 4422 bytes, more than PATH_MAX (4096), while
  // each name stays under NAME_MAX (255). The path is therefore refused for its total length,
  // unlike the row with a name of 300 bytes.
  for (int i = 0; i < 22; ++i) pastPathMax += "/" + std::string(200, 'c');
  std::vector<Case> cases = {
      {"too few arguments", {dir / "dl/App.app"}, -1},
      {"missing source", {dir / "dl/Missing.app", dir / "A/App.app"}, -2},
      {"parent not made", {dir / "dl/App.app", dir / "file/App.app"}, -3},
      {"a name over NAME_MAX on the way",
       {dir / "dl/App.app", dir / ("Apps/" + std::string(300, 'y') + "/App.app")},
       -3},
      {"a parent past PATH_MAX", {dir / "dl/App.app", pastPathMax + "/App.app"}, -3},
      {"destination inside the source",
       {dir / "dl/App.app", dir / "dl/App.app/Contents/In.app"},
       -5},
      {"copy fails", {dir / "dl/App.app", dir / "Other/App.app"}, -5},
      {"installed", {dir / "dl/App.app", dir / "A/App.app"}, 0},
  };
  if (immutable)
    cases.push_back({"removal fails", {dir / "dl/App.app", dir / "Installed/App.app"}, -4});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(install(c.args, &out), c.result);
    // Standard output must hold the process number and nothing else, whether the install succeeded
    // or failed. The call runs in this process, so getpid gives the number to expect.
    EXPECT_EQ(out, std::to_string(::getpid()));
  }
  EXPECT_FALSE(testing_support::exists(dir / "Deep")) << "a parent past PATH_MAX made nothing";
  EXPECT_FALSE(testing_support::exists(dir / "dl/App.app/Contents/In.app"));
}

}  // namespace
