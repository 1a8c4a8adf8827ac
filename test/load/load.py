#!/usr/bin/env python3
"""Load and fault runs against the real server on 127.0.0.1:9999.

    load.py --binary path/to/vantrel [--long] SCENARIO...

Scenarios: idle slowhead cutoff samename tmpfs fdlimit memory (or "all"). The default sizes are
the short ones that CI runs; --long gives the full ones. Exit status 0 when every scenario
passed, 77 when the only ones left were skipped (no tmpfs can be mounted), else 1. Every
scenario starts its own server in private folders and stops it again; nothing but the
loopback address is ever contacted, and every loop is bounded.
"""

import argparse
import os
import random
import re
import resource
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HOST = "127.0.0.1"
PORT = 9999
BUDGET = 33554432
COUNT_PREFIX = "总文件数：".encode()
COUNT_TEXT = re.compile("总文件数：\\d+ 个文件".encode())
FAULT_LINE = "文件上传异常\n".encode()
REPORT = re.compile(rb"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) NO\.: (\d+) Size: (\d+) KB Name\xef\xbc\x9a(.*)$")
SKIP = 77


class Failure(Exception):
    pass


class Skip(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def log(*args):
    print(*args, flush=True)


def mib(kb):
    return f"{kb / 1024:.1f} MiB"


# --- the server -------------------------------------------------------------------------


class Server:
    """The program started in a working folder of its own, its output kept in files."""

    def __init__(self, binary, work, tmpdir, nofile=None):
        self.work = work
        self.tmpdir = tmpdir
        self.outPath = os.path.join(os.path.dirname(work), "stdout")
        self.errPath = os.path.join(os.path.dirname(work), "stderr")
        # Another run may still be ending on the port.
        if not wait_until(lambda: not port_open(), 60, 0.2):
            raise Failure(f"port {PORT} is taken before the server starts")
        env = dict(os.environ, TMPDIR=tmpdir)

        def limits():
            if nofile is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        with open(self.outPath, "wb") as out, open(self.errPath, "wb") as err:
            self.proc = subprocess.Popen([binary], cwd=work, env=env, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=err, preexec_fn=limits)
        self.pid = self.proc.pid
        deadline = time.monotonic() + 15
        while not port_open():
            if self.proc.poll() is not None:
                raise Failure(f"the server ended at start: {self.stderr()!r}")
            if time.monotonic() > deadline:
                raise Failure("the server did not listen within 15 s")
            time.sleep(0.02)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        # The port is free again once nothing accepts on it.
        deadline = time.monotonic() + 10
        while port_open() and time.monotonic() < deadline:
            time.sleep(0.05)

    def alive(self):
        return self.proc.poll() is None

    def stdout(self):
        with open(self.outPath, "rb") as f:
            return f.read()

    def stderr(self):
        with open(self.errPath, "rb") as f:
            return f.read()

    def status(self, key):
        """A figure of /proc/<pid>/status in kB (VmRSS, VmHWM)."""
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        raise Failure(f"no {key} for the server")

    def fds(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def assert_serves(self):
        r = get("/")
        check(r.status == 200 and len(r.body) == 225, f"the page is still served (got {r.status}, {len(r.body)} bytes)")


def port_open():
    try:
        with socket.create_connection((HOST, PORT), timeout=1):
            return True
    except OSError:
        return False


class Folders:
    """A private folder with work/ and tmp/ in it, removed afterwards."""

    def __init__(self, base=None):
        self.root = tempfile.mkdtemp(prefix="vantrel-load-", dir=base)
        self.work = os.path.join(self.root, "work")
        self.tmp = os.path.join(self.root, "tmp")
        os.mkdir(self.work)
        os.mkdir(self.tmp)

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


def fast_tmp_base():
    """Temporary files of the server go to a tmpfs where there is one: faster, and no disk."""
    if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
        return "/dev/shm"
    return None


# --- HTTP ---------------------------------------------------------------------------------


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def lines(self):
        return [l for l in self.body.split(b"\n") if l]


def read_response(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise Failure(f"the connection ended before an answer: {data[:200]!r}")
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for l in lines[1:]:
        name, _, value = l.partition(b":")
        headers[name.strip().lower().decode()] = value.strip().decode(errors="replace")
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise Failure("the connection ended inside an answer")
        rest += chunk
    return Response(status, headers, rest[:length])


def get(target, timeout=30):
    with socket.create_connection((HOST, PORT), timeout=timeout) as s:
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: {HOST}:{PORT}\r\n\r\n".encode())
        return read_response(s)


class Body:
    """A multipart body as a list of pieces; a piece is bytes, or (block, count) repeated."""

    def __init__(self, boundary=b"loadBoundary7MA4YWxkTrZu0gW"):
        self.boundary = boundary
        self.pieces = []

    def add(self, *pieces):
        self.pieces.extend(pieces)
        return self

    def file(self, filename, content, field=b"userfile"):
        """content: bytes, or (block, count)."""
        if isinstance(filename, str):
            filename = filename.encode()
        self.add(b"--" + self.boundary + b"\r\nContent-Disposition: form-data; name=\"" + field +
                 b"\"; filename=\"" + filename + b"\"\r\nContent-Type: application/octet-stream\r\n\r\n",
                 content, b"\r\n")
        return self

    def close(self):
        return self.add(b"--" + self.boundary + b"--\r\n")

    def __len__(self):
        return sum(len(p) if isinstance(p, bytes) else len(p[0]) * p[1] for p in self.pieces)

    def offsets(self):
        """Start and end of each piece in the body."""
        at, spans = 0, []
        for p in self.pieces:
            n = len(p) if isinstance(p, bytes) else len(p[0]) * p[1]
            spans.append((at, at + n))
            at += n
        return spans

    def chunks(self, limit=None):
        sent = 0
        for p in self.pieces:
            blocks = [p] if isinstance(p, bytes) else (p[0] for _ in range(p[1]))
            for b in blocks:
                if limit is not None and sent + len(b) > limit:
                    if limit > sent:
                        yield b[:limit - sent]
                    return
                sent += len(b)
                yield b


def upload_head(body, target="/upload"):
    return (f"POST {target} HTTP/1.1\r\nHost: {HOST}:{PORT}\r\n"
            f"Content-Type: multipart/form-data; boundary={body.boundary.decode()}\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()


def upload(body, timeout=600):
    with socket.create_connection((HOST, PORT), timeout=timeout) as s:
        try:
            s.sendall(upload_head(body))
            for c in body.chunks():
                s.sendall(c)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the server may answer and close before it has all of the body
        return read_response(s)


def cut_upload(body, cut, reset):
    """Sends the request up to byte `cut` (of head and body together), then goes away."""
    head = upload_head(body)
    s = socket.create_connection((HOST, PORT), timeout=60)
    try:
        if reset:  # an abortive close: the server sees a reset, not an end of stream
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        s.sendall(head[:cut])
        if cut > len(head):
            for c in body.chunks(cut - len(head)):
                s.sendall(c)
    finally:
        s.close()


def report_lines(data):
    """(position, size KiB, name) of every report line in the given bytes."""
    found = []
    for line in data.split(b"\n"):
        # The count text ends without a line break: the next text, of any request, follows it.
        m = REPORT.match(COUNT_TEXT.sub(b"", line))
        if m:
            found.append((int(m.group(2)), int(m.group(3)), m.group(4)))
    return found


def readable(socks):
    """The sockets that have something to read (an answer, or the server's close) right now."""
    p = select.poll()
    for s in socks:
        p.register(s, select.POLLIN)
    return [fd for fd, _ in p.poll(0)]


def wait_until(cond, seconds, step=0.05):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(step)
    return cond()


def raise_own_file_limit(n):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = max(n, soft)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, max(hard, want)))
    except (ValueError, OSError):
        if hard < n:
            raise Skip(f"the open-file limit can't be raised to {n} (hard limit {hard})")
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def pattern(seed, size):
    """size bytes that differ from seed to seed."""
    block = bytes((seed * 131 + i * 7) & 0xFF for i in range(4096))
    return (block * (size // 4096 + 1))[:size]


# --- the scenarios ------------------------------------------------------------------------


def scenario_idle(binary, long):
    """Idle kept connections held open while other clients upload and get the page."""
    n = 10000 if long else 1000
    raise_own_file_limit(n + 200)
    f = Folders()
    srv = Server(binary, f.work, f.tmp, nofile=n + 200)
    conns = []
    try:
        srv.assert_serves()
        before = srv.status("VmRSS")
        t0 = time.monotonic()
        for i in range(n):
            s = socket.create_connection((HOST, PORT), timeout=30)
            if i % 2 == 0:  # half of them had a request answered, then stayed
                s.sendall(f"GET / HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode())
                check(read_response(s).status == 200, "a kept connection's first request is answered")
            conns.append(s)
        opened = time.monotonic() - t0
        check(wait_until(lambda: srv.fds() >= n, 10), f"the server holds all {n} connections (it holds {srv.fds()})")
        held = srv.status("VmRSS")

        t0 = time.monotonic()
        for i in range(8):
            content = pattern(i, 300000 + i)
            r = upload(Body().file(f"idle{i}.bin", content).close())
            check(r.status == 200 and len(r.lines()) == 1, f"upload {i} answered with its report line")
            with open(os.path.join(f.work, f"idle{i}.bin"), "rb") as g:
                check(g.read() == content, f"upload {i} stored whole")
            srv.assert_serves()
        busy = time.monotonic() - t0

        # None was closed by the server, and any of them can still ask.
        woken = readable(conns)
        check(not woken, f"{len(woken)} idle connections were closed or written to")
        for s in (conns[1], conns[n // 2], conns[-1]):
            s.sendall(f"GET /x HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode())
            check(read_response(s).status == 200, "an idle connection is answered after its wait")
        log(f"idle: {n} connections opened in {opened:.1f} s; server VmRSS {mib(before)} before, "
            f"{mib(held)} with them ({(held - before) * 1024 / n:.0f} bytes each); "
            f"8 uploads and pages meanwhile in {busy:.2f} s")
    finally:
        for s in conns:
            s.close()
        srv.stop()
        f.remove()


def scenario_slowhead(binary, long):
    """Connections that send their request head one byte per second delay no other upload."""
    n = 1000
    seconds = 70 if long else 6
    raise_own_file_limit(n + 200)
    f = Folders(fast_tmp_base())
    srv = Server(binary, f.work, f.tmp, nofile=n + 200)
    slow = []
    stop = threading.Event()
    try:
        content = pattern(1, 1 << 20)

        def timed_upload(i):
            t = time.monotonic()
            r = upload(Body().file(f"s{i}.bin", content).close(), timeout=30)
            check(r.status == 200 and len(r.lines()) == 1, "the upload is answered")
            return time.monotonic() - t

        baseline = sorted(timed_upload(i) for i in range(5))
        # Each slow client's head, long enough that it is not done before the end of the run.
        head = f"GET /slow HTTP/1.1\r\nHost: {HOST}\r\nX-Pad: ".encode() + b"p" * (seconds + 10) + b"\r\n\r\n"
        for _ in range(n):
            slow.append(socket.create_connection((HOST, PORT), timeout=30))

        def trickle():
            for k in range(seconds):
                if stop.is_set():
                    return
                for s in slow:
                    s.send(head[k:k + 1])
                stop.wait(1)

        sender = threading.Thread(target=trickle)
        sender.start()
        during = []
        t_end = time.monotonic() + seconds
        i = 100
        while time.monotonic() < t_end and len(during) < 2000:
            during.append(timed_upload(i))
            i += 1
            time.sleep(0.05)
        stop.set()
        sender.join()
        check(srv.alive(), "the server runs")
        worst = max(during)
        median = sorted(during)[len(during) // 2]
        log(f"slowhead: {n} connections trickling a head for {seconds} s; 1 MiB uploads took "
            f"{baseline[2] * 1000:.1f} ms (median) before, {median * 1000:.1f} ms median and "
            f"{worst * 1000:.1f} ms worst of {len(during)} meanwhile")
        check(worst < max(2.0, 20 * baseline[-1]), f"an upload took {worst:.2f} s while slow heads trickled")
        # Their heads are never finished; the server still holds them all.
        woken = readable(slow)
        check(not woken, f"{len(woken)} slow connections were answered or closed")
    finally:
        stop.set()
        for s in slow:
            s.close()
        srv.stop()
        f.remove()


def scenario_cutoff(binary, long):
    """Uploads cut off at random points leave nothing behind."""
    n = 1000 if long else 100
    seed = int(os.environ.get("LOAD_SEED", "20250101"))
    rng = random.Random(seed)
    f = Folders(fast_tmp_base())
    srv = Server(binary, f.work, f.tmp)
    try:
        printed = srv.stdout()  # the address lines and the port line
        small = pattern(3, 5000)
        kinds = ["head", "part headers", "small part", "temp part"]
        counts = dict.fromkeys(kinds, 0)
        jobs = []
        for i in range(n):
            # One in ten is cut inside a part already streaming to its temporary file.
            kind = "temp part" if i % 10 == 9 else kinds[rng.randrange(3)]
            body = Body().file(f"cut{i}.txt", small)
            if kind == "temp part":
                body.file(f"big{i}.bin", (pattern(i, 1 << 20), BUDGET // (1 << 20) + 2))
            body.close()
            head = len(upload_head(body))
            spans = body.offsets()
            if kind == "head":
                cut = rng.randrange(1, head)
            elif kind == "part headers":
                cut = head + rng.randrange(1, spans[0][1])
            elif kind == "small part":
                cut = head + rng.randrange(spans[1][0], spans[1][1] + 2)
            else:  # past the budget: the part is being written to its temporary file
                cut = head + rng.randrange(spans[4][0] + BUDGET + 4096, spans[4][1])
            counts[kind] += 1
            jobs.append((body, cut, rng.random() < 0.3))

        errors = []
        lock = threading.Lock()

        def worker(k):
            for body, cut, reset in jobs[k::8]:
                try:
                    cut_upload(body, cut, reset)
                except OSError as e:
                    if not reset:  # the server may already have given up on a broken request
                        with lock:
                            errors.append(repr(e))

        threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
        seen = [0]
        done = threading.Event()

        def watch():  # temporary files do come and go while the cuts run
            while not done.is_set():
                seen[0] = max(seen[0], len(os.listdir(f.tmp)))
                time.sleep(0.002)

        watcher = threading.Thread(target=watch)
        watcher.start()
        t0 = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        took = time.monotonic() - t0
        done.set()
        watcher.join()
        check(seen[0] > 0, "some cut-off parts had reached their temporary file")
        check(not errors, f"client errors: {errors[:3]}")
        check(wait_until(lambda: not os.listdir(f.tmp), 30),
              f"temporary files remain: {os.listdir(f.tmp)[:5]}")
        check(not os.listdir(f.work), f"something was stored: {os.listdir(f.work)[:5]}")
        check(srv.stdout() == printed, f"something was printed: {srv.stdout()[len(printed):][:300]!r}")
        check(srv.alive(), "the server runs")
        srv.assert_serves()
        r = upload(Body().file("after.txt", small).close())
        check(r.status == 200 and len(r.lines()) == 1, "a whole upload afterwards is stored")
        with open(os.path.join(f.work, "after.txt"), "rb") as g:
            check(g.read() == small, "it is stored whole")
        log(f"cutoff: {n} uploads cut off (seed {seed}; " +
            ", ".join(f"{counts[k]} in {k}" for k in kinds) +
            f") in {took:.1f} s, up to {seen[0]} temporary files at a time: none left, nothing stored or printed, still serving")
    finally:
        srv.stop()
        f.remove()


def scenario_samename(binary, long):
    """Concurrent uploads of one stored name: the file is exactly one of them."""
    uploads = 32
    rounds = 10 if long else 2
    f = Folders(fast_tmp_base())
    srv = Server(binary, f.work, f.tmp)
    try:
        for rnd in range(rounds):
            # Distinct sizes in whole KiB, so each report line can be told by its size.
            contents = [pattern(rnd * 100 + i, (i + 1) * 96 * 1024) for i in range(uploads)]
            if rnd % 2 == 1:  # some past the budget, through temporary files
                for i in (3, 17):
                    contents[i] = pattern(rnd * 100 + i, BUDGET + (i + 1) * 1024)
            answers = [None] * uploads
            barrier = threading.Barrier(uploads)

            def one(i):
                barrier.wait()
                answers[i] = upload(Body().file("same.bin", contents[i]).close())

            threads = [threading.Thread(target=one, args=(i,)) for i in range(uploads)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            for i, r in enumerate(answers):
                check(r is not None and r.status == 200, f"upload {i} answered")
                lines = report_lines(r.body)
                check(len(lines) == 1 and lines[0][1] == len(contents[i]) // 1024,
                      f"upload {i}'s report line shows its own size: {r.body!r}")
            with open(os.path.join(f.work, "same.bin"), "rb") as g:
                stored = g.read()
            matches = [i for i, c in enumerate(contents) if c == stored]
            check(len(matches) == 1, f"round {rnd}: the file ({len(stored)} bytes) equals exactly one upload")
        console = report_lines(srv.stdout())
        check(len(console) == uploads * rounds, f"{len(console)} console report lines")
        check(wait_until(lambda: not os.listdir(f.tmp), 10), "no temporary file remains")
        log(f"samename: {rounds} rounds of {uploads} concurrent uploads of one name: "
            f"the file is byte-identical to one of them every time, every report line its own size")
    finally:
        srv.stop()
        f.remove()


def mount_tmpfs(path, size):
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", path],
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise Skip(f"no tmpfs can be mounted here ({r.stderr.strip() or r.returncode}); "
                   f"the full-disk runs need root with the right to mount")


def scenario_tmpfs(binary, long):
    """A working folder that fills up during a copy, and a full temporary folder."""
    if shutil.which("mount") is None or os.geteuid() != 0:
        raise Skip("the full-disk runs need root and mount(8) to make small tmpfs folders")
    f = Folders()
    mounted = []
    srv = None
    try:
        mount_tmpfs(f.work, "8m")
        mounted.append(f.work)
        mount_tmpfs(f.tmp, "4m")
        mounted.append(f.tmp)
        srv = Server(binary, f.work, f.tmp)

        # The working folder fills during the copy of a part held in memory.
        content = pattern(5, 12 << 20)
        r = upload(Body().file("big.bin", content).close())
        stored = os.path.join(f.work, "big.bin")
        size = os.path.getsize(stored)
        check(0 < size < len(content), f"the copy stopped when the folder was full ({size} bytes)")
        with open(stored, "rb") as g:
            check(g.read() == content[:size], "the stored file holds what was written")
        answer, console = report_lines(r.body), report_lines(srv.stdout())
        check(r.status == 200 and len(answer) == 1 and answer[0][1] == size // 1024,
              f"the answer's report line shows the stored size: {r.body!r}")
        check(len(console) == 1 and console[0][1] == size // 1024, "so does the console's")
        srv.assert_serves()
        os.remove(stored)
        r = upload(Body().file("small.txt", b"fits").close())
        check(len(r.lines()) == 1 and os.path.getsize(os.path.join(f.work, "small.txt")) == 4,
              "with room again, uploads are stored")
        log(f"tmpfs: an 8 MiB working folder filled during the copy of a 12 MiB file: {size} bytes "
            f"stored and reported as {size // 1024} KB on both")

        # The temporary folder is full: a part past the budget can't go anywhere.
        fd = os.open(os.path.join(f.tmp, "filler"), os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            for _ in range(1000):  # 4 MiB fill in at most 64
                os.write(fd, b"\0" * 65536)
        except OSError:
            pass
        finally:
            os.close(fd)
        printed = srv.stdout()
        r = upload(Body().file("huge.bin", (pattern(6, 1 << 20), 40)).close())
        check(r.status == 200 and r.body == b"", f"the form fails with the empty answer: {r.status} {r.body[:100]!r}")
        check("content-type" not in r.headers, "the empty answer has no content type")
        check(wait_until(lambda: os.listdir(f.tmp) == ["filler"], 10), f"leftovers: {os.listdir(f.tmp)}")
        check(sorted(os.listdir(f.work)) == ["small.txt"], f"nothing more stored: {os.listdir(f.work)}")
        check(srv.stdout() == printed, "nothing printed for the failed form")
        srv.assert_serves()
        log("tmpfs: with a full temporary folder a 40 MiB upload gets the empty answer, "
            "leaves nothing, prints nothing; the server goes on")
    finally:
        if srv:
            srv.stop()
        for m in reversed(mounted):
            subprocess.run(["umount", m], capture_output=True)
        f.remove()


def scenario_fdlimit(binary, long):
    """An upload of more files than may be open, and accepting when no descriptor is left."""
    files = 200 if long else 100
    f = Folders(fast_tmp_base())
    # What the server holds open by itself depends on its thread count: the limit leaves room
    # for 40 more.
    # The server makes some of its own lazily (an event queue per thread), so both counts are
    # taken after a first upload.
    def warm(srv):
        srv.assert_serves()
        check(len(upload(Body().file("warm.txt", b"w").close()).lines()) == 1, "a first upload")
        os.remove(os.path.join(f.work, "warm.txt"))
        time.sleep(0.3)
        return srv.fds()

    probe = Server(binary, f.work, f.tmp)
    try:
        limit = warm(probe) + 40
    finally:
        probe.stop()
    srv = Server(binary, f.work, f.tmp, nofile=limit)
    idle = []

    def open_kinds():
        """The server's descriptors: (files and devices, sockets). Event queues of threads that
        it makes on demand are not counted."""
        files, sockets = [], 0
        for fd in os.listdir(f"/proc/{srv.pid}/fd"):
            try:
                target = os.readlink(f"/proc/{srv.pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("/"):
                files.append(target)
            elif target.startswith("socket:"):
                sockets += 1
        return sorted(files), sockets

    try:
        warm(srv)
        base = open_kinds()
        printed = len(srv.stdout())
        body = Body()
        for i in range(files):
            body.file(f"f{i:03}.txt", f"file {i}\n".encode())
        r = upload(body.close())
        answer = report_lines(r.body)
        stored = len(answer)
        check(0 < stored < files, f"some files were stored before the limit ({stored})")
        check([a[0] for a in answer] == list(range(stored)), "the earlier files are reported in order")
        for i in range(stored):
            with open(os.path.join(f.work, f"f{i:03}.txt"), "rb") as g:
                check(g.read() == f"file {i}\n".encode(), f"file {i} stored")
        check(len(os.listdir(f.work)) == stored, "no later file was stored")
        out = srv.stdout()[printed:]
        check(out.startswith(f"总文件数：{files} 个文件".encode()), f"the count line: {out[:80]!r}")
        check(out.count(FAULT_LINE) == 1, "the recovery line appears once")
        check(out.endswith(FAULT_LINE), "after the report lines")
        check(len(report_lines(out)) == stored, "the console reports the same files")
        check(wait_until(lambda: open_kinds() == base, 5),
              f"every file of the upload is closed: {open_kinds()} open, {base} before")

        # More connections than descriptors: accepting fails for the moment and backs off.
        for _ in range(limit + 16):
            idle.append(socket.create_connection((HOST, PORT), timeout=10))
        wait_until(lambda: b"http: Accept error: " in srv.stderr() or not srv.alive(), 10)
        time.sleep(0.2)
        check(srv.alive(), f"the server ended when descriptors ran out: {srv.stderr()[-400:]!r}")
        check(b"http: Accept error: " in srv.stderr(), "the accept retry note")
        time.sleep(1.5)
        err = srv.stderr().decode(errors="replace")
        check("too many open files; retrying in 5ms" in err, f"the first note waits 5ms: {err[:300]!r}")
        check("retrying in 10ms" in err, "the next one twice as long")
        # Most of them go away (the ones still queued included); five stay held.
        for s in idle[:-5]:
            s.close()
        del idle[:-5]
        check(srv.alive(), "the server runs")
        t0 = time.monotonic()
        srv.assert_serves()
        recovered = time.monotonic() - t0
        for s in idle:
            s.close()
        idle.clear()
        check(wait_until(lambda: open_kinds() == base, 10),
              f"every connection is closed again: {open_kinds()} open, {base} before")
        notes = err.count("http: Accept error: ")
        log(f"fdlimit: limit {limit}: {stored} of {files} files stored and reported, one recovery line, "
            f"its files and sockets closed again ({len(base[0])} files, {base[1]} sockets open before "
            f"and after); accepting failed with {notes} back-off notes and "
            f"served again {recovered:.2f} s after descriptors were freed")
    finally:
        for s in idle:
            s.close()
        srv.stop()
        f.remove()


def scenario_memory(binary, long):
    """The server's memory during one huge upload and after many large ones."""
    huge = (4 << 30) if long else (256 << 20)
    rounds = 100 if long else 10
    f = Folders()  # the stored files go to disk, not to memory
    srv = Server(binary, f.work, f.tmp)
    try:
        srv.assert_serves()
        start = srv.status("VmRSS")
        block = pattern(7, 1 << 20)
        t0 = time.monotonic()
        r = upload(Body().file("huge.bin", (block, huge >> 20)).close())
        took = time.monotonic() - t0
        lines = report_lines(r.body)
        check(len(lines) == 1 and lines[0][1] == huge // 1024, f"the huge file is reported whole: {r.body!r}")
        stored = os.path.join(f.work, "huge.bin")
        check(os.path.getsize(stored) == huge, "and stored whole")
        with open(stored, "rb") as g:
            for at in (0, huge // 3 & ~0xFFFFF, huge - (1 << 20)):
                g.seek(at)
                check(g.read(1 << 20) == block, f"stored content at {at}")
        os.remove(stored)
        peak = srv.status("VmHWM")
        log(f"memory: VmRSS {mib(start)} at start; one {huge >> 20} MiB upload in {took:.1f} s "
            f"({huge / took / 2**20:.0f} MiB/s), peak VmHWM {mib(peak)}")
        check(peak < 48 * 1024, f"peak memory {mib(peak)} stays under 48 MiB")

        before = srv.status("VmRSS")
        content = (pattern(8, 1 << 20), 64)
        t1 = time.monotonic()
        for i in range(rounds):
            r = upload(Body().file("large.bin", content).close())
            check(len(report_lines(r.body)) == 1, f"upload {i} of 64 MiB answered")
        took2 = time.monotonic() - t1
        check(wait_until(lambda: not os.listdir(f.tmp), 10), "no temporary file remains")
        after = srv.status("VmRSS")
        peak2 = srv.status("VmHWM")
        log(f"memory: {rounds} uploads of 64 MiB in {took2:.1f} s: VmRSS {mib(before)} before, "
            f"{mib(after)} after, peak VmHWM {mib(peak2)}")
        check(after <= before + 4096, f"memory after the uploads ({mib(after)}) is back to before ({mib(before)})")
        check(peak2 < 48 * 1024, f"peak memory {mib(peak2)} stays under 48 MiB")
    finally:
        srv.stop()
        f.remove()


SCENARIOS = {
    "idle": scenario_idle,
    "slowhead": scenario_slowhead,
    "cutoff": scenario_cutoff,
    "samename": scenario_samename,
    "tmpfs": scenario_tmpfs,
    "fdlimit": scenario_fdlimit,
    "memory": scenario_memory,
}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--binary", required=True)
    p.add_argument("--long", action="store_true", help="the full sizes instead of the CI ones")
    p.add_argument("scenarios", nargs="+", choices=[*SCENARIOS, "all"])
    a = p.parse_args()
    names = list(SCENARIOS) if "all" in a.scenarios else a.scenarios
    binary = os.path.abspath(a.binary)
    failed = skipped = 0
    for name in names:
        t0 = time.monotonic()
        try:
            SCENARIOS[name](binary, a.long)
            log(f"PASS {name} ({time.monotonic() - t0:.1f} s)")
        except Skip as e:
            skipped += 1
            log(f"SKIP {name}: {e}")
        except Failure as e:
            failed += 1
            log(f"FAIL {name}: {e}")
        except OSError as e:  # a connection refused, reset or timed out: the server is gone or stuck
            failed += 1
            log(f"FAIL {name}: {type(e).__name__}: {e}")
    passed = len(names) - failed - skipped
    log(f"{passed} passed, {failed} failed" + (f", {skipped} skipped" if skipped else ""))
    if failed:
        return 1
    return SKIP if skipped and not passed else 0


if __name__ == "__main__":
    sys.exit(main())
