#pragma once
// Which processes the agent never signals, whatever a rule names. The workspace asks
// before every signal it sends, and the application blocker asks first so that it can
// say why a rule was not carried out. Everything is read from a /proc-like folder
// (/proc/<pid>/status, stat and cgroup), so that tests can hand in a tree of their own.
//
// A process is refused when it is:
//   - the agent's own process;
//   - one whose real, effective or saved user (the first three numbers of the Uid: line
//     of its status) is not the agent's: a setuid program the child runs is not the
//     child's to stop, though the kernel would let the signal through by real user;
//   - one of the desktop's own: the program of a unit that the system's packages define
//     (a unit file in the system's unit folders, overridden by none of the user's, not
//     a transient unit), placed exactly at the user manager's own session.slice
//     ("/user.slice/user-<uid>.slice/user@<uid>.service/session.slice/<unit>", in the
//     cgroup v2 line or the hybrid layout's name=systemd line), whose executable is one
//     of the programs the unit's Exec lines name: the shell, the session bus, the
//     portals. What such a unit starts for the child (an application the session bus
//     activates, a program the shell runs in its own unit) is not the unit's program
//     and is stopped like any other;
//   - the login session's leader: the process that holds the child's login session. The
//     login manager (or sshd, or login) registers the session with logind and runs the
//     user's first process in the session's scope ("session-<id>.scope") as the leader
//     of a new process session; when it ends, the login session ends. So: a process
//     whose session id (field 6 of its stat line) is its own pid, in a session scope,
//     whose parent is in the same scope and is not the agent's user's (logind's own
//     leader, that parent, runs as root and is refused by the rule above). A terminal's
//     shell leads a process session too, but its parent is the terminal, the user's;
//   - one of the agent's own helpers, still in the agent's process session: a process
//     the agent started itself (its shell, sudo, the host lookup), and below it only
//     the programs those helpers run for the agent (kHelperPrograms: shells, env, sudo,
//     the scripting tool's awk, find, sort, xargs and head) from the system's program
//     folders, each process between it and the agent's child one of them too. What the
//     agent launches for the user (an application, a URL's handler) starts a session of
//     its own, and anything else a helper starts is not the agent's: both are stopped
//     like any other program.
// A process that /proc no longer shows (or shows too little of to tell) is refused as
// gone.
#include <sys/types.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// Why a process is never signalled.
enum class SignalRefusal {
  agentItself,
  agentHelper,
  otherUser,
  desktopSession,
  sessionLeader,
  gone,
};

// The reason as the printed lines give it, e.g. "the desktop's own process".
std::string_view describe(SignalRefusal refusal);

// The folders where the user manager finds unit files: the system's (its packages' and
// its administrator's, which only root may change) and the user's own (the
// configuration and data folders' systemd/user, the runtime folder's transient,
// generated and control units), which override the system's.
struct UnitFolders {
  std::vector<std::string> system;
  std::vector<std::string> user;
  // The standard folders for `user`, with the home, XDG_CONFIG_HOME and XDG_DATA_HOME
  // of the agent's settings.
  static UnitFolders standard(uid_t user);
};

// The programs an agent's helper runs for it, by file name, from the system's program
// folders (/usr/bin, /bin, /usr/sbin, /sbin).
inline constexpr std::string_view kHelperPrograms[] = {
    "sh", "dash", "bash", "zsh", "env", "sudo", "host", "awk", "mawk", "gawk", "find", "sort", "xargs", "head",
};

class SignalGuard {
 public:
  struct Options {
    std::string procRoot = "/proc";
    // The agent's process and user: by default this process and its real user.
    pid_t agent = ::getpid();
    uid_t user = ::getuid();
    UnitFolders unitFolders = UnitFolders::standard(user);
  };

  explicit SignalGuard(Options options) : options_(std::move(options)) {}
  // This process as the agent, its real user as the agent's.
  explicit SignalGuard(std::string procRoot) : SignalGuard(Options{.procRoot = std::move(procRoot)}) {}

  // Why `pid` must not be signalled, or nullopt when it may be.
  std::optional<SignalRefusal> refusal(pid_t pid) const;

 private:
  bool isAgentHelper(pid_t pid, pid_t parent, pid_t session) const;
  bool isDesktopSessionProgram(pid_t pid, std::string_view group) const;
  bool isLoginSessionLeader(pid_t pid, pid_t parent, pid_t session, std::string_view unit) const;

  Options options_;
};

}  // namespace platform
