#!/usr/bin/env python3
"""Plays zelk's output in headless Chromium and checks what the browser shows.

For each case the driver writes a y4m clip with moving content, encodes it with the zelk
program, serves it with page.html from 127.0.0.1, and has Chromium (driven over the
DevTools protocol on a pipe) play it to the end and then seek to the middle of one frame.
The size, duration, frame counts and error events the page reports are checked against
what was encoded, and the frame the browser draws is compared with the one the deps'
ffmpeg decodes. On a failure the two frames are kept as PNG files in the artefact folder.

Exit status: 0 when every case passed, 1 when any failed, 77 when there is no Chromium.
"""

import argparse
import base64
import fcntl
import http.server
import json
import math
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import zlib

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))

WIDTH, HEIGHT = 320, 180  # 180 is not a multiple of 16: the stream crops
FPS = 25
FRAMES = 40
SEEK_FRAME = 23
MIN_PSNR = 30.0  # dB on RGB; leaves room for the two colour conversions

# name: (container, zelk options, the profile as ffprobe names it, whether it has B-frames)
CASES = {
    "baseline_mp4": ("mp4", ["--profile", "baseline"], "Constrained Baseline", False),
    "main_mp4": ("mp4", ["--profile", "main", "--bframes", "0"], "Main", False),
    "high_mp4": ("mp4", ["--profile", "high", "--bframes", "0"], "High", False),
    "main_bframes_mp4": ("mp4", ["--profile", "main", "--bframes", "3"], "Main", True),
    "high_bframes_mp4": ("mp4", ["--profile", "high", "--bframes", "3", "--b-pyramid", "normal"],
                         "High", True),
    "baseline_mkv": ("mkv", ["--profile", "baseline"], "Constrained Baseline", False),
    "high_bframes_mkv": ("mkv", ["--profile", "high", "--bframes", "3", "--b-pyramid", "normal"],
                         "High", True),
}
# Frames the browser drops while they are late are counted; a clip that loses some is
# played once more, so a busy machine does not fail the test, but a clip whose
# timestamps make frames late every time does.
PLAYS = 2

CHROMIUM_FLAGS = [
    "--headless=new", "--no-sandbox", "--disable-gpu", "--mute-audio",
    "--autoplay-policy=no-user-gesture-required", "--no-first-run",
    "--no-default-browser-check", "--disable-extensions", "--disable-sync",
    "--disable-background-networking", "--disable-component-update",
    "--disable-default-apps", "--disable-breakpad", "--password-store=basic",
    "--disable-features=Translate,MediaRouter,OptimizationHints",
    "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
    "--disable-backgrounding-occluded-windows", "--remote-debugging-pipe",
]


class Failure(Exception):
    pass


class BrowserGone(Failure):
    """The browser stopped answering: the cases left cannot run."""


# --- Input ---------------------------------------------------------------------------

def write_y4m(path):
    """Scrolling luma waves and drifting chroma waves: every frame differs from the next."""
    lut = [int(round(16 + 219 * (0.5 + 0.5 * math.sin(2 * math.pi * i / 64)))) for i in range(64)]
    lut_y = [int(round(16 + 219 * (0.5 + 0.5 * math.cos(2 * math.pi * i / 48)))) for i in range(48)]
    lut_c = [int(round(128 + 80 * math.sin(2 * math.pi * i / 80))) for i in range(80)]
    cw, ch = WIDTH // 2, HEIGHT // 2
    with open(path, "wb") as f:
        f.write(b"YUV4MPEG2 W%d H%d F%d:1 Ip A1:1 C420jpeg\n" % (WIDTH, HEIGHT, FPS))
        for t in range(FRAMES):
            f.write(b"FRAME\n")
            y = bytearray()
            for row in range(HEIGHT):
                yb = lut_y[(row + 3 * t) % 48]
                y += bytes((lut[(x + 5 * t) % 64] + yb) >> 1 for x in range(WIDTH))
            u = bytearray()
            v = bytearray()
            for row in range(ch):
                u += bytes(lut_c[(x + row + 2 * t) % 80] for x in range(cw))
                v += bytes(lut_c[(2 * x - row + 200 - 3 * t) % 80] for x in range(cw))
            f.write(bytes(y) + bytes(u) + bytes(v))


def run(cmd, what, timeout):
    try:
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise Failure("%s timed out after %d s: %s" % (what, timeout, " ".join(cmd)))
    if p.returncode != 0:
        raise Failure("%s failed (exit %d): %s\n%s" % (what, p.returncode, " ".join(cmd),
                                                       p.stderr.decode(errors="replace")[-2000:]))
    return p.stdout


def reference_frame(ffmpeg, clip, index):
    """Frame `index` in display order, as RGB24 from the deps' ffmpeg."""
    out = run([ffmpeg, "-hide_banner", "-loglevel", "error", "-i", clip, "-map", "0:v:0",
               "-vf", "select=eq(n\\,%d)" % index, "-fps_mode", "passthrough",
               "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
              "ffmpeg decoding frame %d" % index, 60)
    if len(out) != WIDTH * HEIGHT * 3:
        raise Failure("ffmpeg gave %d bytes for frame %d, expected %d" % (len(out), index,
                                                                        WIDTH * HEIGHT * 3))
    return out


def psnr_rgb(a, b):
    n = len(a)
    se = sum((x - y) * (x - y) for x, y in zip(a, b))
    if se == 0:
        return float("inf")
    return 10 * math.log10(255 * 255 * n / se)


def write_png(path, rgb, width, height):
    raw = b"".join(b"\0" + rgb[r * width * 3:(r + 1) * width * 3] for r in range(height))

    def chunk(kind, data):
        c = kind + data
        return len(data).to_bytes(4, "big") + c + (zlib.crc32(c) & 0xffffffff).to_bytes(4, "big")

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", width.to_bytes(4, "big") + height.to_bytes(4, "big") +
                      bytes([8, 2, 0, 0, 0])))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


# --- Local server ----------------------------------------------------------------------

class Handler(http.server.SimpleHTTPRequestHandler):
    """Files of one folder, with byte ranges, as the media element asks for them."""

    extensions_map = {".html": "text/html", ".mp4": "video/mp4", ".mkv": "video/x-matroska",
                      "": "application/octet-stream"}

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.translate_path(self.path)
        if not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            data = f.read()
        start, end = 0, len(data) - 1
        rng = self.headers.get("Range")
        status = 200
        if rng and rng.startswith("bytes="):
            first, _, last = rng[6:].split(",")[0].partition("-")
            try:
                if first:
                    start = int(first)
                    end = min(int(last), end) if last else end
                else:
                    start = max(0, len(data) - int(last))
            except ValueError:
                self.send_error(400)
                return
            if start > end:
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % len(data))
                self.end_headers()
                return
            status = 206
        self.send_response(status)
        self.send_header("Content-Type", self.guess_type(path))
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(end - start + 1))
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, len(data)))
        self.end_headers()
        self.wfile.write(data[start:end + 1])


def start_server(folder):
    handler = lambda *a, **k: Handler(*a, directory=folder, **k)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


# --- Browser ---------------------------------------------------------------------------

class Browser:
    """Chromium driven over the DevTools protocol on fds 3 and 4, messages ending in NUL."""

    def __init__(self, chromium_dir, profile, log_path):
        binary = os.path.join(chromium_dir, "usr", "lib", "chromium", "chromium")
        if not os.access(binary, os.X_OK):
            raise FileNotFoundError(binary)
        env = dict(os.environ)
        lib = os.path.join(chromium_dir, "lib")
        env["LD_LIBRARY_PATH"] = lib + (":" + env["LD_LIBRARY_PATH"]
                                        if env.get("LD_LIBRARY_PATH") else "")
        to_r, to_w = os.pipe()
        from_r, from_w = os.pipe()

        def child_fds():
            # Above every fd in use first, so that neither end is 3 or 4 when moved there.
            r = fcntl.fcntl(to_r, fcntl.F_DUPFD, 10)
            w = fcntl.fcntl(from_w, fcntl.F_DUPFD, 10)
            os.dup2(r, 3)
            os.dup2(w, 4)
            os.close(r)
            os.close(w)

        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(
            [binary] + CHROMIUM_FLAGS + ["--user-data-dir=" + profile, "about:blank"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log, env=env,
            preexec_fn=child_fds, close_fds=False)
        os.close(to_r)
        os.close(from_w)
        self.wfd, self.rfd = to_w, from_r
        self.buf = b""
        self.next_id = 0
        self.events = []
        self.session = None

    def close(self):
        if self.proc.poll() is None:
            try:
                self.send("Browser.close", timeout=5)
            except Failure:
                pass
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        os.close(self.wfd)
        os.close(self.rfd)
        self.log.close()

    def _read_message(self, deadline, what):
        while b"\0" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise BrowserGone("timed out waiting for the browser: %s" % what)
            ready, _, _ = select.select([self.rfd], [], [], left)
            if not ready:
                continue
            data = os.read(self.rfd, 1 << 20)
            if not data:
                raise BrowserGone("the browser closed its pipe (exit %s) while %s" %
                              (self.proc.poll(), what))
            self.buf += data
        msg, _, self.buf = self.buf.partition(b"\0")
        return json.loads(msg)

    def send(self, method, params=None, timeout=30, session=True):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            msg["sessionId"] = self.session
        data = json.dumps(msg).encode() + b"\0"
        while data:
            data = data[os.write(self.wfd, data):]
        deadline = time.monotonic() + timeout
        while True:
            reply = self._read_message(deadline, method)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise Failure("%s: %s" % (method, reply["error"]))
                return reply.get("result", {})
            if "method" in reply:
                self.events.append(reply)

    def wait_event(self, method, timeout):
        deadline = time.monotonic() + timeout
        while True:
            for i, e in enumerate(self.events):
                if e["method"] == method:
                    return self.events.pop(i)
            self.events.append(self._read_message(deadline, "waiting for " + method))

    def open_page(self, url, timeout):
        target = self.send("Target.createTarget", {"url": "about:blank"}, session=False)
        attached = self.send("Target.attachToTarget",
                             {"targetId": target["targetId"], "flatten": True}, session=False)
        self.session = attached["sessionId"]
        self.send("Page.enable")
        self.send("Runtime.enable")
        self.send("Page.navigate", {"url": url})
        self.wait_event("Page.loadEventFired", timeout)

    def evaluate(self, expression, timeout):
        r = self.send("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                           "returnByValue": True}, timeout=timeout)
        if "exceptionDetails" in r:
            raise Failure("the page threw: %s" % json.dumps(r["exceptionDetails"])[:2000])
        return r["result"].get("value")

    def console_text(self):
        lines = []
        for e in self.events:
            if e["method"] == "Runtime.consoleAPICalled":
                lines.append(" ".join(str(a.get("value", a.get("description", "")))
                                      for a in e["params"]["args"]))
            elif e["method"] == "Runtime.exceptionThrown":
                lines.append(json.dumps(e["params"]["exceptionDetails"])[:500])
        return "\n".join(lines)


# --- Cases -----------------------------------------------------------------------------

def probe(ffprobe, clip):
    """The stream's profile and the picture types in display order."""
    out = run([ffprobe, "-v", "error", "-select_streams", "v:0", "-show_entries",
               "stream=profile:frame=pict_type", "-of", "json", clip], "ffprobe " + clip, 60)
    info = json.loads(out)
    streams = info.get("streams") or [{}]
    return streams[0].get("profile"), "".join(f.get("pict_type", "?")
                                             for f in info.get("frames", []))


def playback_problems(r):
    problems = []
    if r.get("failure"):
        problems.append(r["failure"])
    if r.get("errors"):
        problems.append("error events: %s" % r["errors"])
    if (r.get("width"), r.get("height")) != (WIDTH, HEIGHT):
        problems.append("size %sx%s, expected %dx%d" % (r.get("width"), r.get("height"),
                                                        WIDTH, HEIGHT))
    duration = FRAMES / FPS
    if r.get("duration") is None or abs(r["duration"] - duration) > 0.5 / FPS:
        problems.append("duration %s s, expected %.3f s" % (r.get("duration"), duration))
    if r.get("failure"):
        return problems
    if not r.get("ended"):
        problems.append("did not play to the end")
    if r.get("totalVideoFrames") != FRAMES:
        problems.append("%s frames decoded, expected %d" % (r.get("totalVideoFrames"), FRAMES))
    # Each frame presented is one of the clip's, later than the one before.
    times = r.get("mediaTimes") or []
    indices = [t * FPS for t in times]
    if any(abs(i - round(i)) > 0.01 for i in indices):
        problems.append("frames presented at times that are no frame's: %s" % times)
    if any(b <= a for a, b in zip(indices, indices[1:])):
        problems.append("frames presented out of order: %s" % times)
    if not indices or round(indices[-1]) != FRAMES - 1:
        problems.append("the last frame presented is at %s s, expected frame %d at %.3f s" % (
            times[-1] if times else None, FRAMES - 1, (FRAMES - 1) / FPS))
    return problems


def check_case(name, args, work, browser, base_url):
    container, options, profile, bframes = CASES[name]
    clip = os.path.join(work, "site", name + "." + container)
    run([args.zelk, "--quiet", "--crf", "18"] + options + ["-o", clip, args.y4m],
        "zelk encoding " + name, 120)
    problems = []
    got_profile, types = probe(args.ffprobe, clip)
    if got_profile != profile:
        problems.append("ffprobe reads profile %s, expected %s" % (got_profile, profile))
    if len(types) != FRAMES or ("B" in types) != bframes:
        problems.append("ffprobe reads picture types %s: expected %d frames %s B-frames" % (
            types, FRAMES, "with" if bframes else "without"))

    seek_time = (SEEK_FRAME + 0.5) / FPS
    expression = "playClip(%s, %r, %d)" % (json.dumps(base_url + name + "." + container),
                                           seek_time, args.timeout * 1000)
    for attempt in range(PLAYS):
        r = browser.evaluate(expression, args.timeout * 5)
        if not r.get("droppedVideoFrames"):
            break
        print("browser: %s: %d frames dropped on play %d" % (name, r["droppedVideoFrames"],
                                                             attempt + 1), flush=True)
    summary = {k: v for k, v in r.items() if k not in ("rgba", "mediaTimes")}
    summary["presented"] = len(r.get("mediaTimes") or [])
    summary["types"] = types
    problems += playback_problems(r)
    if r.get("droppedVideoFrames"):
        problems.append("%d frames dropped on each of %d plays" % (r["droppedVideoFrames"],
                                                                   PLAYS))
    if r.get("rgba"):
        rgba = base64.b64decode(r["rgba"])
        if len(rgba) != WIDTH * HEIGHT * 4:
            problems.append("the drawn frame has %d bytes" % len(rgba))
        else:
            shown = bytes(b for i, b in enumerate(rgba) if i % 4 != 3)
            refs = {i: reference_frame(args.ffmpeg, clip, i)
                    for i in (SEEK_FRAME - 1, SEEK_FRAME, SEEK_FRAME + 1)}
            scores = {i: psnr_rgb(shown, ref) for i, ref in refs.items()}
            summary["psnr"] = {str(k): round(v, 2) for k, v in scores.items()}
            # The frame shown must be the one at that time, not merely close to it.
            if scores[SEEK_FRAME] < MIN_PSNR or max(scores, key=scores.get) != SEEK_FRAME:
                problems.append("frame at %.3f s: PSNR %.2f dB against frame %d (at least %.1f), "
                                "%.2f / %.2f dB against its neighbours" % (
                                    seek_time, scores[SEEK_FRAME], SEEK_FRAME, MIN_PSNR,
                                    scores[SEEK_FRAME - 1], scores[SEEK_FRAME + 1]))
                os.makedirs(args.artefacts, exist_ok=True)
                for who, rgb in (("browser", shown), ("ffmpeg", refs[SEEK_FRAME])):
                    png = os.path.join(args.artefacts, "%s-frame%d-%s.png" % (name, SEEK_FRAME,
                                                                            who))
                    write_png(png, rgb, WIDTH, HEIGHT)
                    problems.append("kept " + png)
    elif not r.get("failure"):
        problems.append("the page returned no frame")
    print("browser: %s: %s" % (name, json.dumps(summary)), flush=True)
    return problems


def find_chromium(given):
    if given is not None:
        return given or None  # empty: left out on purpose
    if os.environ.get("ZELK_CHROMIUM_DIR"):
        return os.environ["ZELK_CHROMIUM_DIR"]
    cache = os.environ.get("ZELK_DEPS_CACHE",
                           os.path.join(os.environ.get("HOME", "/root"), ".cache", "zelk-deps"))
    try:
        with open(os.path.join(cache, "chromium-current")) as f:
            return os.path.join(cache, f.readline().strip())
    except OSError:
        return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--zelk", required=True, help="the zelk program")
    ap.add_argument("--ffmpeg", required=True, help="the deps' ffmpeg")
    ap.add_argument("--ffprobe", help="the deps' ffprobe (default: next to ffmpeg)")
    ap.add_argument("--chromium-dir", help="folder install-deps.sh unpacked Chromium into "
                    "(default: $ZELK_CHROMIUM_DIR or the deps cache; empty: skip)")
    ap.add_argument("--artefacts", default="browser-artefacts",
                    help="where frames of failed cases go")
    ap.add_argument("--timeout", type=int, default=10,
                    help="seconds for each step of a playback")
    ap.add_argument("cases", nargs="*", help="cases to run (default: all): " + " ".join(CASES))
    args = ap.parse_args()
    args.ffprobe = args.ffprobe or os.path.join(os.path.dirname(args.ffmpeg), "ffprobe")
    cases = args.cases or list(CASES)
    for c in cases:
        if c not in CASES:
            ap.error("unknown case %s" % c)

    chromium = find_chromium(args.chromium_dir)
    if not chromium or not os.path.isdir(chromium):
        print("browser: no Chromium (run scripts/install-deps.sh, or set ZELK_CHROMIUM_DIR); "
              "skipped", flush=True)
        print("browser: 0 passed, 0 failed, %d skipped" % len(cases), flush=True)
        return SKIP

    work = tempfile.mkdtemp(prefix="zelk-browser.")
    failed = []
    browser = None
    server = None
    try:
        os.makedirs(os.path.join(work, "site"))
        shutil.copy(os.path.join(HERE, "page.html"), os.path.join(work, "site", "page.html"))
        args.y4m = os.path.join(work, "input.y4m")
        write_y4m(args.y4m)
        # The browser starts before the server's thread, as its launch forks.
        browser = Browser(chromium, os.path.join(work, "profile"),
                          os.path.join(work, "chromium.log"))
        server = start_server(os.path.join(work, "site"))
        base_url = "http://127.0.0.1:%d/" % server.server_address[1]
        browser.open_page(base_url + "page.html", args.timeout)
        gone = None
        for name in cases:
            if gone:
                problems = ["not run: " + gone]
            else:
                try:
                    problems = check_case(name, args, work, browser, base_url)
                except BrowserGone as e:
                    gone = str(e)
                    problems = [gone]
                except Failure as e:
                    problems = [str(e)]
            if problems:
                failed.append(name)
                for p in problems:
                    print("browser: %s FAILED: %s" % (name, p), flush=True)
            else:
                print("browser: %s passed" % name, flush=True)
    except (Failure, OSError) as e:
        print("browser: FAILED: %s" % e, flush=True)
        failed = list(cases)
    finally:
        if browser:
            text = browser.console_text()
            browser.close()
            if failed:
                if text:
                    print("browser: page console:\n" + text)
                with open(os.path.join(work, "chromium.log"), errors="replace") as f:
                    # Without a session bus it complains on every start; that is no news.
                    lines = [l for l in f if "dbus" not in l]
                print("browser: Chromium's log (tail):\n" + "".join(lines[-30:]), flush=True)
        if server:
            server.shutdown()
        shutil.rmtree(work, ignore_errors=True)
    passed = len([c for c in cases if c not in failed])
    print("browser: %d passed, %d failed, 0 skipped" % (passed, len(cases) - passed), flush=True)
    return 1 if failed else 0


def on_term(signum, frame):
    # Leave through the cleanup, which closes the browser and removes the work folder.
    raise SystemExit("browser: stopped by signal %d" % signum)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, on_term)
    sys.exit(main())
