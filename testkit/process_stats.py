"""What /proc tells about a running service: its descriptors, resident memory and CPU time."""

import os
import urllib.parse


def _tcp_remote_ports(pid):
    """Socket inode -> remote port, for every TCP socket of the process's network namespace."""
    ports = {}
    for table in ("tcp", "tcp6"):
        try:
            with open(f"/proc/{pid}/net/{table}") as f:
                next(f)
                for line in f:
                    parts = line.split()
                    ports[parts[9]] = int(parts[2].rsplit(":", 1)[1], 16)
        except FileNotFoundError:
            pass
    return ports


def descriptors(pid, peer_ports):
    """{"outbound": connections to one of `peer_ports` (the broker, the sinks: pooled by
    design), "files": files of the file system, "other": every other descriptor (listener,
    accepted connections, pipes, event descriptors)}. Files are apart because the logger reads
    the binaries' debug information in the background after start-up, for a moment."""
    remote = _tcp_remote_ports(pid)
    outbound = files = other = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except FileNotFoundError:
            continue  # closed meanwhile
        inode = target[8:-1] if target.startswith("socket:[") else None
        if remote.get(inode) in peer_ports:
            outbound += 1
        elif target.startswith("/") and not target.startswith("/dev/"):
            files += 1
        else:
            other += 1
    return {"outbound": outbound, "files": files, "other": other}


def peer_ports(env):
    """The ports of the broker and sink URLs in a service's environment."""
    ports = set()
    for name in ("DruidClientUrl", "AnalyticsEndpoint", "TelegramApiUrl"):
        port = urllib.parse.urlsplit(env.get(name, "")).port
        if port:
            ports.add(port)
    return ports


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(next(line for line in f if line.startswith("VmRSS:")).split()[1])


def cpu_seconds(pid):
    """User and system CPU time the process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def minor_faults(pid):
    """Page faults the process has taken so far that needed no read from disk: each one a page
    mapped in for the first time (or again after it was given back)."""
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[7])
