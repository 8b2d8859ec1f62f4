"""Nothing the library does holds up a control loop for long: a log file that
cannot keep up, another process holding the log directory's lock or the
calibration store's lock. Each scenario runs in a child interpreter with a
timeout, so a hang fails."""

from support import parse

# A process that holds a flock on argv[1] until it is killed, and says so by
# creating argv[2].
HOLDER = """
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_CREAT if not os.path.isdir(sys.argv[1]) else os.O_RDONLY)
fcntl.flock(fd, fcntl.LOCK_EX)
open(sys.argv[2], "w").close()
time.sleep(120)
"""

# Drains .vantor/logs/oxlet.log, a FIFO, 64 KiB every 0.3 s into drained.txt,
# until the writer closes it. Creates "reading" once it has the FIFO open, so
# that the writer can count on a reader (a blocking open would wait for the
# writer instead); until the writer's first bytes, an empty read only means
# that it has not opened the FIFO yet.
READER = """
import os, sys, time
fd = os.open(".vantor/logs/oxlet.log", os.O_RDONLY | os.O_NONBLOCK)
open("reading", "w").close()
started = False
with open("drained.txt", "wb") as out:
    while True:
        try:
            chunk = os.read(fd, 65536)
        except BlockingIOError:
            chunk = None
        if chunk:
            started = True
            out.write(chunk)
            out.flush()
            time.sleep(0.3)
        elif chunk == b"" and started:
            break
        else:
            time.sleep(0.01)
"""

START_HOLDER = f"""
HOLDER = {HOLDER!r}
import os, subprocess, sys, time

def start_holder(path):
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, path, "held"])
    while not os.path.exists("held"):
        assert holder.poll() is None
        time.sleep(0.01)
    os.remove("held")
    return holder
"""


def test_a_file_that_cannot_keep_up_never_holds_up_the_logging_loop(fresh_python):
    # oxlet.log is a FIFO drained 64 KiB at a time, every 0.3 s: a disk that
    # stalls. The loop logs 1 MB at info; it must be done long before the disk.
    ran = fresh_python.run(
        """
        import os, subprocess, sys, time
        import foundation as f

        os.makedirs(".vantor/logs")
        os.mkfifo(".vantor/logs/oxlet.log")
        reader = subprocess.Popen([sys.executable, "-c", READER])
        while not os.path.exists("reading"):
            assert reader.poll() is None
            time.sleep(0.01)
        f.initialize_logging()
        records = 10_000
        for n in range(records):
            f.info(f"r{n} " + "." * 80)
        drained_when_done = os.path.getsize("drained.txt") if os.path.exists("drained.txt") else 0
        print("drained when the loop was done:", drained_when_done)
        assert drained_when_done < records * 80 // 2, drained_when_done
        f.shutdown_logging()
        assert reader.wait(timeout=60) == 0
    """,
        preload=f"READER = {READER!r}",
        stdout="stdout.txt",
        timeout=120,
    )
    found = [message for *_, message in parse((ran.cwd / "drained.txt").read_text())]
    assert found[0].startswith("Logging to directory: ")
    assert found[1:] == [f"r{n} " + "." * 80 for n in range(10_000)]


def test_a_held_log_directory_lock_holds_up_neither_the_loop_nor_a_warn(fresh_python):
    # Another process of the same program is stopped while it holds the lock
    # of .vantor/logs: the loop and a warn finish while it still holds it, and
    # every record is in the file once, in order.
    ran = fresh_python.run(
        """
        import foundation as f

        f.initialize_logging()
        holder = start_holder(".vantor/logs")
        for n in range(5000):
            f.info(f"r{n} " + "." * 40)
        f.warn("the warn")
        with open(".vantor/logs/oxlet.log") as log:
            assert "the warn" in log.read()
        assert holder.poll() is None  # still holding the lock
        holder.kill()
        holder.wait()
        f.warn("after the release")
        f.shutdown_logging()
    """,
        preload=START_HOLDER,
        stdout="stdout.txt",
        timeout=60,
    )
    text = (ran.cwd / ".vantor" / "logs" / "oxlet.log").read_text()
    found = [message for *_, message in parse(text)]
    assert found[1:] == [f"r{n} " + "." * 40 for n in range(5000)] + ["the warn", "after the release"]
    assert "appending without it" in ran.stderr


def test_a_store_gives_up_on_a_held_store_lock_and_leaves_the_file(fresh_python):
    ran = fresh_python.run(
        """
        import trimvault as t

        t.store_readings(t.IR_SENSOR, 0.75, 0.25)
        with open("vantor.calibration.yml", "rb") as file:
            before = file.read()
        holder = start_holder(".vantor.calibration.yml.lock")
        try:
            t.store_readings(t.IR_SENSOR, 0.5, 0.125)
        except RuntimeError as error:
            print(error)
        else:
            raise AssertionError("stored while another process held the lock")
        assert holder.poll() is None  # gave up while the holder still held the lock
        with open("vantor.calibration.yml", "rb") as file:
            assert file.read() == before
        holder.kill()
        holder.wait()
        t.store_readings(t.IR_SENSOR, 0.5, 0.125)
        print(t.get_readings(t.IR_SENSOR))
    """,
        preload=START_HOLDER,
        timeout=60,
    )
    error, readings = ran.stdout.splitlines()
    assert error.startswith(
        "cannot write calibration file './vantor.calibration.yml': another process is storing"
    )
    assert readings == "[0.5, 0.125]"
