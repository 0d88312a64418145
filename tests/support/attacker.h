// A local attacker for race tests: a second process with an ordinary
// user's ids that works on its own files while the code under test runs,
// and the raw POSIX ACL values it plants.
#ifndef PACKAGE_COPY_TESTS_SUPPORT_ATTACKER_H_
#define PACKAGE_COPY_TESTS_SUPPORT_ATTACKER_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

// The ids an attacker runs with: no supplementary groups.
struct UserIds {
  uid_t uid;
  gid_t gid;
};

// nobody:nogroup on Debian; its group is not root's, so a group a new
// entry inherits from a setgid directory of it shows.
inline constexpr UserIds kNobodyIds{65534, 65534};

// How long an attack may go on.
struct AttackLimits {
  long rounds = 10'000'000;
  int seconds = 10;
};

// What an attacker does, in its own process and with its own ids.
struct Attack {
  // Once, before the attacker reports that it is ready (watches to set,
  // descriptors to open); false: the attack does not start.
  std::function<bool()> prepare;
  // One round (numbered from 0); false ends the attack early.
  std::function<bool(long round)> step;
  // Once after the last round, to leave the attacker's files in a state
  // the test can judge; its result is the attack's outcome.
  std::function<int()> finish;
};

// How an attack ended.
struct AttackReport {
  bool clean = false;  // it ended by itself or when asked (else: killed, or never started)
  long rounds = 0;     // the rounds it ran
  int outcome = 0;     // what finish returned (0 without one)
};

// A child process that takes `ids` and repeats a step until it is
// stopped, its rounds are used up or its time is: it never outlives the
// test process, and it is killed when it does not end in time. It holds
// no descriptor of the test process but the standard ones.
class Attacker {
 public:
  // Forks; returns once the child has taken the ids and prepared, about
  // to begin its first round, or has failed to (started() false).
  Attacker(UserIds ids, Attack attack, AttackLimits limits = {});
  ~Attacker();
  Attacker(const Attacker&) = delete;
  Attacker& operator=(const Attacker&) = delete;

  bool started() const { return started_; }

  // Ends the attack: the child ends the round it is in, runs its finish
  // and exits. Only the first call waits; later ones repeat its report.
  AttackReport stop();

 private:
  pid_t pid_ = -1;
  int stopWrite_ = -1;   // written and closed to tell the child to stop
  int reportRead_ = -1;  // the child's readiness byte, then its report
  bool started_ = false;
  bool stopped_ = false;
  AttackReport report_;
};

// A POSIX ACL entry as the kernel stores it (tags of acl/libacl.h:
// ACL_USER_OBJ 0x01, ACL_USER 0x02, ACL_GROUP_OBJ 0x04, ACL_GROUP 0x08,
// ACL_MASK 0x10, ACL_OTHER 0x20; permissions r=4, w=2, x=1).
struct AclEntry {
  std::uint16_t tag;
  std::uint16_t perm;
  std::uint32_t id;  // the user or group of ACL_USER / ACL_GROUP, else ignored
};

// The raw value of a system.posix_acl_access or system.posix_acl_default
// attribute with these entries, in the order given (the kernel wants them
// sorted by tag, then id).
std::string rawAcl(const std::vector<AclEntry>& entries);

// A default ACL that gives `uid` rwx on every entry made beneath it, and
// the owning user, group and mask rwx, others r-x.
std::string defaultAclGranting(uid_t uid);

}  // namespace testing_support

#endif  // PACKAGE_COPY_TESTS_SUPPORT_ATTACKER_H_
