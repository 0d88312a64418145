/*
 * Builds small bundles on disk and checks what Bundle makes of them: which paths open, which
 * Info.plist is chosen and read, how a running program finds its own bundle, and how a lookup
 * behaves with a bare descriptor or with no descriptors left. Helpers turn an identifier into XML
 * or binary property list bytes, a test writes those under a TempDir, and identifierAt or a direct
 * call reads them back. The main bundle tests start a copy of this program as a child and search
 * what its disabled test prints. BundleLookup separates two kinds of no: errnum for an operation
 * that failed, an empty optional for no bundle there.
 */
#include "foundation/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fd.h"
#include "core/proc.h"
#include "support/plist_bytes.h"
#include "support/support.h"

namespace platform::foundation {
namespace {

using testing_support::makeDirs;
using testing_support::TempDir;
using testing_support::writeFile;

// The body goes in unescaped, so callers pass finished key and value elements.
std::string xmlInfo(const std::string& dictBody) {
  return testing_support::xmlPropertyList("<dict>\n" + dictBody + "</dict>");
}

std::string identifierEntry(const std::string& identifier) {
  return "<key>CFBundleIdentifier</key><string>" + identifier + "</string>\n";
}

// The second entry gives the binary test a value to read besides the identifier. The same bytes
// are the sound list that UnusableInfoPlistsGiveNoIdentifier then cuts and patches.
std::string binaryInfo(const std::string& identifier) {
  return testing_support::binaryStringDictionary(
      {{"CFBundleIdentifier", identifier}, {"CFBundleShortVersionString", "2.1"}});
}

// Folds two outcomes into nullopt: the path did not open, or it opened and has no identifier. A
// test that must tell them apart asks Bundle itself.
std::optional<std::string> identifierAt(const std::string& path) {
  auto bundle = Bundle::bundleWithPath(path);
  if (!bundle) return std::nullopt;
  return bundle->bundleIdentifier();
}

// --- opening ------------------------------------------------------------------

TEST(BundleWithPath, OpensExactlyAtDirectories) {
  TempDir dir;
  makeDirs(dir / "Plain");
  testing_support::makeBundle(dir / "App.app", "com.example.app");
  writeFile(dir / "file", "not a directory");
  // A FIFO without a writer blocks a plain open for reading, so a lookup that opened it that way
  // would hang here instead of failing.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  // Relative targets resolve from the directory holding the link, so these work wherever the
  // TempDir lies.
  ASSERT_EQ(::symlink("App.app", (dir / "link-to-app").c_str()), 0);
  ASSERT_EQ(::symlink("file", (dir / "link-to-file").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (dir / "dangling").c_str()), 0);
  struct Case {
    std::string path;
    bool opens;
  };
  for (const Case& c :
       {Case{dir / "Plain", true}, Case{dir / "App.app", true}, Case{dir / "App.app/", true},
        Case{dir / "link-to-app", true}, Case{dir / "file", false}, Case{dir / "fifo", false},
        Case{dir / "link-to-file", false}, Case{dir / "dangling", false},
        Case{dir / "missing", false}, Case{"", false}}) {
    SCOPED_TRACE(c.path);
    auto bundle = Bundle::bundleWithPath(c.path);
    ASSERT_EQ(bundle.has_value(), c.opens);
    if (bundle) {
      // The path comes back as it was given: "App.app/" keeps its slash and link-to-app is not
      // replaced by its target.
      EXPECT_EQ(bundle->bundlePath(), c.path);
    }
  }
  EXPECT_EQ(identifierAt(dir / "link-to-app"), "com.example.app");
  // Plain opened in the table above, so nullopt here means a bundle without an identifier.
  EXPECT_EQ(identifierAt(dir / "Plain"), std::nullopt);
}

// --- the information dictionary -------------------------------------------------

TEST(BundleInfo, XmlAndBinaryGiveTheIdentifierAndValues) {
  TempDir dir;
  writeFile(dir / "Xml.app/Contents/Info.plist",
            xmlInfo(identifierEntry("com.example.xml") +
                    "<key>CFBundleShortVersionString</key><string>1.2.3</string>\n"
                    "<key>LSMinimumSystemVersion</key><integer>10</integer>\n"));
  writeFile(dir / "Bin.app/Contents/Info.plist", binaryInfo("com.example.bin"));

  auto xml = Bundle::bundleWithPath(dir / "Xml.app");
  ASSERT_TRUE(xml.has_value());
  EXPECT_EQ(xml->bundleIdentifier(), "com.example.xml");
  auto version = xml->objectForInfoDictionaryKey("CFBundleShortVersionString");
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(*version->asString(), "1.2.3");
  // Whatever the type, the value comes back.
  auto minimum = xml->objectForInfoDictionaryKey("LSMinimumSystemVersion");
  ASSERT_TRUE(minimum.has_value());
  // std::get throws if the variant holds another type, so this also checks that the integer was
  // not turned into a string.
  EXPECT_EQ(std::get<std::int64_t>(minimum->value), 10);
  EXPECT_FALSE(xml->objectForInfoDictionaryKey("NoSuchKey").has_value());

  auto bin = Bundle::bundleWithPath(dir / "Bin.app");
  ASSERT_TRUE(bin.has_value());
  EXPECT_EQ(bin->bundleIdentifier(), "com.example.bin");
  EXPECT_EQ(*bin->objectForInfoDictionaryKey("CFBundleShortVersionString")->asString(), "2.1");
}

// The typed accessor and the general one part ways here: bundleIdentifier wants a string and gives
// nothing for the integer, while the dictionary still hands out the 7 under the same key.
TEST(BundleInfo, IdentifierOfAnotherTypeIsNoIdentifier) {
  TempDir dir;
  writeFile(dir / "A.app/Contents/Info.plist",
            xmlInfo("<key>CFBundleIdentifier</key><integer>7</integer>\n"));
  auto bundle = Bundle::bundleWithPath(dir / "A.app");
  ASSERT_TRUE(bundle.has_value());
  EXPECT_EQ(bundle->bundleIdentifier(), std::nullopt);
  ASSERT_TRUE(bundle->objectForInfoDictionaryKey("CFBundleIdentifier").has_value());
  EXPECT_EQ(std::get<std::int64_t>(bundle->objectForInfoDictionaryKey("CFBundleIdentifier")->value),
            7);
}

// The order is Contents, then Resources, then the bundle's root. Each file in a case carries a
// different identifier, so the one returned shows which file was read.
TEST(BundleInfo, TheFirstLocationThatExistsIsUsed) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // location, identifier
    std::optional<std::string> identifier;
  };
  const std::vector<Case> cases = {
      {"Contents first",
       {{"Contents/Info.plist", "contents"},
        {"Resources/Info.plist", "resources"},
        {"Info.plist", "root"}},
       "contents"},
      {"Resources before the root",
       {{"Resources/Info.plist", "resources"}, {"Info.plist", "root"}},
       "resources"},
      {"the root alone", {{"Info.plist", "root"}}, "root"},
      {"none", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Needed for the case with no files: without the directory its nullopt would come from a
    // bundle that did not open, not from a missing Info.plist.
    makeDirs(dir / "B.app");
    for (const auto& [location, identifier] : c.files)
      writeFile(dir / ("B.app/" + location), xmlInfo(identifierEntry(identifier)));
    EXPECT_EQ(identifierAt(dir / "B.app"), c.identifier);
  }
}

TEST(BundleInfo, AnUnusableFirstFileIsNotPassedOver) {
  TempDir dir;
  writeFile(dir / "B.app/Resources/Info.plist", xmlInfo(identifierEntry("resources")));
  // The list breaks off after its opening tags. Since the file exists, the choice falls on it and
  // the sound one in Resources must not stand in for it.
  writeFile(dir / "B.app/Contents/Info.plist", "<plist><dict>");
  EXPECT_EQ(identifierAt(dir / "B.app"), std::nullopt);
  // A dangling link stands for nothing: the lookup goes on.
  ASSERT_EQ(::unlink((dir / "B.app/Contents/Info.plist").c_str()), 0);
  ASSERT_EQ(::symlink("missing.plist", (dir / "B.app/Contents/Info.plist").c_str()), 0);
  EXPECT_EQ(identifierAt(dir / "B.app"), "resources");
}

// Every way an Info.plist can be unusable. Each gives a bundle without an
// identifier, promptly.
TEST(BundleInfo, UnusableInfoPlistsGiveNoIdentifier) {
  const std::string good = binaryInfo("com.example.bad");
  // The binary list's trailer: offset width, reference width, object count,
  // top object, table offset.
  auto withTrailerByte = [&](std::size_t fromEnd, unsigned char value) {
    std::string bytes = good;
    // fromEnd is 1 for the last byte. The trailer's numbers are big-endian, so 2 is the second
    // lowest byte of the table offset, and 0xF0 there makes it at least 0xF000, or 61440. 9 is the
    // lowest byte of the top object, which 0x70 raises to at least 112, and 25 is the reference
    // width.
    bytes[bytes.size() - fromEnd] = static_cast<char>(value);
    return bytes;
  };
  auto deepXml = [](std::size_t depth) {
    // The identifier stands before the nested arrays, so a reader that gave up on the depth but
    // kept what it had so far would wrongly answer "deep".
    std::string s = "<plist><dict><key>CFBundleIdentifier</key><string>deep</string><key>n</key>";
    // Called with 100000 below, enough that a parser recursing once per level without a limit
    // could run out of stack.
    for (std::size_t i = 0; i < depth; ++i) s += "<array>";
    for (std::size_t i = 0; i < depth; ++i) s += "</array>";
    return s + "</dict></plist>";
  };
  // A binary dictionary { CFBundleIdentifier: "cyc", n: [ object `inner` ] }:
  // with `inner` 0 the array holds the dictionary itself.
  auto cyclic = [](std::uint64_t inner) {
    using namespace testing_support;
    BinaryPlist p;
    // 0xD2 marks a dictionary of two entries: first the key references 1 and 2, then the value
    // references 3 and 4. Counting from 0, object 0 is this dictionary, 3 is "cyc" and 4 is the
    // array, so inner 3 puts a plain string in the array.
    p.objects = {marker(0xD2) + ref(1) + ref(2) + ref(3) + ref(4), ascii("CFBundleIdentifier"),
                 ascii("n"), ascii("cyc"), arrayOf({inner})};
    return p.bytes();
  };
  {
    TempDir dir;
    writeFile(dir / "B.app/Contents/Info.plist", cyclic(3));
    // The control for the cycle case: the same builder with a harmless reference must be readable,
    // or the failure of cyclic(0) would prove nothing about cycles.
    ASSERT_EQ(identifierAt(dir / "B.app"), "cyc") << "the acyclic form is well-formed";
  }
  const std::string cycle = cyclic(0);

  struct Case {
    std::string name;
    // Several of these functions capture good, cycle and the builders above by reference, so those
    // must outlive the table. Each is called with a path whose directory exists and where nothing
    // stands yet.
    std::function<void(const std::string& plistPath)> make;
  };
  const std::vector<Case> cases = {
      {"empty file", [](const std::string& p) { writeFile(p, ""); }},
      {"not a property list", [](const std::string& p) { writeFile(p, "CFBundleIdentifier=x\n"); }},
      {"truncated XML",
       [](const std::string& p) {
         writeFile(p, xmlInfo(identifierEntry("com.example.bad")).substr(0, 200));
       }},
      {"an array",
       [](const std::string& p) {
         writeFile(p, "<plist><array><string>x</string></array></plist>");
       }},
      {"a string",
       [](const std::string& p) {
         // The text looks like an identifier, but with no dictionary at the root there is no key
         // to find it under.
         writeFile(p, "<plist><string>com.example.bad</string></plist>");
       }},
      {"truncated binary",
       [&](const std::string& p) { writeFile(p, good.substr(0, good.size() - 5)); }},
      {"binary cut in half",
       [&](const std::string& p) { writeFile(p, good.substr(0, good.size() / 2)); }},
      {"binary offset table past the end",
       [&](const std::string& p) { writeFile(p, withTrailerByte(2, 0xF0)); }},
      {"binary top object out of range",
       [&](const std::string& p) { writeFile(p, withTrailerByte(9, 0x70)); }},
      {"binary reference width 3",
       [&](const std::string& p) { writeFile(p, withTrailerByte(25, 3)); }},
      {"binary cycle", [&](const std::string& p) { writeFile(p, cycle); }},
      {"deeply nested XML", [&](const std::string& p) { writeFile(p, deepXml(100000)); }},
      {"too large",
       [](const std::string& p) {
         writeFile(p, "");
         // Growing the empty file leaves a hole of zeros, one byte over the limit, without writing
         // that much data. A failed ASSERT leaves just this lambda, and the loop below goes on.
         ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(plist::kMaxPropertyListBytes) + 1), 0);
       }},
      {"a directory", [](const std::string& p) { makeDirs(p); }},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"a link to a FIFO",
       [](const std::string& p) {
         ASSERT_EQ(::mkfifo((p + ".fifo").c_str(), 0644), 0);
         // The name itself is a link, so the file type has to be judged on what it leads to.
         ASSERT_EQ(::symlink((p + ".fifo").c_str(), p.c_str()), 0);
       }},
      {"a link to a device",
       [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }},
      {"a link loop", [](const std::string& p) { ASSERT_EQ(::symlink(p.c_str(), p.c_str()), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // A valid file further down the lookup must not be reached either.
    writeFile(dir / "B.app/Info.plist", xmlInfo(identifierEntry("com.example.fallback")));
    // Just the directory is made here: mkfifo and symlink would fail with EEXIST if Info.plist
    // were already there.
    makeDirs(dir / "B.app/Contents");
    c.make(dir / "B.app/Contents/Info.plist");
    auto bundle = Bundle::bundleWithPath(dir / "B.app");
    // A bad Info.plist does not stop the directory from being a bundle; it opens with nothing to
    // say.
    ASSERT_TRUE(bundle.has_value());
    EXPECT_EQ(bundle->bundleIdentifier(), std::nullopt);
    // Nothing read before the fault was found may be kept either.
    EXPECT_TRUE(bundle->infoDictionary().empty());
  }
}

TEST(BundleInfo, AFifoHoldingAListIsStillNotRead) {
  // With a writer and bytes waiting, a FIFO could be read without
  // blocking; it is still not a regular file.
  TempDir dir;
  makeDirs(dir / "B.app/Contents");
  const std::string fifo = dir / "B.app/Contents/Info.plist";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // On Linux, opening a FIFO for reading and writing does not wait for a peer, and this one
  // descriptor serves as both ends. O_NONBLOCK makes a write that does not fit fail instead of
  // hanging the test.
  const int keeper = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(keeper, 0);
  const std::string info = xmlInfo(identifierEntry("com.example.fifo"));
  ASSERT_EQ(::write(keeper, info.data(), info.size()), static_cast<ssize_t>(info.size()));
  // Must run before keeper is closed: once the last descriptor goes, the waiting bytes are dropped
  // and the FIFO has no writer.
  EXPECT_EQ(identifierAt(dir / "B.app"), std::nullopt);
  ::close(keeper);
}

// --- the main bundle --------------------------------------------------------------

struct ExecutableCase {
  std::string executable;
  std::string bundle;
};

// The rule is the executable's directory, less a trailing Contents/MacOS when it ends in exactly
// that. "/Contents/MacOS/tool" loses both parts and is left with "/". In "/x/Contents/MacOS" the
// program itself is called MacOS, so its directory is "/x/Contents" and nothing is dropped. Letter
// case counts, and a further directory such as Extra breaks the match.
TEST(MainBundlePathForExecutable, MapsTheExecutableToItsBundle) {
  const std::vector<ExecutableCase> cases = {
      {"/usr/bin/package_copy", "/usr/bin"},
      {"/A.app/Contents/MacOS/package_copy", "/A.app"},
      {"/Applications/My App.app/Contents/MacOS/tool", "/Applications/My App.app"},
      {"/Contents/MacOS/tool", "/"},
      {"/x/MacOS/tool", "/x/MacOS"},
      {"/x/Contents/tool", "/x/Contents"},
      {"/x/contents/MacOS/tool", "/x/contents/MacOS"},
      {"/x/Contents/MacOS/Extra/tool", "/x/Contents/MacOS/Extra"},
      {"/x/Contents/MacOS", "/x/Contents"},
      {"/tool", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable);
    EXPECT_EQ(mainBundlePathForExecutable(c.executable), c.bundle);
  }
}

// Run only as a child of the tests below, from a copy of this program.
TEST(MainBundleChild, DISABLED_Report) {
  auto bundle = Bundle::mainBundle();
  ASSERT_TRUE(bundle.has_value());
  // The parent searches for these exact lines, newline included, so both sides must change
  // together. The assertion above comes first, so without a bundle nothing is printed and the
  // child's status is not 0.
  std::printf("bundlePath=%s\nidentifier=%s\n", bundle->bundlePath().c_str(),
              bundle->bundleIdentifier().value_or("<none>").c_str());
}

// Resolves the name the program was started by, from the current directory and through links. It
// gives an empty string when that fails, which callers must check before using it.
std::string thisProgram() {
  std::error_code error;
  auto path = std::filesystem::canonical(program_invocation_name, error);
  return error ? std::string() : path.string();
}

TEST(MainBundle, IsTheDirectoryOfTheRunningProgram) {
  const std::string program = thisProgram();
  ASSERT_FALSE(program.empty());
  auto bundle = Bundle::mainBundle();
  ASSERT_TRUE(bundle.has_value());
  // The plain case of the mapping: the test program is expected to run from a directory that is
  // not some Contents/MacOS.
  EXPECT_EQ(bundle->bundlePath(), std::filesystem::path(program).parent_path().string());
}

TEST(MainBundle, AProgramInContentsMacOSBelongsToTheBundleAroundIt) {
  const std::string program = thisProgram();
  ASSERT_FALSE(program.empty());
  TempDir dir;
  const std::string app = dir / "Helper.app";
  testing_support::makeBundle(app, "com.example.helper");
  makeDirs(app + "/Contents/MacOS");
  const std::string copy = app + "/Contents/MacOS/helper";
  // A real copy is needed: a link to the running program would be resolved back to the directory
  // it was built in.
  std::filesystem::copy_file(program, copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  // A link elsewhere to the copy: links are resolved, so the bundle is
  // still the one around the copy.
  makeDirs(dir / "Other.app/Contents/MacOS");
  ASSERT_EQ(::symlink(copy.c_str(), (dir / "Other.app/Contents/MacOS/helper").c_str()), 0);

  // Both arguments are needed. The filter keeps the child from running the other tests, which
  // would start children of their own, and without the second gtest would skip the DISABLED_ test.
  const std::vector<std::string> args = {"--gtest_filter=MainBundleChild.DISABLED_Report",
                                         "--gtest_also_run_disabled_tests"};
  for (const std::string& launched : {copy, dir / "Other.app/Contents/MacOS/helper"}) {
    SCOPED_TRACE(launched);
    std::vector<std::string> argv = {launched};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = testing_support::run(argv);
    // gtest also exits with 0 when the filter matches nothing, so the two searches below are what
    // show that the report ran.
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    // The newline pins the end of the value: a path going on into "/Contents/MacOS" would not
    // match. app must already be free of links, since the child prints a resolved path.
    EXPECT_NE(result.out.find("bundlePath=" + app + "\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("identifier=com.example.helper\n"), std::string::npos) << result.out;
  }
}

// A bundle held by its descriptor is read through it: the very directory,
// whatever its path names now, and without /proc.
TEST(BundleLookUpAt, ReadsTheDirectoryItHoldsWithoutProc) {
  TempDir dir;
  testing_support::makeBundle(dir / "App.app", "com.example.held");
  writeFile(dir / "file", "not a directory");
  const core::Fd held(::open((dir / "App.app").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const core::Fd file(::open((dir / "file").c_str(), O_PATH | O_CLOEXEC));
  ASSERT_TRUE(held);
  ASSERT_TRUE(file);
  // After the rename another bundle takes the old name, so a lookup that went back to the path
  // would answer com.example.other.
  ASSERT_EQ(std::rename((dir / "App.app").c_str(), (dir / "Moved.app").c_str()), 0);
  testing_support::makeBundle(dir / "App.app", "com.example.other");
  for (const bool proc : {true, false}) {
    SCOPED_TRACE(proc ? "with /proc" : "without /proc");
    std::optional<core::ProcRootForTesting> noProc;
    // Nothing is ever made at no-proc, so what is looked for there is missing. The optional limits
    // the replacement to this pass of the loop.
    if (!proc) noProc.emplace(dir / "no-proc");
    // The path is a label here: nothing exists at /named, yet it comes back as bundlePath while
    // the content comes from the descriptor.
    const BundleLookup lookup = Bundle::lookUpAt(held.get(), "/named/App.app");
    ASSERT_EQ(lookup.errnum(), 0);
    ASSERT_TRUE(lookup->has_value());
    EXPECT_EQ((*lookup)->bundlePath(), "/named/App.app");
    EXPECT_EQ((*lookup)->bundleIdentifier(), "com.example.held");
    const BundleLookup ofFile = Bundle::lookUpAt(file.get(), dir / "file");
    // A descriptor for a file is a settled answer, not an error: errnum is 0 and the optional
    // inside is empty.
    ASSERT_EQ(ofFile.errnum(), 0);
    EXPECT_FALSE(ofFile->has_value());
  }
}

}  // namespace
}  // namespace platform::foundation

namespace platform::foundation {
namespace {

using testing_support::inChild;
using testing_support::Scarce;

// Descriptors that run out while the Info.plist is read are no answer: the
// lookup is that error, and no bundle that says nothing of itself. A
// bundle that can be told without a descriptor (nothing there, no Info.plist)
// is told as ever.
TEST(BundleLookUp, AResourceThatRunsShortIsNoAnswer) {
  TempDir dir;
  testing_support::makeBundle(dir / "App.app", "com.example.app");
  makeDirs(dir / "Plain.app");
  // gtest failures in a child process do not reach the parent, so each step returns its own number
  // and the parent compares the result with 0.
  const int result = inChild(Scarce::descriptors, 0, [&] {
    const BundleLookup app = Bundle::lookUp(dir / "App.app");
    if (app.errnum() != EMFILE) return 1;
    const BundleLookup missing = Bundle::lookUp(dir / "Missing.app");
    // A failed lookup and one that found nothing are different: this one must succeed and hold an
    // empty optional.
    if (!missing || missing->has_value()) return 2;
    const BundleLookup plain = Bundle::lookUp(dir / "Plain.app");
    if (!plain || !plain->has_value()) return 3;
    return 0;
  });
  EXPECT_EQ(result, 0);
  // The same lookup with descriptors at hand again, which shows that the error came from the
  // shortage and not from the bundle.
  const BundleLookup app = Bundle::lookUp(dir / "App.app");
  ASSERT_EQ(app.errnum(), 0);
  ASSERT_TRUE(app->has_value());
  EXPECT_EQ((*app)->bundleIdentifier(), "com.example.app");
}

}  // namespace
}  // namespace platform::foundation
