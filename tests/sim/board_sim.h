#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "remote/process.h"

// The board simulator (tests/support/boardsim) driven from a test process. The process runs in
// a mount namespace of its own where /root/.ssh is the simulator's client directory, so the
// real ssh, scp and rsync that the code under test starts use the test key and known_hosts;
// the simulator itself runs in the namespace the process started in.
namespace qv::testing {

struct Board {
  std::string name;
  std::string host;                           // address to give to ssh
  std::string home;                           // the board's /root, seen from here
  std::map<std::string, std::string> fields;  // everything "boardsim up" printed
};

class BoardSim {
 public:
  // Called first thing in main, while the process has one thread: clears what an earlier run
  // left, creates the client key and enters the client mount namespace. False (and why) when
  // the simulator cannot run here (not root, no namespaces).
  static bool enterClientNamespace(std::string* why);
  static bool available();
  static const std::string& unavailableReason();

  static Result<Board> up(const std::string& name, const std::vector<std::string>& args = {});
  static Status down(const std::string& name);
  static Status downAll();
  static Status cut(const std::string& name);
  static Status restore(const std::string& name);
  // Runs a shell script inside the board (not over ssh).
  static remote::CapturedOutput exec(const std::string& name, const std::string& script);
  // Lines of whatever boards of this state directory left behind (empty when clean).
  static remote::CapturedOutput checkClean();

  // boardsim with the given arguments, as a command in the original mount namespace.
  static remote::Command command(const std::vector<std::string>& args);
};

}  // namespace qv::testing
