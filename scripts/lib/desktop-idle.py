#!/usr/bin/env python3
"""The idle agent with its status item shown on a panel, beside the headless agent.

    desktop-idle.py AGENT TOOLS SECONDS --json FILE

Starts an X server (Xvfb), a session bus and the XFCE panel of this run's own, then two
agents side by side in sandbox homes without a paired child: one on that desktop (its
status item registered with the panel), one with no display and no bus. Over SECONDS
(after a few seconds to settle) it samples each one's resident memory, CPU time and
context switches (every thread's), and writes them as JSON. Nothing outside a new
temporary folder is touched; the developer's own display and bus are not used.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def wait(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise SystemExit(f"desktop-idle: {what} did not happen within {seconds} s")
        time.sleep(0.1)


def bus_call(env, *args):
    done = subprocess.run(["gdbus", "call", "--session", *args], env=env, capture_output=True, text=True)
    return done.stdout


def clock_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime, every thread's


def status_value(path, key):
    with open(path) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def switches(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        path = f"/proc/{pid}/task/{task}/status"
        try:
            total += status_value(path, "voluntary_ctxt_switches") + status_value(path, "nonvoluntary_ctxt_switches")
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return total


def start_desktop(folder, env):
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0", "800x500x24"],
                            pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        env["DISPLAY"] = ":" + f.readline().strip()
    config = os.path.join(folder, "xdg", "xfce4", "xfconf", "xfce-perchannel-xml")
    os.makedirs(config)
    shutil.copy(os.path.join(HERE, "xfce4-panel.xml"), config)
    bus_path = os.path.join(folder, "bus")
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus_path],
                           env={**env, "XDG_CONFIG_HOME": os.path.join(folder, "xdg")},
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus_path
    wait(lambda: os.path.exists(bus_path), 10, "the session bus")
    panel = subprocess.Popen(["xfce4-panel"], env={**env, "XDG_CONFIG_HOME": os.path.join(folder, "xdg")},
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait(lambda: "true" in bus_call(env, "-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus", "-m",
                                    "org.freedesktop.DBus.NameHasOwner", "org.kde.StatusNotifierWatcher"),
         20, "the panel's status-item host")
    return [panel, bus, xvfb]


def start_agent(agent, tools, folder, name, env):
    home = os.path.join(folder, name)
    os.makedirs(os.path.join(home, "Documents"))
    hosts = os.path.join(folder, name + "-hosts")
    with open(hosts, "w") as f:
        f.write("# the sandbox's hosts file\n")
    env = {**env, "HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
           "XDG_DATA_HOME": os.path.join(home, ".local/share"), "XDG_RUNTIME_DIR": home,
           "MOPET_HOSTS_FILE": hosts, "MOPET_CHILD_PATH": tools}
    log = open(os.path.join(folder, name + ".log"), "w")
    return subprocess.Popen([agent], env=env, stdout=log, stderr=subprocess.STDOUT)


def measure(pids, seconds):
    hz = os.sysconf("SC_CLK_TCK")
    start = {p: (clock_ticks(p), switches(p), status_value(f"/proc/{p}/status", "VmRSS")) for p in pids}
    peak = {p: start[p][2] for p in pids}
    began = time.monotonic()
    while time.monotonic() - began < seconds:
        time.sleep(1)
        for p in pids:
            peak[p] = max(peak[p], status_value(f"/proc/{p}/status", "VmRSS"))
    elapsed = time.monotonic() - began
    result = {}
    for p in pids:
        ticks, ctx, rss = clock_ticks(p), switches(p), status_value(f"/proc/{p}/status", "VmRSS")
        result[p] = {"rssStartKiB": start[p][2], "rssEndKiB": rss, "rssMaxKiB": max(peak[p], rss),
                     "cpuPercentOfOneCore": 100.0 * (ticks - start[p][0]) / hz / elapsed,
                     "wakeupsPerMinute": (ctx - start[p][1]) * 60.0 / elapsed, "seconds": elapsed}
    return result


def main():
    if len(sys.argv) != 6 or sys.argv[4] != "--json":
        raise SystemExit("usage: desktop-idle.py AGENT TOOLS SECONDS --json FILE")
    agent, tools, seconds, out = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[5]
    folder = tempfile.mkdtemp(prefix="mopet-desktop-idle-")
    base = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
    base["NO_AT_BRIDGE"] = "1"
    children = []
    try:
        desktop_env = dict(base)
        children += start_desktop(folder, desktop_env)
        shown = start_agent(agent, tools, folder, "shown", desktop_env)
        headless = start_agent(agent, tools, folder, "headless", base)
        children += [shown, headless]
        wait(lambda: "NotificationItem" in bus_call(desktop_env, "-d", "org.kde.StatusNotifierWatcher", "-o",
                                                    "/StatusNotifierWatcher", "-m", "org.freedesktop.DBus.Properties.Get",
                                                    "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"),
             20, "the status item's registration")
        time.sleep(5)  # start-up's inventory and first ticks settle
        figures = measure([shown.pid, headless.pid], seconds)
        for child in (shown, headless):
            if child.poll() is not None:
                raise SystemExit(f"desktop-idle: an agent ended early (see {folder})")
        with open(out, "w") as f:
            json.dump({"shown": figures[shown.pid], "headless": figures[headless.pid]}, f)
    finally:
        for child in reversed(children):
            if child.poll() is None:
                child.send_signal(signal.SIGTERM)
                try:
                    child.wait(10)
                except subprocess.TimeoutExpired:
                    child.kill()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
