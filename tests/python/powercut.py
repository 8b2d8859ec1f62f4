"""A power cut at any instant, for the tests: a FUSE file system that passes
every operation through to a scratch directory and keeps, beside it, only
what a power cut keeps.

Run as a script, it is the file system's own process (a killed test child
cannot take it down): `powercut.py SCRATCH MOUNTPOINT SPARED_PGID`, driven by
one JSON command a line on standard input, answered by one JSON line on
standard output. `PowerCut` below is its client, the `power_cut` fixture of
conftest.py.

Each run lives in a directory of its own under the mount (`run`): what is
there at `begin` is durable. From then on every mutating operation (create,
mkdir, write, rename, unlink, truncate, fallocate, link, symlink, chmod, ...)
and every fsync is a cut point, counted from 1. At cut point `k` the file
system kills every process group that used the run (SIGKILL, before the
operation returns) and refuses that operation and every later mutating one
(EIO); `end` then writes the durable state back into the scratch directory:

- strict: a file's contents as of its last fsync/fdatasync; a directory's
  names as of its last fsync of that directory (the weakest ordering POSIX
  allows);
- torn: as strict, and data appended past a file's durable size comes back
  as zeros (a size that reached the disk before its data, as ext4 can leave);
- ordered: as strict, but every name becomes durable at the next fsync of
  anything (a metadata journal: ext4, XFS).

The run's log lists the cut points with what each did, the marks the child
made (a lookup of a name starting with ".mark-", which fails) and, for every
write, which of the `watch` strings it carried, so that a test can tell when
a record reached the file and when the sync after it ran.
"""

from __future__ import annotations

import ctypes
import errno
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time
from collections.abc import Iterator
from dataclasses import dataclass, field
from pathlib import Path

MODELS = ("strict", "torn", "ordered")
SYNCS = ("fsync", "fdatasync", "fsyncdir")
MARK = ".mark-"
answer_timeout = 30  # seconds the file system may take to mount or to answer a command


class Durable:
    """What a power cut keeps of one run's tree, by inode of the scratch directory."""

    def __init__(self, root: str, model: str) -> None:
        self.root = root
        self.model = model
        self.root_ino = os.lstat(root).st_ino
        self.contents: dict[int, bytes] = {}
        self.entries: dict[int, dict[str, int]] = {}
        self.kinds: dict[int, tuple[int, str]] = {}  # mode, and a link's target
        self._take_tree(contents=True)

    def _take_tree(self, contents: bool) -> None:
        for directory, _names, files in os.walk(self.root):
            self._take_directory(directory)
            for name in files if contents else ():
                path = os.path.join(directory, name)
                if not os.path.islink(path):
                    self._take_file(path)

    def _take_directory(self, path: str) -> None:
        ino = os.lstat(path).st_ino
        found = {}
        for name in os.listdir(path):
            info = os.lstat(os.path.join(path, name))
            found[name] = info.st_ino
            target = os.readlink(os.path.join(path, name)) if stat.S_ISLNK(info.st_mode) else ""
            self.kinds[info.st_ino] = (info.st_mode, target)
        self.entries[ino] = found

    def _take_file(self, path: str, fd: int | None = None) -> None:
        info = os.fstat(fd) if fd is not None else os.lstat(path)
        if fd is None:
            with open(path, "rb") as file:
                data = file.read()
        else:
            data = os.pread(fd, info.st_size, 0)
        self.contents[info.st_ino] = data
        self.kinds[info.st_ino] = (info.st_mode, "")

    def synced_file(self, fd: int) -> None:
        self._take_file("", fd)
        if self.model == "ordered":
            self._take_tree(contents=False)

    def synced_directory(self, path: str) -> None:
        if self.model == "ordered":
            self._take_tree(contents=False)
        else:
            self._take_directory(path)

    def write_back(self) -> None:
        """Replaces the run's tree by what is durable."""
        sizes = {}
        for directory, _names, files in os.walk(self.root):
            for name in files:
                info = os.lstat(os.path.join(directory, name))
                sizes[info.st_ino] = info.st_size
        for name in os.listdir(self.root):
            path = os.path.join(self.root, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)
        made: dict[int, str] = {}
        self._write_directory(self.root_ino, self.root, sizes, made)

    def _write_directory(self, ino: int, path: str, sizes: dict[int, int], made: dict[int, str]) -> None:
        for name, child in sorted(self.entries.get(ino, {}).items()):
            where = os.path.join(path, name)
            mode, target = self.kinds.get(child, (stat.S_IFREG | 0o644, ""))
            if child in made and not stat.S_ISDIR(mode):
                os.link(made[child], where)
            elif stat.S_ISDIR(mode):
                os.mkdir(where, stat.S_IMODE(mode))
                self._write_directory(child, where, sizes, made)
            elif stat.S_ISLNK(mode):
                os.symlink(target, where)
            else:
                data = self.contents.get(child, b"")
                if self.model == "torn" and sizes.get(child, 0) > len(data):
                    data += bytes(sizes[child] - len(data))
                with open(where, "wb") as file:
                    file.write(data)
                os.chmod(where, stat.S_IMODE(mode))
            made[child] = where


def _started(pid: int) -> tuple[int, int] | None:
    """(process group, start time in clock ticks) of process `pid`, None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as status:
            fields = status.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return int(fields[2]), int(fields[19])


class Passthrough:
    """The FUSE operations: everything goes to the scratch directory."""

    use_ns = True

    def __init__(self, scratch: str, spared_pgid: int) -> None:
        self.scratch = scratch
        self.spared = {spared_pgid, os.getpgrp()}
        self._mutex = threading.Lock()
        self.run: str | None = None  # the run directory's name
        self.durable: Durable | None = None
        self.cut_at: int | None = None
        self.cut = False
        self.count = 0
        self.log: list[list] = []
        self.watch: list[str] = []
        self.tails: dict[int, bytes] = {}
        # Each group that used the run, with the members seen (pid, start
        # time): a group is killed at the cut only while one of them is
        # still in it, so that a number reused by another group is spared.
        self.pgids: dict[int, set[tuple[int, int]]] = {}

    def _note_group(self, pgid: int, pid: int) -> None:
        started = _started(pid)
        if started is not None and started[0] == pgid:
            self.pgids.setdefault(pgid, set()).add((pid, started[1]))

    def _still_there(self, pgid: int) -> bool:
        return any(_started(pid) == (pgid, start) for pid, start in self.pgids[pgid])

    def _real(self, path: str | None) -> str:
        return self.scratch + (path or "/")

    def _in_run(self, path: str | None) -> bool:
        # No path: a file removed while open, which only the run itself uses.
        if self.run is None:
            return False
        return path is None or path == "/" + self.run or path.startswith("/" + self.run + "/")

    def _caller_group(self) -> None:
        import mfusepy

        pid = mfusepy.fuse_get_context()[2]
        if pid > 0:
            try:
                pgid = os.getpgid(pid)
            except OSError:
                return
            # 0: a kernel thread writing pages back (killpg(0) would be our own group).
            if pgid > 0 and pgid not in self.spared:
                self._note_group(pgid, pid)

    def _point(self, op: str, path: str, detail: object = None) -> None:
        """Counts a cut point of the run; at the cut, kills and refuses."""
        with self._mutex:
            if not self._in_run(path) or self.durable is None:
                return
            if self.cut:
                raise _refused()
            if path is None:
                return  # a file without a name: nothing of it can be durable
            self._caller_group()
            self.count += 1
            if self.cut_at is not None and self.count >= self.cut_at:
                self.cut = True
                for pgid in self.pgids:
                    if not self._still_there(pgid):
                        continue
                    try:
                        os.killpg(pgid, signal.SIGKILL)
                    except OSError:
                        pass
                self.log.append([self.count, op, path, detail, "refused"])
                raise _refused()
            self.log.append([self.count, op, path, detail])

    # Reading and looking up.
    def getattr(self, path, fh=None):
        name = os.path.basename(path)
        if name.startswith(MARK):
            with self._mutex:
                if self._in_run(path) and self.durable is not None and not self.cut:
                    self.log.append([self.count, "mark", name[len(MARK) :], None])
            raise _oserror(errno.ENOENT)
        info = os.fstat(fh) if fh is not None else os.lstat(self._real(path))
        keys = ("st_mode", "st_ino", "st_nlink", "st_uid", "st_gid", "st_size", "st_blocks")
        found = {key: getattr(info, key) for key in keys}
        found.update(st_atime=info.st_atime_ns, st_mtime=info.st_mtime_ns, st_ctime=info.st_ctime_ns)
        return found

    def readdir(self, path, fh):
        # With its mode: the kernel drops entries listed without one.
        found = []
        for name in [".", "..", *os.listdir(self._real(path))]:
            info = os.lstat(os.path.join(self._real(path), name))
            found.append((name, {"st_mode": info.st_mode, "st_ino": info.st_ino}, 0))
        return found

    def readlink(self, path):
        return os.readlink(self._real(path))

    def statfs(self, path):
        info = os.statvfs(self._real(path))
        keys = ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail", "f_ffree", "f_files", "f_frsize")
        return {key: getattr(info, key) for key in keys} | {"f_namemax": info.f_namemax}

    def access(self, path, amode):
        if not os.access(self._real(path), amode):
            raise _oserror(errno.EACCES)
        return 0

    def open(self, path, flags):
        if flags & os.O_TRUNC:
            self._point("truncate", path, 0)
        return os.open(self._real(path), _readable(flags))

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def flush(self, path, fh):
        return 0

    def release(self, path, fh):
        os.close(fh)
        self.tails.pop(fh, None)
        return 0

    # Changing.
    def create(self, path, mode, fi=None):
        self._point("create", path)
        return os.open(self._real(path), _readable(os.O_CREAT | os.O_TRUNC), mode)

    def write(self, path, data, offset, fh):
        seen = self.tails.get(fh, b"") + data
        carried = [text for text in self.watch if text.encode() in seen]
        self._point("write", path, [offset, len(data), carried])
        self.tails[fh] = data[-256:]
        return os.pwrite(fh, data, offset)

    def truncate(self, path, length, fh=None):
        self._point("truncate", path, length)
        if fh is not None:
            os.ftruncate(fh, length)
        else:
            os.truncate(self._real(path), length)
        return 0

    def fallocate(self, path, mode, offset, size, fh):
        self._point("fallocate", path, [offset, size])
        if mode != 0:
            raise _oserror(errno.EOPNOTSUPP)
        os.posix_fallocate(fh, offset, size)
        return 0

    def mkdir(self, path, mode):
        self._point("mkdir", path)
        os.mkdir(self._real(path), mode)
        return 0

    def mknod(self, path, mode, dev):
        self._point("mknod", path)
        os.mknod(self._real(path), mode, dev)
        return 0

    def unlink(self, path):
        self._point("unlink", path)
        os.unlink(self._real(path))
        return 0

    def rmdir(self, path):
        self._point("rmdir", path)
        os.rmdir(self._real(path))
        return 0

    def rename(self, old, new, flags=0):
        self._point("rename", old, [new, flags] if flags else new)
        if flags == 0:
            os.rename(self._real(old), self._real(new))
        elif _renameat2(self._real(old), self._real(new), flags) != 0:
            raise _oserror(ctypes.get_errno())
        return 0

    def link(self, target, source):
        self._point("link", target, source)
        os.link(self._real(source), self._real(target))
        return 0

    def symlink(self, target, source):
        self._point("symlink", target, source)
        os.symlink(source, self._real(target))
        return 0

    def chmod(self, path, mode):
        self._point("chmod", path, mode)
        if path is not None:
            os.chmod(self._real(path), mode)
        return 0

    def chown(self, path, uid, gid):
        self._point("chown", path, [uid, gid])
        if path is not None:
            os.chown(self._real(path), uid, gid)
        return 0

    def utimens(self, path, times=None):
        self._point("utimens", path)
        if path is not None:
            os.utime(self._real(path), ns=times)
        return 0

    # Making durable.
    def fsync(self, path, datasync, fh):
        # The scratch directory's own durability does not matter: the model is the disk.
        self._point("fdatasync" if datasync else "fsync", path)
        with self._mutex:
            if self.durable is not None and self._in_run(path):
                self.durable.synced_file(fh)
        return 0

    def fsyncdir(self, path, datasync, fh):
        self._point("fsyncdir", path)
        with self._mutex:
            if self.durable is not None and self._in_run(path):
                self.durable.synced_directory(self._real(path))
        return 0

    # The test's commands.
    def command(self, request: dict) -> dict:
        with self._mutex:
            if request["do"] == "begin":
                self.run = request["run"]
                self.durable = Durable(self._real("/" + self.run), request["model"])
                self.cut_at = request.get("cut_at")
                self.cut = False
                self.count = 0
                self.log = []
                self.watch = request.get("watch", [])
                self.pgids = {}
                return {"ok": True}
            if request["do"] == "group":
                self._note_group(request["pgid"], request["pgid"])
                return {"ok": True}
            if request["do"] == "end":
                cut = self.cut
                if cut:
                    self.durable.write_back()
                answer = {"count": self.count, "cut": cut, "log": self.log}
                self.durable = None
                self.run = None
                self.cut_at = None
                self.cut = False
                return answer
        return {"error": f"unknown command {request!r}"}


def _readable(flags: int) -> int:
    """The file system's own descriptor: readable (a sync takes the contents
    through it) and positioned by each write's offset (O_APPEND would ignore it)."""
    keep = flags & ~(os.O_ACCMODE | os.O_APPEND | os.O_CREAT | os.O_EXCL | os.O_TRUNC)
    return keep | os.O_RDWR | (flags & (os.O_CREAT | os.O_TRUNC))


def _oserror(code: int) -> OSError:
    import mfusepy

    return mfusepy.FuseOSError(code)


def _refused() -> OSError:
    return _oserror(errno.EIO)


def _renameat2(old: str, new: str, flags: int) -> int:
    """renameat2(2) on the scratch directory, which has RENAME_EXCHANGE and
    RENAME_NOREPLACE: the store relies on both where they exist."""
    libc = ctypes.CDLL(None, use_errno=True)
    return libc.renameat2(-100, os.fsencode(old), -100, os.fsencode(new), ctypes.c_uint(flags))  # AT_FDCWD


def serve(scratch: str, mountpoint: str, spared_pgid: int) -> None:
    import mfusepy

    operations = Passthrough(scratch, spared_pgid)

    def commands() -> None:
        for line in sys.stdin:
            print(json.dumps(operations.command(json.loads(line))), flush=True)
        subprocess.run(["fusermount3", "-u", "-z", mountpoint], check=False)

    def announce() -> None:
        # Ready once the mount answers.
        while not os.path.ismount(mountpoint):
            time.sleep(0.005)
        print(json.dumps({"mounted": True}), flush=True)
        commands()

    class Fuse(mfusepy.FUSE):
        # The binding drops rename's flags, which would turn an exchange of
        # two files into a rename of one over the other.
        def rename_fuse_3(self, old: bytes, new: bytes, flags: int) -> int:
            return self.operations.rename(
                old.decode(self.encoding, self.errors), new.decode(self.encoding, self.errors), flags
            )

    threading.Thread(target=announce, daemon=True).start()
    # One thread: operations are seen in one order, the one the count gives.
    # No caches: the tree under the mount changes between runs.
    Fuse(
        operations,
        mountpoint,
        foreground=True,
        nothreads=True,
        use_ino=True,
        hard_remove=True,
        auto_unmount=True,
        attr_timeout=0,
        entry_timeout=0,
        negative_timeout=0,
    )


class Unavailable(Exception):
    """FUSE cannot be mounted here; the message says why."""


@dataclass
class Cut:
    """One run of a scenario: cut at `at` (None: the run that counts)."""

    at: int | None
    count: int  # cut points the run reached
    cut: bool  # the power went (else the run ended first)
    log: list[list]
    path: Path  # the run directory in the scratch directory: what the power cut left
    returncode: int
    stderr: str
    marks: dict[str, int] = field(default_factory=dict)

    def written(self, text: str) -> int | None:
        """The cut point of the first write that carried `text`."""
        for number, op, _path, detail, *refused in self.log:
            if op == "write" and not refused and text in detail[2]:
                return number
        return None

    def promised(self, text: str) -> bool:
        """Whether the record `text` returned (its mark is in the log) and the
        first sync after its write had run before the power went."""
        written = self.written(text)
        return text in self.marks and written is not None and sync_after(self.log, written) is not None


class PowerCut:
    """The client of one mounted power-cut file system (the fixture)."""

    def __init__(self, scratch: Path, mount: Path, fresh_python) -> None:
        self.fresh_python = fresh_python
        if not os.path.exists("/dev/fuse"):
            raise Unavailable("no /dev/fuse on this machine")
        if shutil.which("fusermount3") is None:
            raise Unavailable("fusermount3 (Debian's fuse3) is not installed")
        try:
            import mfusepy  # noqa: F401
        except (ImportError, OSError) as error:
            raise Unavailable(f"the FUSE binding cannot be loaded: {error}") from error
        self.scratch = scratch
        self.mount = mount
        env = {k: v for k, v in os.environ.items() if not k.startswith(("LD_PRELOAD", "ASAN_", "UBSAN_"))}
        self._server = subprocess.Popen(
            [sys.executable, __file__, str(self.scratch), str(self.mount), str(os.getpgrp())],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=env,
            start_new_session=True,
        )
        line = self._answer()
        if not line:
            error = self._server.stderr.read() if self._server.poll() is not None else "no answer"
            self._server.wait()
            self._server.stdout.close()
            self._server.stderr.close()
            raise Unavailable(f"the FUSE file system did not mount: {error.strip()[-500:]}")
        self.runs = 0
        self.counted = 0  # cut points of the last sweep's counting run

    def ask(self, request: dict) -> dict:
        try:
            self._server.stdin.write(json.dumps(request) + "\n")
            self._server.stdin.flush()
            line = self._answer()
        except BrokenPipeError:
            line = ""
        if not line:
            self._server.wait(timeout=10)
            said = self._server.stderr.read()[-2000:]
            raise RuntimeError(f"the power-cut file system ended ({self._server.returncode}): {said}")
        return json.loads(line)

    def _answer(self) -> str:
        """The server's next line; empty when it ended or gave none within
        `answer_timeout` (a hung file system fails the test, never hangs it)."""
        import select

        from support import TIME_FACTOR

        ready, _, _ = select.select([self._server.stdout], [], [], answer_timeout * TIME_FACTOR)
        if not ready:
            os.killpg(self._server.pid, signal.SIGKILL)
            return ""
        return self._server.stdout.readline()

    def new_run(self, template: Path | None) -> str:
        """A run directory (under both the scratch directory and the mount) holding `template`."""
        self.runs += 1
        name = f"run{self.runs}"
        if template is not None:
            shutil.copytree(template, self.scratch / name, symlinks=True)
        else:
            (self.scratch / name).mkdir()
        return name

    def run(
        self,
        template: Path | None,
        code: str,
        model: str,
        at: int | None,
        watch: tuple[str, ...] = (),
        preload: str = "",
        timeout: float = 60,
    ) -> Cut:
        """Runs `code` in a fresh interpreter in a new run directory holding
        `template`, cut at cut point `at`; after a cut, the run directory in
        the scratch directory holds what was durable, and the journals the
        child kept in /dev/shm (memory) are gone."""
        from support import journals

        name = self.new_run(template)
        self.ask({"do": "begin", "run": name, "model": model, "cut_at": at, "watch": list(watch)})
        child = self.fresh_python.start(
            code, cwd=self.mount / name, preload=preload, timeout=timeout, check=False
        )
        self.ask({"do": "group", "pgid": child.pid})
        ran = child.finish()
        answer = self.ask({"do": "end"})
        if answer["cut"]:
            for journal in journals(self.mount / name):
                if journal.parent == Path("/dev/shm"):
                    journal.unlink(missing_ok=True)
        marks = {entry[2]: entry[0] for entry in answer["log"] if entry[1] == "mark"}
        return Cut(
            at,
            answer["count"],
            answer["cut"],
            answer["log"],
            self.scratch / name,
            ran.returncode,
            ran.stderr,
            marks,
        )

    def sweep(self, template: Path | None, code: str, model: str, most: int, **options) -> Iterator[Cut]:
        """The run that counts the cut points, then one run cut at each (an even
        sample of `most` when there are more); each run's directory is removed
        once the next is asked for."""
        counted = self.run(template, code, model, None, **options)
        assert counted.returncode in (0, 77), counted.stderr[-3000:]
        assert counted.count > 0 or counted.returncode == 77, "the scenario made no cut point"
        self.counted = counted.count
        shutil.rmtree(counted.path, ignore_errors=True)
        for at in cut_points(counted.count, most):
            cut = self.run(template, code, model, at, **options)
            yield cut
            shutil.rmtree(cut.path, ignore_errors=True)

    def close(self) -> None:
        if self._server.poll() is None:
            self._server.stdin.close()
            try:
                self._server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self._server.pid, signal.SIGKILL)
                self._server.wait()
        self._server.stdout.close()
        self._server.stderr.close()
        subprocess.run(["fusermount3", "-u", "-z", str(self.mount)], capture_output=True, check=False)


def cut_points(count: int, most: int) -> list[int]:
    """Every cut point 1..count, or `most` of them evenly spread, first and last included."""
    if count <= most:
        return list(range(1, count + 1))
    return sorted({1 + round(i * (count - 1) / (most - 1)) for i in range(most)})


def sync_after(log: list[list], index: int) -> int | None:
    """The last cut point of the first run of syncs after cut point `index`
    (a writer's one sync of everything it owes), or None while that run was
    not done when the power went. A sync of a file the run already synced
    starts the next run: two rounds may follow each other at once."""
    end = None
    synced = set()
    for number, op, path, *rest in log:
        if op == "mark" or number <= index:
            continue
        if op in SYNCS:
            if (op, path) in synced:
                break
            if len(rest) > 1:  # refused: the cut came first
                return None
            synced.add((op, path))
            end = number
        elif end is not None:
            break
    return end


if __name__ == "__main__":
    serve(sys.argv[1], sys.argv[2], int(sys.argv[3]))
