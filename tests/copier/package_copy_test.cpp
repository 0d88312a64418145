/*
 * Exercises the bundle copier, from single events of its status callback to whole copies on disk.
 * The callback tests call copyStatusCallback directly with an Object pointer as context, then
 * compare what a recording delegate saw and, through heldError, which error the copier kept. The
 * copy tests build trees in temporary directories, run copyFromPath or copyFromEntry and check the
 * destination, the notifications and the error slot. A copier keeps a captured error across
 * copies, so tests that need a clean start make a new one. The rest covers the comparison of
 * bundle identifiers and the static helpers.
 */
#include "copier/package_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "copy/copyfile.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/proc.h"
#include "support/loop_image.h"
#include "support/mounts.h"
#include "support/plist_bytes.h"
#include "support/support.h"
#include "support/trees.h"

namespace {

using package_copy::CopyDelegate;
using package_copy::MyCopyDelegate;
using package_copy::Object;
using package_copy::PackageCopy;
using Notification = CopyDelegate::Notification;
using NotificationSet = std::set<Notification>;
using platform::core::ErrorRef;
using testing_support::TempDir;

// The default for RecordingDelegate. Tests pass a smaller set to check that the copier leaves out
// what a delegate doesn't implement.
const NotificationSet kAll = {Notification::didEnterDirectory, Notification::copyDidFinishForFile,
                              Notification::onProgress, Notification::copyWillStartForFile};

// Records the notifications it implements as lines ("enter P", "start P N",
// "progress N", "finish P"). Being called for one it doesn't implement
// fails the test: the copier must not even prepare such a notification.
class RecordingDelegate : public CopyDelegate {
 public:
  explicit RecordingDelegate(NotificationSet implemented = kAll)
      : implemented_(std::move(implemented)) {}

  bool implements(Notification n) const override { return implemented_.count(n) != 0; }
  void didEnterDirectory(const std::string& path) override {
    record(Notification::didEnterDirectory, "enter " + path);
  }
  void copyDidFinishForFile(const std::string& path) override {
    record(Notification::copyDidFinishForFile, "finish " + path);
  }
  void onProgress(std::uint64_t bytes) override {
    record(Notification::onProgress, "progress " + std::to_string(bytes));
  }
  void copyWillStartForFile(const std::string& path, std::uint64_t size) override {
    record(Notification::copyWillStartForFile, "start " + path + " " + std::to_string(size));
  }

  std::vector<std::string> events;

 private:
  // The line is stored even when the call was unexpected, so a later comparison of events shows it
  // too, at its place in the order.
  void record(Notification n, std::string line) {
    if (!implements(n)) ADD_FAILURE() << "called without implementing it: " << line;
    events.push_back(std::move(line));
  }
  NotificationSet implemented_;
};

// Adds nothing but a type of its own, to check that the callback accepts a subclass of PackageCopy
// as its context.
class DerivedCopier : public PackageCopy {};

// Lets unique_ptr release an engine state through the engine's own free function; plain delete
// would not match copyfile_state_alloc.
struct StateFree {
  void operator()(platform::copy::copyfile_state* s) const {
    platform::copy::copyfile_state_free(s);
  }
};
using State = std::unique_ptr<platform::copy::copyfile_state, StateFree>;

// Uses EXPECT and not ASSERT because the fatal form returns without a value and can't be used in a
// function that returns one.
State freshState() {
  State state(platform::copy::copyfile_state_alloc());
  EXPECT_NE(state, nullptr);
  return state;
}

// What the copier holds as its last error: a copy that fails without an
// error event hands back the held error, or a new ENOENT one when there is
// none.
ErrorRef heldError(PackageCopy& copier) {
  // Both paths are absent, so the copy fails before any item is reached and changes nothing on
  // disk. A result of ENOENT may mean that nothing was held; tests that look for a captured error
  // therefore use another code, such as EDOM.
  ErrorRef slot;
  copier.copyFromPath(std::nullopt, std::nullopt, slot);
  return slot;
}

// ---------------------------------------------------------------------------
// The status callback, event by event.

enum class Delivery { none, enter, start, finish, progress };

// One event and what must follow from it: `answer` is the callback's return value, `captures` says
// whether errno at that moment becomes the copier's held error, and `delivery` names the
// notification sent if the delegate implements it.
struct CallbackRow {
  const char* name;
  int what;
  int stage;
  int answer;
  bool captures;
  Delivery delivery;
};

// GoogleTest finds this overload by the type of the parameter and prints the row's name in its
// messages; without it a row would appear as raw bytes.
void PrintTo(const CallbackRow& row, std::ostream* os) { *os << row.name; }

using namespace platform::copy;  // the engine's constants

// Errors of a file, a directory, data or an attribute are captured and answered with 2, but an
// error during cleanup is let pass with 0. Data events count as progress at every stage listed
// except the error stage. Recurse errors and unknown kinds are answered with 2 whatever their
// stage, and capture nothing. The names become parts of test names, so they must be unique and
// hold only letters, digits or underscores.
const CallbackRow kCallbackRows[] = {
    {"FileStart", COPYFILE_RECURSE_FILE, COPYFILE_START, 0, false, Delivery::start},
    {"FileFinish", COPYFILE_RECURSE_FILE, COPYFILE_FINISH, 0, false, Delivery::finish},
    {"FileError", COPYFILE_RECURSE_FILE, COPYFILE_ERR, 2, true, Delivery::none},
    {"FileProgress", COPYFILE_RECURSE_FILE, COPYFILE_PROGRESS, 0, false, Delivery::none},
    {"FileStageZero", COPYFILE_RECURSE_FILE, 0, 0, false, Delivery::none},
    {"DirStart", COPYFILE_RECURSE_DIR, COPYFILE_START, 0, false, Delivery::enter},
    {"DirFinish", COPYFILE_RECURSE_DIR, COPYFILE_FINISH, 0, false, Delivery::none},
    {"DirError", COPYFILE_RECURSE_DIR, COPYFILE_ERR, 2, true, Delivery::none},
    {"DirProgress", COPYFILE_RECURSE_DIR, COPYFILE_PROGRESS, 0, false, Delivery::none},
    {"CleanupStart", COPYFILE_RECURSE_DIR_CLEANUP, COPYFILE_START, 0, false, Delivery::none},
    {"CleanupFinish", COPYFILE_RECURSE_DIR_CLEANUP, COPYFILE_FINISH, 0, false, Delivery::none},
    {"CleanupError", COPYFILE_RECURSE_DIR_CLEANUP, COPYFILE_ERR, 0, false, Delivery::none},
    {"CleanupProgress", COPYFILE_RECURSE_DIR_CLEANUP, COPYFILE_PROGRESS, 0, false, Delivery::none},
    {"DataProgress", COPYFILE_COPY_DATA, COPYFILE_PROGRESS, 0, false, Delivery::progress},
    {"DataStart", COPYFILE_COPY_DATA, COPYFILE_START, 0, false, Delivery::progress},
    {"DataFinish", COPYFILE_COPY_DATA, COPYFILE_FINISH, 0, false, Delivery::progress},
    {"DataStageZero", COPYFILE_COPY_DATA, 0, 0, false, Delivery::progress},
    {"DataError", COPYFILE_COPY_DATA, COPYFILE_ERR, 2, true, Delivery::none},
    {"XattrStart", COPYFILE_COPY_XATTR, COPYFILE_START, 0, false, Delivery::none},
    {"XattrFinish", COPYFILE_COPY_XATTR, COPYFILE_FINISH, 0, false, Delivery::none},
    {"XattrProgress", COPYFILE_COPY_XATTR, COPYFILE_PROGRESS, 0, false, Delivery::none},
    {"XattrError", COPYFILE_COPY_XATTR, COPYFILE_ERR, 2, true, Delivery::none},
    {"RecurseErrorStart", COPYFILE_RECURSE_ERROR, COPYFILE_START, 2, false, Delivery::none},
    {"RecurseErrorError", COPYFILE_RECURSE_ERROR, COPYFILE_ERR, 2, false, Delivery::none},
    {"RecurseErrorFinish", COPYFILE_RECURSE_ERROR, COPYFILE_FINISH, 2, false, Delivery::none},
    {"KindSixStart", 6, COPYFILE_START, 2, false, Delivery::none},
    {"KindSixError", 6, COPYFILE_ERR, 2, false, Delivery::none},
    {"KindMinusOneStart", -1, COPYFILE_START, 2, false, Delivery::none},
    {"KindMinusOneError", -1, COPYFILE_ERR, 2, false, Delivery::none},
    {"KindIntMinProgress", INT_MIN, COPYFILE_PROGRESS, 2, false, Delivery::none},
    {"KindIntMaxFinish", INT_MAX, COPYFILE_FINISH, 2, false, Delivery::none},
};

// The contexts each row runs under. Answers must not depend on them.
enum class ContextKind { copier, derivedCopier, notACopier, null };
// An absent set and an empty one are different cases: with the first no delegate is attached, with
// the second one is attached that answers no to every question.
struct ContextCase {
  const char* name;
  ContextKind kind;
  std::optional<NotificationSet> implemented;  // absent: no delegate
};
// A delegate derives from Object as a copier does, so passing one gives a valid pointer to an
// object of the wrong class. The callback must notice that and still give the row's answer,
// without a delivery.
const ContextCase kContexts[] = {
    {"copier, delegate implementing all", ContextKind::copier, kAll},
    {"derived copier, delegate implementing all", ContextKind::derivedCopier, kAll},
    {"copier, delegate implementing none", ContextKind::copier, NotificationSet{}},
    {"copier, delegate implementing only progress", ContextKind::copier,
     NotificationSet{Notification::onProgress}},
    {"copier, delegate implementing all but progress", ContextKind::copier,
     NotificationSet{Notification::didEnterDirectory, Notification::copyDidFinishForFile,
                     Notification::copyWillStartForFile}},
    {"copier, no delegate", ContextKind::copier, std::nullopt},
    {"a delegate as context", ContextKind::notACopier, kAll},
    {"null context", ContextKind::null, std::nullopt},
};

// The default branch also takes Delivery::none, for which the result would mean nothing; the
// caller rules that value out before it asks.
Notification notificationOf(Delivery d) {
  switch (d) {
    case Delivery::enter:
      return Notification::didEnterDirectory;
    case Delivery::start:
      return Notification::copyWillStartForFile;
    case Delivery::finish:
      return Notification::copyDidFinishForFile;
    default:
      return Notification::onProgress;
  }
}

class CallbackTable : public ::testing::TestWithParam<CallbackRow> {};

// Every row runs under every context, with new copiers and a new delegate each time. Sharing a
// copier would let an error captured in one round show up in the next.
TEST_P(CallbackTable, AnswersCapturesAndDeliversByEvent) {
  const CallbackRow& row = GetParam();
  TempDir dir;
  const std::string src = dir / "item";
  testing_support::writeFile(src, "1234567");  // 7 bytes: the size a start event reports
  const std::string dst = dir / "never-touched";

  for (const ContextCase& context : kContexts) {
    SCOPED_TRACE(context.name);
    PackageCopy copier;
    DerivedCopier derived;
    // The delegate is made even when the context attaches none. It then stands by unattached, and
    // its list must stay empty, so one comparison at the end serves all contexts.
    auto delegate = std::make_shared<RecordingDelegate>(context.implemented.value_or(kAll));
    void* ctx = nullptr;
    PackageCopy* target = nullptr;
    switch (context.kind) {
      case ContextKind::copier:
        target = &copier;
        break;
      case ContextKind::derivedCopier:
        target = &derived;
        break;
      case ContextKind::notACopier:
        ctx = static_cast<Object*>(delegate.get());
        break;
      case ContextKind::null:
        break;
    }
    if (target != nullptr) {
      // The pointer passes through Object* before it becomes void*. A void* has to be turned back
      // into the type it was made from, and a base part may lie at another address than the whole
      // object.
      ctx = static_cast<Object*>(target);
      if (context.implemented) target->setDelegate(delegate);
    }

    State state = freshState();
    // Set after all the preparation, since creating files or allocating the state may change
    // errno. EDOM is an unlikely result of file operations, so finding it in the held error shows
    // that it was taken from here.
    errno = EDOM;  // what the engine leaves at an error event
    EXPECT_EQ(package_copy::copyStatusCallback(row.what, row.stage, state.get(), src.c_str(),
                                               dst.c_str(), ctx),
              row.answer);

    std::vector<std::string> expected;
    // A delivery needs a copier as context, an attached delegate, an event that notifies and a
    // delegate that implements the notification. For example, DataProgress delivers "progress 0"
    // under the full set, but nothing under the set that lacks onProgress.
    const bool delivered = target != nullptr && context.implemented &&
                           row.delivery != Delivery::none &&
                           context.implemented->count(notificationOf(row.delivery)) != 0;
    if (delivered) {
      switch (row.delivery) {
        case Delivery::enter:
          expected = {"enter " + src};
          break;
        case Delivery::start:
          expected = {"start " + src + " 7"};
          break;
        case Delivery::finish:
          expected = {"finish " + src};
          break;
        case Delivery::progress:
          expected = {"progress 0"};
          break;  // a fresh state copied nothing
        case Delivery::none:
          break;
      }
    }
    EXPECT_EQ(delegate->events, expected);

    if (target != nullptr) {
      // Asked for only after the events have been compared, because heldError runs another copy on
      // the same copier. If the event captured nothing, that copy yields ENOENT, which can't be
      // mistaken for EDOM.
      ErrorRef held = heldError(*target);
      ASSERT_NE(held, nullptr);
      if (row.captures) {
        EXPECT_EQ(held->code, EDOM);
        EXPECT_EQ(held->description, platform::core::errorText(EDOM));
      } else {
        EXPECT_EQ(held->code, ENOENT) << "captured " << held->description;
      }
    }
  }
  // The callback only reports on the engine's work, so the destination path it was given must not
  // have come into being.
  EXPECT_FALSE(testing_support::shell("test -e '" + dst + "'") == 0);
}

// The row's name replaces the index in the test name, as in
// Events/CallbackTable.AnswersCapturesAndDeliversByEvent/FileStart.
INSTANTIATE_TEST_SUITE_P(Events, CallbackTable, ::testing::ValuesIn(kCallbackRows),
                         [](const auto& row) { return std::string(row.param.name); });

// The announced size comes from following the link, which fails here. That must give size 0 and
// let the copy go on, not raise an error. The absent destination path must do no harm either.
TEST(CopyStatusCallback, StartOfDanglingLinkAnnouncesSizeZero) {
  TempDir dir;
  const std::string link = dir / "dangling";
  ASSERT_EQ(::symlink("missing-target", link.c_str()), 0);
  PackageCopy copier;
  auto delegate = std::make_shared<RecordingDelegate>();
  copier.setDelegate(delegate);
  State state = freshState();
  EXPECT_EQ(package_copy::copyStatusCallback(COPYFILE_RECURSE_FILE, COPYFILE_START, state.get(),
                                             link.c_str(), nullptr, static_cast<Object*>(&copier)),
            COPYFILE_CONTINUE);
  EXPECT_EQ(delegate->events, std::vector<std::string>{"start " + link + " 0"});
}

// A delegate that, asked whether it implements a notification, replaces
// itself with `next`.
class ReplacingDelegate : public RecordingDelegate {
 public:
  ReplacingDelegate(PackageCopy& copier, std::shared_ptr<CopyDelegate> next)
      : copier_(copier), next_(std::move(next)) {}
  // next_ is mutable because the question is a const method. Once setDelegate has put the other
  // delegate in place, the copier no longer owns this object, yet the last line still uses it; it
  // is valid only through the reference the callback holds.
  bool implements(Notification n) const override {
    if (next_) copier_.setDelegate(std::move(next_));
    return RecordingDelegate::implements(n);
  }

 private:
  PackageCopy& copier_;
  mutable std::shared_ptr<CopyDelegate> next_;
};

TEST(CopyStatusCallback, DeliversToTheDelegateReadAfterTheQuestion) {
  TempDir dir;
  PackageCopy copier;
  auto next = std::make_shared<RecordingDelegate>();
  auto first = std::make_shared<ReplacingDelegate>(copier, next);
  std::weak_ptr<ReplacingDelegate> firstWatch = first;
  // Moving the pointer in leaves the test without a reference of its own. The weak pointer watches
  // the object without keeping it alive.
  copier.setDelegate(std::move(first));  // the copier holds the only reference

  State state = freshState();
  // The first delegate drops out of the copier while it answers; the
  // callback's own hold keeps it alive until the question is answered.
  EXPECT_EQ(
      package_copy::copyStatusCallback(COPYFILE_RECURSE_DIR, COPYFILE_START, state.get(),
                                       dir.path().c_str(), nullptr, static_cast<Object*>(&copier)),
      COPYFILE_CONTINUE);
  // Expired means that the callback gave up its own hold by the time it returned. The event below
  // must be found in the second delegate, although it was the first that was asked.
  EXPECT_TRUE(firstWatch.expired());
  EXPECT_EQ(next->events, std::vector<std::string>{"enter " + dir.path()});
}

// ---------------------------------------------------------------------------
// The delegate property.

TEST(PackageCopyDelegate, SetDelegateOwnsTheNewAndReleasesTheOld) {
  PackageCopy copier;
  EXPECT_EQ(copier.delegate(), nullptr);

  auto first = std::make_shared<MyCopyDelegate>();
  std::weak_ptr<MyCopyDelegate> firstWatch = first;
  // Moved in, so that from here on only the copier keeps the object alive and the weak pointer
  // tells whether it really does.
  copier.setDelegate(std::move(first));
  EXPECT_FALSE(firstWatch.expired()) << "the copier owns its delegate";
  EXPECT_EQ(copier.delegate(), firstWatch.lock());

  // A second owner, taken through the getter. While it exists, replacing the delegate can't
  // destroy the first one; once it is reset, nothing in the copier may still hold it.
  std::shared_ptr<CopyDelegate> held = copier.delegate();
  auto second = std::make_shared<RecordingDelegate>();
  std::weak_ptr<RecordingDelegate> secondWatch = second;
  copier.setDelegate(std::move(second));
  EXPECT_EQ(copier.delegate(), secondWatch.lock());
  EXPECT_FALSE(firstWatch.expired()) << "a reader's hold survives the replacement";
  held.reset();
  EXPECT_TRUE(firstWatch.expired()) << "the replaced delegate was released";

  // Null is a valid argument: it detaches the delegate, and the copier must release it at once.
  copier.setDelegate(nullptr);
  EXPECT_EQ(copier.delegate(), nullptr);
  EXPECT_TRUE(secondWatch.expired());
}

// ---------------------------------------------------------------------------
// Copies through the engine.

// A small tree: a file with an extended attribute and a mode of its own, a
// subdirectory, a link to the file and a dangling link.
void makeTree(const std::string& root) {
  // The mode 0640 is given explicitly so that a copy made with ordinary default permissions would
  // be noticed. Both links hold relative text, which must arrive unchanged and so leads to the
  // copy's own "a" and not back to the source.
  testing_support::writeFile(root + "/Contents/a", "1234567", 0640);
  testing_support::setXattr(root + "/Contents/a", "user.test", "value");
  testing_support::writeFile(root + "/Contents/sub/b", "xyz");
  ASSERT_EQ(::symlink("a", (root + "/Contents/link").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (root + "/Contents/dangling").c_str()), 0);
}

// The counterpart of makeTree; the two must be changed together. A failing ASSERT leaves only this
// helper, not the test that called it.
void expectTreeCopied(const std::string& root) {
  EXPECT_EQ(testing_support::readFile(root + "/Contents/a"), "1234567");
  EXPECT_EQ(testing_support::getXattr(root + "/Contents/a", "user.test"), "value");
  struct stat st {};
  ASSERT_EQ(::stat((root + "/Contents/a").c_str(), &st), 0);
  // The mask keeps the permission, set-id and sticky bits and drops the file type, which st_mode
  // also holds.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(testing_support::readFile(root + "/Contents/sub/b"), "xyz");
  // readlink adds no closing NUL. The buffer starts zeroed and one byte is held back from the
  // size, so the text read is terminated for the comparison. The call succeeds only on a link,
  // which also shows that the link was not replaced by a copy of its target.
  char target[64] = {};
  ASSERT_GT(::readlink((root + "/Contents/link").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "a");
  ASSERT_GT(::readlink((root + "/Contents/dangling").c_str(), target, sizeof target - 1), 0);
}

TEST(CopyFromPath, CopiesTreeWithMetadataAndNotifiesFromTheSourceSide) {
  TempDir dir;
  const std::string src = dir / "App.app";
  const std::string dst = dir / "out/App.app";
  makeTree(src);
  testing_support::makeDirs(dir / "out");

  PackageCopy copier;
  auto delegate = std::make_shared<RecordingDelegate>();
  copier.setDelegate(delegate);
  // The slot starts with an error so that the test can tell a copy which clears it from one which
  // merely leaves it alone.
  ErrorRef slot = platform::core::Error::posix(EIO);  // overwritten in every case
  copier.copyFromPath(src, dst, slot);
  // The message after << is evaluated only when the check fails, and the slot is not null then, so
  // the dereference does no harm on success.
  EXPECT_EQ(slot, nullptr) << slot->description;
  expectTreeCopied(dst);

  // Each item's notifications, in order; none names the destination.
  std::map<std::string, std::vector<std::string>> byItem;
  // Progress lines carry no path. They are filed under the item of the last event that named one,
  // which works because an item's progress comes between its start and its finish.
  std::string current;
  for (const std::string& event : delegate->events) {
    EXPECT_EQ(event.find(dst), std::string::npos) << event;
    if (event.rfind("progress ", 0) == 0) {
      byItem[current].push_back(event);
      continue;
    }
    // The first space ends the kind of event, and for a start the last space begins the size.
    // "start /t/a 7" thus gives the path "/t/a" and the kind "start", while "enter /t" needs only
    // the first cut.
    const auto space = event.find(' ');
    std::string path = event.substr(space + 1);
    if (event.rfind("start ", 0) == 0) path = path.substr(0, path.rfind(' '));
    current = path;
    byItem[path].push_back(event.substr(0, space));
  }
  const std::string c = src + "/Contents";
  EXPECT_EQ(byItem[src], std::vector<std::string>{"enter"});
  EXPECT_EQ(byItem[c], std::vector<std::string>{"enter"});
  EXPECT_EQ(byItem[c + "/sub"], std::vector<std::string>{"enter"});
  EXPECT_EQ(byItem[c + "/a"].front(), "start");
  EXPECT_EQ(byItem[c + "/a"].back(), "finish");
  // The entry before "finish" is the last progress report. It must equal the whole size of the
  // file, 7 bytes here and 3 for "b", so the count is a running total that ends complete.
  EXPECT_EQ(byItem[c + "/a"].rbegin()[1], "progress 7");
  EXPECT_EQ(byItem[c + "/sub/b"].rbegin()[1], "progress 3");
  // The seven items are the bundle, Contents, sub, the files a and b, and the two links. An eighth
  // key would mean that an event named something outside the source tree.
  EXPECT_EQ(byItem.size(), 7u);
  // Sizes come from stat of the source item, a link followed.
  const auto& events = delegate->events;
  auto has = [&](const std::string& e) {
    return std::find(events.begin(), events.end(), e) != events.end();
  };
  EXPECT_TRUE(has("start " + c + "/a 7"));
  EXPECT_TRUE(has("start " + c + "/sub/b 3"));
  // The size of the link's target "a" is 7; the link's own text is one byte long. The dangling
  // link has no target to measure and is announced with 0.
  EXPECT_TRUE(has("start " + c + "/link 7"));
  EXPECT_TRUE(has("start " + c + "/dangling 0"));
  EXPECT_TRUE(has("finish " + c + "/dangling"));
}

TEST(CopyFromPath, SameOutcomeWithoutListeningDelegate) {
  // Both variants must give the same tree and an empty slot: whether a delegate listens must not
  // change what is copied.
  for (int variant = 0; variant < 2; ++variant) {
    SCOPED_TRACE(variant == 0 ? "MyCopyDelegate" : "no delegate");
    TempDir dir;
    makeTree(dir / "App.app");
    PackageCopy copier;
    if (variant == 0) copier.setDelegate(std::make_shared<MyCopyDelegate>());
    ErrorRef slot;
    copier.copyFromPath(dir / "App.app", dir / "Copy.app", slot);
    EXPECT_EQ(slot, nullptr);
    expectTreeCopied(dir / "Copy.app");
  }
}

TEST(CopyFromPath, FailureWithoutErrorEventCapturesErrnoAfterTheCopy) {
  TempDir dir;
  // Two ways to fail before any item is reached: no source path at all, and a path at which
  // nothing exists.
  for (const auto& from :
       {std::optional<std::string>(), std::optional<std::string>(dir / "none")}) {
    SCOPED_TRACE(from.value_or("(absent)"));
    PackageCopy copier;
    ErrorRef slot;
    copier.copyFromPath(from, dir / "out", slot);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->domain, platform::core::NSPOSIXErrorDomain);
    EXPECT_EQ(slot->code, ENOENT);
    EXPECT_EQ(slot->description, platform::core::errorText(ENOENT));
    EXPECT_EQ(slot->path, "") << "no event named an item";
    EXPECT_EQ(slot->sourcePath, "");
  }
  // The / operator binds tighter than +, so the path is joined first and then put between the
  // quotes. A status other than 0 means that the failed copy left nothing at the destination.
  EXPECT_NE(testing_support::shell("test -e '" + dir / "out" + "'"), 0);
}

TEST(CopyFromPath, TheErrorOfAnEventNamesItsItemOnBothSides) {
  TempDir dir;
  makeTree(dir / "App.app");
  // A directory where the bundle has a file: the error event of that item.
  testing_support::makeDirs(dir / "Copy.app/Contents/sub/b/kept");

  PackageCopy copier;
  ErrorRef slot;
  copier.copyFromPath(dir / "App.app", dir / "Copy.app", slot);

  // The destination already has a directory at sub/b, where the source has a file, hence EISDIR.
  // `path` must name the item on the destination side and `sourcePath` the same item in the
  // source.
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->code, EISDIR);
  EXPECT_EQ(slot->path, dir / "Copy.app/Contents/sub/b");
  EXPECT_EQ(slot->sourcePath, dir / "App.app/Contents/sub/b");
}

TEST(CopyFromPath, KeepsTheCapturedErrorUntilAnErrorEventReplacesIt) {
  TempDir dir;
  testing_support::writeFile(dir / "file", "data");
  testing_support::makeDirs(dir / "blocked");  // a directory where a file would go
  testing_support::makeDirs(dir / "blocked2");
  makeTree(dir / "App.app");

  // A single copier runs all five copies below, in an order that matters: first a success with
  // nothing held, then an error event, then two copies that must not disturb the error, and last a
  // second error event.
  PackageCopy copier;
  ErrorRef slot;
  copier.copyFromPath(dir / "App.app", dir / "one.app", slot);
  EXPECT_EQ(slot, nullptr) << "a fresh copier hands back no error";

  copier.copyFromPath(dir / "file", dir / "blocked", slot);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->code, EISDIR) << "the error of the event, not the engine's ECANCELED";
  // Keeps a reference to the error object itself, so that the checks below ask for the same object
  // and not just for an equal code.
  const ErrorRef first = slot;

  // Emptied before each copy, so that an error found afterwards was put there by that copy and is
  // not left over from the one before.
  slot.reset();
  copier.copyFromPath(dir / "App.app", dir / "two.app", slot);
  EXPECT_EQ(slot, first) << "a later successful copy hands back the same error";
  expectTreeCopied(dir / "two.app");

  slot.reset();
  copier.copyFromPath(dir / "none", dir / "three", slot);
  EXPECT_EQ(slot, first) << "a failure without an error event keeps it";

  slot.reset();
  copier.copyFromPath(dir / "file", dir / "blocked2", slot);
  ASSERT_NE(slot, nullptr);
  // Both errors have the code EISDIR, so comparing the objects is what shows that the held one was
  // replaced.
  EXPECT_NE(slot, first) << "a later error event replaces it";
  EXPECT_EQ(slot->code, EISDIR);
}

// A delegate that throws from one notification, once it has been called
// `after` times before.
class ThrowingDelegate : public CopyDelegate {
 public:
  ThrowingDelegate(Notification throwing, int after) : throwing_(throwing), after_(after) {}

  // Answers yes to everything, so no notification is held back and the one that throws is certain
  // to be reached.
  bool implements(Notification) const override { return true; }
  void didEnterDirectory(const std::string&) override { call(Notification::didEnterDirectory); }
  void copyDidFinishForFile(const std::string&) override {
    call(Notification::copyDidFinishForFile);
  }
  void onProgress(std::uint64_t) override { call(Notification::onProgress); }
  void copyWillStartForFile(const std::string&, std::uint64_t) override {
    call(Notification::copyWillStartForFile);
  }

  int calls = 0;  // of the throwing notification, the one that threw included

 private:
  // Only the chosen notification is counted, and the count goes up before the throw. With after_ =
  // 2 the first two calls pass and the third throws, leaving `calls` at 3. A further call would
  // not throw again but would raise the count, which lets a test notice it.
  void call(Notification n) {
    if (n != throwing_) return;
    if (calls++ == after_) throw std::runtime_error("the delegate gives up");
  }
  Notification throwing_;
  int after_;
};

// A delegate that throws stops the copy as a QUIT answer does: the copier
// captures ECANCELED, no exception leaves it, the item being copied is not
// left half made at its final name (a large file, thrown at in the middle
// of its data), and what was copied before stays, every directory of it
// with its source's mode, owner and times (none left at the 0700 the copy
// fills a directory at).
TEST(CopyFromPath, ADelegateThatThrowsStopsTheCopyLikeQuit) {
  constexpr std::size_t kLarge = (std::size_t{16} << 20) + 1;  // more than one data chunk
  struct Row {
    const char* name;
    Notification throwing;
    int after;           // calls of it that pass before the one that throws
    bool largeStays;     // the large file is complete at its final name
    const char* before;  // the deepest directory copied before it threw
  };
  // With `after` = 1 the first progress report passes and the second throws, while data is still
  // to come. For directories `after` = 2 lets the bundle and Contents pass and throws on entering
  // inner, so only Contents is certain to exist and `before` is empty.
  const Row rows[] = {
      {"progress in the middle of the data", Notification::onProgress, 1, false, "inner"},
      {"start of the file", Notification::copyWillStartForFile, 0, false, "inner"},
      {"finish of the file, which is complete", Notification::copyDidFinishForFile, 0, true,
       "inner"},
      {"entering its directory", Notification::didEnterDirectory, 2, false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string src = dir / "App.app";
    // One entry per directory, so the walk order is fixed.
    testing_support::writeFile(src + "/Contents/inner/large", std::string(kLarge, 'x'));
    const char* const directories[] = {"", "/Contents", "/Contents/inner"};
    // Three modes that differ from each other and from 0700, so a directory left at its working
    // mode stands out. The last has no write permission, which works only if the copy applies it
    // after filling the directory.
    const mode_t modes[] = {0755, 0751, 0555};
    // Runs after the large file has been written, because adding an entry changes the modification
    // time of its directory. The index is added to the seconds so that each directory has times of
    // its own.
    for (int i = 0; i < 3; ++i) {
      const std::string path = src + directories[i];
      // Access times in the future, which reading the source leaves alone.
      const struct timespec times[2] = {{::time(nullptr) + 86400 + i, 123456789},
                                        {1000000000 + i, 987654321}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
      ASSERT_EQ(::chmod(path.c_str(), modes[i]), 0) << path;
    }
    testing_support::DescribeOptions fields;
    fields.fields = testing_support::Field::mode | testing_support::Field::owner |
                    testing_support::Field::accessTime | testing_support::Field::modifyTime;
    const std::string dst = dir / "Copy.app";

    PackageCopy copier;
    const auto delegate = std::make_shared<ThrowingDelegate>(row.throwing, row.after);
    copier.setDelegate(delegate);
    ErrorRef slot;
    EXPECT_NO_THROW(copier.copyFromPath(src, dst, slot));
    // Exactly one more than the calls that pass: fewer would mean that the throw was never
    // reached, more that the copier went on notifying after it.
    EXPECT_EQ(delegate->calls, row.after + 1) << "notified after it threw";
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->code, ECANCELED) << slot->description;
    const std::string before = dst + "/Contents/" + row.before;
    EXPECT_EQ(testing_support::shell("test -d '" + before + "'"), 0) << "gone: " << before;
    struct stat st {};
    if (row.largeStays) {
      ASSERT_EQ(::stat((dst + "/Contents/inner/large").c_str(), &st), 0);
      EXPECT_EQ(static_cast<std::size_t>(st.st_size), kLarge);
    } else {
      // lstat is used so that anything at all under the final name counts, a link included.
      EXPECT_NE(::lstat((dst + "/Contents/inner/large").c_str(), &st), 0)
          << "half made, " << st.st_size << " bytes";
    }
    // The status is that of grep, the last command of the pipeline: 1 means that find printed
    // nothing, so no temporary entry is left in the tree.
    EXPECT_EQ(testing_support::shell("find '" + dst + "' -name '.copyfile.*' | grep -q ."), 1)
        << "a temporary name stays";
    for (const char* directory : directories) {
      const std::string copied = dst + directory;
      // How far the copy got depends on the row, so a directory it never made is passed over. The
      // check of `before` above sets the least that must exist.
      if (!testing_support::exists(copied)) continue;
      EXPECT_EQ(testing_support::describeEntry(copied, fields),
                testing_support::describeEntry(src + directory, fields))
          << copied;
    }
  }
}

// A disk that fills up under the file system: an ext4 image on a tmpfs
// smaller than the bundle, so ext4 takes the data into its cache without
// complaint and its write-back fails. A caller of the library learns that
// the copy did not reach the disk: the slot holds the write-back's error,
// whichever of the two copies it called.
TEST(CopyFromPath, AWriteBackThatFailsReachesTheCaller) {
  if (auto why = testing_support::privateMountsUnavailable()) GTEST_SKIP() << *why;
  struct Row {
    const char* name;
    bool fromEntry;  // copyFromEntry, else copyFromPath
  };
  const Row rows[] = {{"copyFromPath", false}, {"copyFromEntry", true}};
  TempDir dir;
  const std::string src = dir / "dl/Big.app";
  testing_support::makeBundle(src, "com.example.big");
  // The fixed seed gives the same contents on every run.
  std::mt19937 random(7);
  // Three files of 6 MiB make 18 MiB, more than the 12 MiB tmpfs under the image can ever hold.
  for (int i = 0; i < 3; ++i) {
    std::string contents(6u << 20, '\0');
    for (auto& byte : contents) byte = static_cast<char>(random());
    testing_support::writeFile(src + "/Contents/Resources/blob" + std::to_string(i), contents);
  }
  int round = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string base = dir / ("disk" + std::to_string(round++));
    // Declared before the ext4 mount, whose image lies on it. Objects are destroyed in reverse
    // order, so the file system that uses the tmpfs goes first at the end of the round.
    auto small = testing_support::ScratchMount::tmpfs(base + "/small", "size=12m");
    if (!small) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    std::string why;
    auto ext4 = testing_support::LoopImage::make(testing_support::FileSystemKind::ext4,
                                                 base + "/small/ext4.img", base + "/ext4", why);
    if (!ext4) GTEST_SKIP() << "no ext4 image: " << why;

    const std::string dst = *ext4 / "Big.app";
    PackageCopy copier;
    ErrorRef error;
    if (row.fromEntry) {
      platform::fs::OpenedEntry entry;
      ASSERT_EQ(platform::fs::OpenedEntry::open(src, entry), 0);
      copier.copyFromEntry(entry, src, dst, error);
    } else {
      copier.copyFromPath(src, dst, error);
    }
    // Recorded without leaving the test, so that the other row still runs. The `continue` is
    // needed because the check below reads through the error.
    if (error == nullptr) {
      ADD_FAILURE() << "the copy reported success";
      continue;
    }
    // EROFS: the early write-back failed while the copy still ran, and
    // ext4 gave up its journal.
    EXPECT_TRUE(error->code == ENOSPC || error->code == EIO || error->code == EROFS)
        << "errno " << error->code << ": " << error->description;
  }
}

TEST(OnError, CodeFromTheArgumentTextFromErrno) {
  PackageCopy copier;
  // errno and the argument differ on purpose, so that the code and the description of the error
  // can each be traced to its source.
  errno = EDOM;
  copier.onError(EACCES);
  ErrorRef held = heldError(copier);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->domain, platform::core::NSPOSIXErrorDomain);
  EXPECT_EQ(held->code, EACCES);
  EXPECT_EQ(held->description, platform::core::errorText(EDOM));
}

// ---------------------------------------------------------------------------
// The same-application test.

enum class Plist { xml, binary };
// The defaults let a row name only what matters: {Bundle, id} is an XML bundle with that
// identifier, and {Nothing} leaves the path absent.
struct BundleSetup {
  enum Kind { Bundle, Nothing, PlainFile } kind = Bundle;
  std::optional<std::string> identifier = std::nullopt;
  Plist format = Plist::xml;
};

std::string binaryInfoPlist(const std::optional<std::string>& identifier) {
  // The version entry is there in either case, so a plist without an identifier is still a
  // dictionary with something in it and tests a missing key, not an empty file.
  std::vector<std::pair<std::string, std::string>> entries = {{"CFBundleVersion", "1"}};
  if (identifier) entries.emplace_back("CFBundleIdentifier", *identifier);
  return testing_support::binaryStringDictionary(entries);
}

void setUp(const std::string& path, const BundleSetup& setup) {
  switch (setup.kind) {
    case BundleSetup::Nothing:
      return;
    case BundleSetup::PlainFile:
      testing_support::writeFile(path, "not a bundle");
      return;
    case BundleSetup::Bundle:
      // The XML form comes from the shared bundle helper. For the binary form only Info.plist is
      // written, at its usual place under Contents.
      if (setup.format == Plist::xml) {
        testing_support::makeBundle(path, setup.identifier);
      } else {
        testing_support::writeFile(path + "/Contents/Info.plist",
                                   binaryInfoPlist(setup.identifier));
      }
      return;
  }
}

TEST(CanOverwrite, AnswersYesOnlyForEqualIdentifiers) {
  const std::string id = "com.example.App";
  struct Row {
    const char* name;
    BundleSetup installed;
    BundleSetup incoming;
    bool answer;
  };
  // Equality is exact, so a difference in case alone gives false. Two missing identifiers don't
  // count as equal: without one on both sides the answer stays false, as it does when a side is
  // absent or is a plain file. The format of the plist must make no difference.
  const Row rows[] = {
      {"equal, XML", {BundleSetup::Bundle, id}, {BundleSetup::Bundle, id}, true},
      {"equal, binary installed",
       {BundleSetup::Bundle, id, Plist::binary},
       {BundleSetup::Bundle, id},
       true},
      {"equal, both binary",
       {BundleSetup::Bundle, id, Plist::binary},
       {BundleSetup::Bundle, id, Plist::binary},
       true},
      {"differ in case",
       {BundleSetup::Bundle, id},
       {BundleSetup::Bundle, "com.example.app"},
       false},
      {"differ in case, binary",
       {BundleSetup::Bundle, "COM.example.App", Plist::binary},
       {BundleSetup::Bundle, id},
       false},
      {"different", {BundleSetup::Bundle, id}, {BundleSetup::Bundle, "com.other.App"}, false},
      {"no identifier either side",
       {BundleSetup::Bundle, std::nullopt},
       {BundleSetup::Bundle, std::nullopt},
       false},
      {"no identifier either side, binary",
       {BundleSetup::Bundle, std::nullopt, Plist::binary},
       {BundleSetup::Bundle, std::nullopt, Plist::binary},
       false},
      {"no identifier installed",
       {BundleSetup::Bundle, std::nullopt},
       {BundleSetup::Bundle, id},
       false},
      {"no identifier new", {BundleSetup::Bundle, id}, {BundleSetup::Bundle, std::nullopt}, false},
      {"nothing installed", {BundleSetup::Nothing}, {BundleSetup::Bundle, id}, false},
      {"nothing new", {BundleSetup::Bundle, id}, {BundleSetup::Nothing}, false},
      {"file installed", {BundleSetup::PlainFile}, {BundleSetup::Bundle, id}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    setUp(dir / "Installed.app", row.installed);
    setUp(dir / "New.app", row.incoming);
    PackageCopy copier;
    // The installed bundle is the first argument and the incoming one the second.
    EXPECT_EQ(copier.canOverwrite(dir / "Installed.app", dir / "New.app"), row.answer);
  }
}

TEST(CanOverwrite, AbsentPathIsNoBundle) {
  TempDir dir;
  testing_support::makeBundle(dir / "A.app", "com.example.App");
  PackageCopy copier;
  EXPECT_FALSE(copier.canOverwrite(std::nullopt, dir / "A.app"));
  EXPECT_FALSE(copier.canOverwrite(dir / "A.app", std::nullopt));
  // Comparing the bundle with itself shows that it is readable and has an identifier, so the two
  // refusals above come from the absent path alone.
  EXPECT_TRUE(copier.canOverwrite(dir / "A.app", dir / "A.app"));
}

// ---------------------------------------------------------------------------
// The class operations.

TEST(CreateDirectoriesFor, CreatesIntermediatesAndLeavesTheSlotOnSuccess) {
  TempDir dir;
  const ErrorRef sentinel = platform::core::Error::posix(EIO);
  // The first path is listed twice so that it is met once missing and once complete; the last is
  // the temporary directory itself. A directory that already exists counts as success.
  for (const std::string& path : {dir / "a/b/c", dir / "a/b/c", dir.path()}) {
    SCOPED_TRACE(path);
    // Success must not touch the slot, whether it held an error or was empty. copyFromPath differs
    // here: it overwrites the slot on every call.
    ErrorRef slot = sentinel;
    PackageCopy::createDirectoriesFor(path, slot);
    EXPECT_EQ(slot, sentinel);
    ErrorRef empty;
    PackageCopy::createDirectoriesFor(path, empty);
    EXPECT_EQ(empty, nullptr);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
}

TEST(CreateDirectoriesFor, FileInTheWayOrAbsentPathIsAnError) {
  TempDir dir;
  testing_support::writeFile(dir / "file", "x");
  for (const std::string& path : {dir / "file", dir / "file/sub"}) {
    SCOPED_TRACE(path);
    ErrorRef slot;
    PackageCopy::createDirectoriesFor(path, slot);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->domain, platform::core::NSPOSIXErrorDomain);
    // Either code is accepted, since a file at the path itself and a file in the middle of the
    // path may be reported differently.
    EXPECT_TRUE(slot->code == ENOTDIR || slot->code == EEXIST) << slot->code;
  }
  ErrorRef slot;
  PackageCopy::createDirectoriesFor(std::nullopt, slot);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->code, ENOENT);
}

TEST(CopyIfExistsFrom, CopiesOnlyAPlainFileOntoNothing) {
  const ErrorRef sentinel = platform::core::Error::posix(EIO);
  // `prepare` is a plain function pointer, so its lambdas can't capture anything and get the
  // directory as an argument.
  struct Row {
    const char* name;
    void (*prepare)(const TempDir&);
    const char* from;                     // relative; null: absent
    std::optional<std::string> expected;  // the destination's contents afterwards
  };
  // Apart from the first, every row is a case where nothing is to be done, and that is not an
  // error: the slot keeps its value and the destination stays as it was. A link is judged by what
  // it leads to, so one to a directory is passed over like the directory itself.
  const Row rows[] = {
      {"plain file onto nothing",
       [](const TempDir& d) { testing_support::writeFile(d / "src", "new"); }, "src", "new"},
      {"missing source", [](const TempDir&) {}, "src", std::nullopt},
      {"absent source", [](const TempDir&) {}, nullptr, std::nullopt},
      {"directory source", [](const TempDir& d) { testing_support::makeDirs(d / "src"); }, "src",
       std::nullopt},
      {"link to a directory",
       [](const TempDir& d) {
         testing_support::makeDirs(d / "dir");
         ASSERT_EQ(::symlink("dir", (d / "src").c_str()), 0);
       },
       "src", std::nullopt},
      {"existing destination",
       [](const TempDir& d) {
         testing_support::writeFile(d / "src", "new");
         testing_support::writeFile(d / "dst", "old");
       },
       "src", "old"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    row.prepare(dir);
    ErrorRef slot = sentinel;
    // A null `from` becomes an absent path. It has to be tested first, because joining a null
    // pointer to the directory would be undefined.
    PackageCopy::copyIfExistsFrom(row.from ? std::optional(dir / row.from) : std::nullopt,
                                  dir / "dst", slot);
    EXPECT_EQ(slot, sentinel) << "the slot is left as it was";
    if (row.expected) {
      EXPECT_EQ(testing_support::readFile(dir / "dst"), *row.expected);
    } else {
      EXPECT_NE(testing_support::shell("test -e '" + dir / "dst" + "'"), 0);
    }
  }
}

TEST(CopyIfExistsFrom, FailureOfTheCopyLandsInTheSlot) {
  TempDir dir;
  testing_support::writeFile(dir / "src", "x");
  ErrorRef slot;
  // The source is a plain file and nothing is at the destination, so the copy is really tried. It
  // fails because the parent directory is missing, and this helper doesn't create it.
  PackageCopy::copyIfExistsFrom(dir / "src", dir / "missing/dst", slot);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->code, ENOENT);
  slot.reset();
  PackageCopy::copyIfExistsFrom(dir / "src", std::nullopt, slot);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->code, ENOENT);
}

}  // namespace

namespace {

using testing_support::inChild;
using testing_support::makeBundle;
using testing_support::Scarce;

// isSameApplication's answer in a child without a free descriptor: 0 when
// it is no answer, with EMFILE and one bundle's path in the slot, and what
// needs no read (nothing installed) is answered as ever.
int sameApplicationWithoutDescriptors(const std::string& installed, const std::string& fresh,
                                      const std::string& nothing) {
  // Each check returns a number of its own, so the one value handed back to the parent tells which
  // of them failed.
  const PackageCopy copier;
  ErrorRef error;
  if (copier.isSameApplication(installed, fresh, error)) return 1;
  if (error == nullptr || error->code != EMFILE) return 2;
  // Which of the two bundles is read first is left open; the path in the error need only be one of
  // them.
  if (error->path != installed && error->path != fresh) return 3;
  ErrorRef untouched;
  if (copier.isSameApplication(nothing, fresh, untouched)) return 4;
  return untouched == nullptr ? 0 : 5;
}

// An identifier that can't be read for want of a resource is no answer:
// false, with the errno and the bundle's path in the slot, so that the
// caller never takes it for "another application". What is settled
// without reading (nothing installed) is answered as ever.
TEST(IsSameApplication, AnIdentifierThatCantBeReadIsNoAnswer) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' check of an object's type needs descriptors of its own";
#endif
  TempDir dir;
  makeBundle(dir / "new/App.app", "com.example.app");
  makeBundle(dir / "installed/App.app", "com.example.app");
  const int result = inChild(Scarce::descriptors, 0, [&] {
    return sameApplicationWithoutDescriptors(dir / "installed/App.app", dir / "new/App.app",
                                             dir / "nothing/App.app");
  });
  EXPECT_EQ(result, 0);
  // The same two bundles compared again in the parent, which has descriptors to spare. The answer
  // is now yes, so the child's refusal came from the shortage and not from the bundles.
  const PackageCopy copier;
  ErrorRef error;
  EXPECT_TRUE(copier.isSameApplication(dir / "installed/App.app", dir / "new/App.app", error));
  EXPECT_EQ(error, nullptr);
}

// The object an opened entry holds is copied, not the link it was opened
// by, and the delegate and a captured error name its items under the
// caller's path, never under the descriptor's.
TEST(CopyFromEntry, CopiesTheObjectAndNamesItUnderTheCallersPath) {
  TempDir dir;
  makeBundle(dir / "dl/App.app", "com.example.app");
  testing_support::writeFile(dir / "dl/App.app/Contents/MacOS/App", "app", 0755);
  ASSERT_EQ(::symlink("MacOS/App", (dir / "dl/App.app/Contents/current").c_str()), 0);
  ASSERT_EQ(::symlink("App.app", (dir / "dl/Link.app").c_str()), 0);
  platform::fs::OpenedEntry entry;
  // Opened through the link, so the entry stands for the App.app directory behind it, while the
  // caller goes on using the link's path as its name.
  ASSERT_EQ(platform::fs::OpenedEntry::open(dir / "dl/Link.app", entry), 0);
  testing_support::makeDirs(dir / "out");

  PackageCopy copier;
  auto delegate = std::make_shared<RecordingDelegate>();
  copier.setDelegate(delegate);
  ErrorRef error;
  copier.copyFromEntry(entry, dir / "dl/Link.app", dir / "out/App.app", error);
  ASSERT_EQ(error, nullptr) << error->description;
  struct stat st {};
  // lstat does not follow links: the destination itself has to be a directory, not a copied link.
  // A link inside the bundle, checked next, is part of the contents and stays a link.
  ASSERT_EQ(::lstat((dir / "out/App.app").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(::lstat((dir / "out/App.app/Contents/current").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_FALSE(delegate->events.empty());
  // The first notification is for the bundle itself and must carry the path exactly as the caller
  // gave it, link name included.
  EXPECT_EQ(delegate->events.front(), "enter " + dir / "dl/Link.app");
  for (const std::string& event : delegate->events) {
    EXPECT_EQ(event.find("/proc/self/fd"), std::string::npos) << event;
  }

  // A directory in the way of a file: the error names the file on both
  // sides, the source side under the caller's path.
  testing_support::makeDirs(dir / "blocked/App.app/Contents/MacOS/App/inside");
  PackageCopy second;
  // The caller's path ends in a slash this time, yet the source path in the error must be joined
  // with a single one.
  second.copyFromEntry(entry, dir / "dl/Link.app/", dir / "blocked/App.app", error);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->sourcePath, dir / "dl/Link.app/Contents/MacOS/App");
  EXPECT_EQ(error->path, dir / "blocked/App.app/Contents/MacOS/App");
}

// DESTINATION as an entry of a directory the caller holds: the test and
// the copy work in that very directory whatever its path names by then
// (a link at the name followed by the test, replaced by the copy), and the
// delegate and an error name the destination as the caller shows it.
TEST(CopyFromEntry, IntoAnOpenPlaceWhateverItsPathNamesNow) {
  TempDir dir;
  makeBundle(dir / "dl/App.app", "com.example.app");
  testing_support::writeFile(dir / "dl/App.app/Contents/MacOS/App", "app", 0755);
  makeBundle(dir / "Apps/App.app", "com.example.app");
  makeBundle(dir / "Apps/Other.app", "com.example.other");
  ASSERT_EQ(::symlink("App.app", (dir / "Apps/Link.app").c_str()), 0);
  platform::fs::OpenedEntry entry;
  ASSERT_EQ(platform::fs::OpenedEntry::open(dir / "dl/App.app", entry), 0);
  // O_PATH gives a descriptor that stands for the directory without opening it for reading, which
  // is enough to look up names relative to it.
  const platform::core::Fd place(::open((dir / "Apps").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(place);
  // The descriptor still refers to the directory, now called Moved. A new Apps is then made whose
  // Other.app has the matching identifier, so a lookup by path would answer yes for Other.app
  // where the held directory must give no.
  ASSERT_EQ(std::rename((dir / "Apps").c_str(), (dir / "Moved").c_str()), 0);
  makeBundle(dir / "Apps/Other.app", "com.example.app");

  PackageCopy copier;
  ErrorRef error;
  EXPECT_TRUE(copier.isSameApplication(place.get(), "App.app", "/shown/App.app", entry,
                                       dir / "dl/App.app", error));
  // The test follows the link to App.app, whose identifier matches. The paths under /shown are for
  // display only and need not exist.
  EXPECT_TRUE(copier.isSameApplication(place.get(), "Link.app", "/shown/Link.app", entry,
                                       dir / "dl/App.app", error));
  EXPECT_FALSE(copier.isSameApplication(place.get(), "Other.app", "/shown/Other.app", entry,
                                        dir / "dl/App.app", error));
  // Nothing at that name is a plain no and leaves the error empty, as the check below confirms for
  // all four questions.
  EXPECT_FALSE(copier.isSameApplication(place.get(), "Missing.app", "/shown/Missing.app", entry,
                                        dir / "dl/App.app", error));
  EXPECT_EQ(error, nullptr);

  auto delegate = std::make_shared<RecordingDelegate>();
  copier.setDelegate(delegate);
  copier.copyFromEntry(entry, dir / "dl/App.app", place.get(), "Link.app", "/shown/Link.app",
                       error);
  ASSERT_EQ(error, nullptr) << error->description;
  // The bundle now stands at the link's own name in the held directory. App.app, to which the link
  // led, must not have received the new file, and nothing may appear under the new Apps.
  EXPECT_EQ(testing_support::readFile(dir / "Moved/Link.app/Contents/MacOS/App"), "app");
  EXPECT_FALSE(testing_support::exists(dir / "Moved/App.app/Contents/MacOS/App"));
  EXPECT_FALSE(testing_support::exists(dir / "Apps/Link.app"));

  // A directory in the way of a file: the error names it under the path
  // shown.
  testing_support::makeDirs(dir / "Moved/Other.app/Contents/MacOS/App/inside");
  PackageCopy second;
  second.copyFromEntry(entry, dir / "dl/App.app", place.get(), "Other.app", "/shown/Other.app",
                       error);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->path, "/shown/Other.app/Contents/MacOS/App");
  EXPECT_EQ(error->sourcePath, dir / "dl/App.app/Contents/MacOS/App");
}

// Without /proc an opened bundle is still copied exactly and still told
// apart, both through its descriptor; an opened file is copied from the
// entry it stands at now, while that is still it (ESTALE once another
// file stands there).
TEST(CopyFromEntry, ABundleNeedsNoProc) {
  TempDir dir;
  makeBundle(dir / "dl/App.app", "com.example.app");
  testing_support::writeFile(dir / "dl/App.app/Contents/MacOS/App", "app", 0755);
  ASSERT_EQ(::symlink("MacOS/App", (dir / "dl/App.app/Contents/current").c_str()), 0);
  makeBundle(dir / "installed/App.app", "com.example.app");
  makeBundle(dir / "other/App.app", "com.example.other");
  testing_support::writeFile(dir / "dl/file", "a file");
  platform::fs::OpenedEntry entry;
  platform::fs::OpenedEntry file;
  ASSERT_EQ(platform::fs::OpenedEntry::open(dir / "dl/App.app", entry), 0);
  ASSERT_EQ(platform::fs::OpenedEntry::open(dir / "dl/file", file), 0);
  testing_support::makeDirs(dir / "out");
  // A named object, so that it lasts to the end of the test. Both entries were opened before it,
  // and everything that follows runs with the proc root pointing at a directory that doesn't
  // exist.
  const platform::core::ProcRootForTesting noProc(dir / "no-proc");

  PackageCopy copier;
  ErrorRef error;
  EXPECT_TRUE(
      copier.isSameApplication(dir / "installed/App.app", entry, dir / "dl/App.app", error));
  EXPECT_FALSE(copier.isSameApplication(dir / "other/App.app", entry, dir / "dl/App.app", error));
  EXPECT_EQ(error, nullptr);
  copier.copyFromEntry(entry, dir / "dl/App.app", dir / "out/App.app", error);
  ASSERT_EQ(error, nullptr) << error->description;
  // The same set of fields describes source and copy, so the trees are compared on equal terms.
  const auto fields = testing_support::installedCopyFields();
  testing_support::expectSameTree(testing_support::describeTree(dir / "dl/App.app", fields),
                                  testing_support::describeTree(dir / "out/App.app", fields));

  PackageCopy second;
  second.copyFromEntry(file, dir / "dl/file", dir / "out/file", error);
  ASSERT_EQ(error, nullptr) << error->description;
  EXPECT_EQ(testing_support::describeEntry(dir / "out/file", fields),
            testing_support::describeEntry(dir / "dl/file", fields));

  // The opened entry still refers to the file now called "moved", while its old path leads to a
  // different one. Copying by path would pick up "another file", so the copier must refuse and
  // write nothing.
  ASSERT_EQ(::rename((dir / "dl/file").c_str(), (dir / "dl/moved").c_str()), 0);
  testing_support::writeFile(dir / "dl/file", "another file");
  PackageCopy third;
  third.copyFromEntry(file, dir / "dl/file", dir / "out/stale", error);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, ESTALE);
  EXPECT_FALSE(testing_support::exists(dir / "out/stale"));
}

}  // namespace
