#pragma once
// The names that a process's control groups give it (/proc/<pid>/cgroup): the systemd
// unit the desktop launched it in, and the snap it belongs to. Internal to the
// workspace.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/workspace/signal_guard.h"

namespace platform::workspace_detail {

struct UnitNames {
  std::vector<std::string> names;
  // A unit's name gave an application's id (an "app-..." unit, or a snap's).
  bool namesApplication = false;
};

// The names in the text of /proc/<pid>/cgroup:
//   - from the systemd hierarchy (cgroup v2's "0::" line, the hybrid layout's
//     "name=systemd" line), the entry id of each application unit on the path, as the
//     desktops name them: app[-<launcher>]-<id>-<random>.scope,
//     app[-<launcher>]-<id>[@<random>].service (the older app-<launcher>-<id>-<random>
//     too) and app[-<launcher>]-<id>.slice; the id unescaped ("\x2d" is "-");
//   - from any hierarchy, a snap's: "snap.<instance>.<app>..." names the instance, for
//     a parallel install "<name>_<key>" also "<name>", and the entry id of the snap's
//     application, "<instance>_<app>" ("<name>+<key>_<app>" for a parallel one).
UnitNames unitNames(std::string_view cgroupText);

// A unit-name part with systemd's escapes ("\xNN") resolved.
std::string unescapeUnitName(std::string_view text);

// The programs that a unit of the user manager runs, where the system's packages
// define it: the absolute paths (as written, and with every link resolved) of the
// programs of its Exec lines (ExecStart, ExecStartPre... ExecStopPost; an `env` is
// looked through, and a script's interpreter is its program too) in its unit file and
// the system's drop-ins for it. Nullopt when it is
// none of the system's: no file of it (nor of its template, "name@.service" for
// "name@x.service") in the system's folders, or one of the user's folders holds the
// unit, its template, or a drop-in folder for it (its own, its template's, a prefix's
// "a-.service.d", the type's "service.d"). Kept per unit while every folder stays as it
// was; each file read is 64 KiB at most.
std::optional<std::vector<std::string>> systemUnitPrograms(const UnitFolders& folders, const std::string& unit);

}  // namespace platform::workspace_detail
