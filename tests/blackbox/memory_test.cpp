// The built tool with little memory: under an address-space limit
// (RLIMIT_AS, set in the child before the tool starts) an install over the
// same application whose Info.plist is large never dies of a signal, and
// an identifier that could not be read for want of memory never turns the
// install into a merge. Each run either installs (0: the installed copy
// replaced, exactly the source) or ends with 252 having changed nothing.
#include <sys/resource.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/plist_bytes.h"
#include "support/spawn.h"
#include "support/support.h"
#include "support/trees.h"

namespace {

using testing_support::describeTree;
using testing_support::exists;
using testing_support::makeDirs;
using testing_support::RunResult;
using testing_support::StartedTool;
using testing_support::StartOptions;
using testing_support::TempDir;
using testing_support::treeDifferences;
using testing_support::treeSnapshot;
using testing_support::writeFile;

// An XML information dictionary of about `bytes` bytes: the identifier,
// then as many small string values as it takes.
std::string largeXmlInfo(std::size_t bytes) {
  std::string body = "<dict><key>CFBundleIdentifier</key><string>com.example.app</string>\n";
  for (int i = 0; body.size() < bytes; ++i) {
    body += "<key>k" + std::to_string(i) + "</key><string>value number " + std::to_string(i) +
            " of a large list</string>\n";
  }
  return testing_support::xmlPropertyList(body + "</dict>");
}

// The same as a binary list: the identifier and `values` small strings.
std::string largeBinaryInfo(int values) {
  std::vector<std::pair<std::string, std::string>> entries{
      {"CFBundleIdentifier", "com.example.app"}};
  for (int i = 0; i < values; ++i) {
    const std::string n = std::to_string(i);
    entries.emplace_back(std::string("k").append(n),
                         std::string("value number ").append(n).append(" of a large list"));
  }
  return testing_support::binaryStringDictionary(entries);
}

void makeApp(const std::string& bundle, const std::string& info, const std::string& version) {
  writeFile(bundle + "/Contents/Info.plist", info);
  writeFile(bundle + "/Contents/MacOS/App", "#!/bin/sh\necho " + version + "\n", 0755);
  writeFile(bundle + "/Contents/Resources/" + version + ".txt", version);
}

// Runs the tool over an installed copy of the same application under an
// address-space limit of `limitMiB` (none for 0) and checks that the
// outcome is true. Returns the status.
int installUnder(const std::string& info, std::uint64_t limitMiB) {
  TempDir dir;
  const std::string source = dir / "dl/App.app";
  const std::string destination = dir / "Applications/App.app";
  makeApp(source, info, "new");
  makeApp(destination, info, "old");
  const std::string before = treeSnapshot(dir / "Applications");

  StartOptions options;
  options.timeoutSeconds = 60;
  options.beforeExec = [limitMiB] {
    if (limitMiB == 0) return true;
    const rlimit limit{limitMiB << 20, limitMiB << 20};
    return ::setrlimit(RLIMIT_AS, &limit) == 0;
  };
  StartedTool tool({source, destination, "data"}, options);
  const RunResult result = tool.wait();
  EXPECT_EQ(result.err, "");
  if (result.status == 0) {
    const auto differences =
        treeDifferences(describeTree(source, testing_support::installedCopyFields()),
                        describeTree(destination, testing_support::installedCopyFields()));
    EXPECT_TRUE(differences.empty()) << "not the source: " << differences.front();
    EXPECT_FALSE(exists(destination + "/Contents/Resources/old.txt")) << "merged";
  } else {
    EXPECT_EQ(result.status, 252) << "neither installed nor refused: a signal is 128 + it";
    EXPECT_EQ(treeSnapshot(dir / "Applications"), before) << "changed though nothing was removed";
  }
  return result.status;
}

// Whether the program starts at all under an address-space limit of
// `limitMiB`: below some limit the dynamic loader can't map the program's
// libraries, before any of its own code runs (a debug build needs more).
bool startsUnder(std::uint64_t limitMiB) {
  StartOptions options;
  options.timeoutSeconds = 60;
  options.beforeExec = [limitMiB] {
    const rlimit limit{limitMiB << 20, limitMiB << 20};
    return ::setrlimit(RLIMIT_AS, &limit) == 0;
  };
  StartedTool tool({}, options);
  return tool.wait().status == 255;  // too few arguments: its own code ran
}

TEST(ScarceMemory, NeverKillsTheToolAndNeverMerges) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit would leave";
#endif
  struct Row {
    const char* name;
    std::string info;
  };
  const Row rows[] = {
      {"XML of 1 MB", largeXmlInfo(1 << 20)},
      {"XML of 4 MB", largeXmlInfo(4 << 20)},
      {"binary of 1.5 MB", largeBinaryInfo(30'000)},
  };
  std::uint64_t lowest = 6;
  while (lowest <= 48 && !startsUnder(lowest)) lowest += 2;
  ASSERT_LE(lowest, 48u) << "the program can't even start under 48 MiB";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // With room enough the install goes through, so the limits below test
    // something.
    EXPECT_EQ(installUnder(row.info, 0), 0);
    for (std::uint64_t limit = lowest; limit <= 48; limit += 2) {
      SCOPED_TRACE("RLIMIT_AS " + std::to_string(limit) + " MiB");
      installUnder(row.info, limit);
    }
  }
}

}  // namespace
