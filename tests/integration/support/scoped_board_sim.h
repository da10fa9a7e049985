#pragma once

#include <map>
#include <string>
#include <vector>

namespace qv::testing {

// Simulated boards (tests/support/boardsim) in a private state directory and subnet, so that
// test processes running side by side never share a board. Every board is taken down when the
// object goes away, also after a failed assertion.
class ScopedBoardSim {
 public:
  // subnet: the first three octets ("10.190.11"); one per test fixture.
  explicit ScopedBoardSim(std::string subnet);
  ~ScopedBoardSim();
  ScopedBoardSim(const ScopedBoardSim&) = delete;
  ScopedBoardSim& operator=(const ScopedBoardSim&) = delete;

  // False (with the reason) when boards cannot run here (not root).
  static bool available(std::string* why);

  struct Board {
    std::string name, host, user, mac, hostname, home;
  };
  // boardsim up NAME ARGS...; throws with boardsim's output on failure.
  Board up(const std::string& name, const std::vector<std::string>& args = {});
  // Runs a shell line inside the board; its combined output. Throws on a non-zero exit.
  std::string exec(const std::string& name, const std::string& shellLine);
  void cut(const std::string& name);
  void restore(const std::string& name);
  // Runs boardsim with the arguments; exit status and combined output.
  int run(const std::vector<std::string>& args, std::string* output = nullptr);

  // Words to put in front of a program so that it runs as the operator with the simulator's
  // client key and known_hosts.
  std::vector<std::string> clientLauncher() const;
  // BOARDSIM_STATE and BOARDSIM_SUBNET for processes that call boardsim.
  std::map<std::string, std::string> env() const;

 private:
  std::string state_;
  std::string subnet_;
};

}  // namespace qv::testing
