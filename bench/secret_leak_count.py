#!/usr/bin/env python3
"""How many spellings of a provider key that a refusal quotes reach what the completion-model layer
reports, per back end: bench/secret_leak_count.sh drives it (see there).

usage: secret_leak_count.py PROBE [PROBE...]

Each PROBE is a kestrovan-llm-probe binary. A loopback server stands in for all six back ends and
answers every request with 401 and a body that quotes the key in one spelling, in the back end's
own JSON error shape or as an HTML page. A spelling leaks when any 8-byte run of the key reaches the
probe's output: whatever the case of its letters, or once the output's percent-encoded, HTML and
base64 forms are decoded. Prints one table per probe and, with several, the leaks side by side.
"""

import base64
import binascii
import concurrent.futures
import html
import http.server
import json
import os
import re
import subprocess
import sys
import threading
import urllib.parse

KEY = "sk-proj-Q7fZ3kLm9XvB2nRt8YwE5aJc1HdG6pUs"
RUN = 8
BACKENDS = ["openrouter", "openai", "openai_compatible", "anthropic", "gemini", "ollama"]
WORKERS = int(os.environ.get("SECRET_LEAK_WORKERS", "4"))


def spellings():
    """(name, text that quotes the key) for every spelling."""
    out = []
    for n in range(RUN, len(KEY) + 1):
        out.append((f"cut at {n}", f"Incorrect API key provided: {KEY[:n]}... is not valid."))
    for k in range(1, len(KEY) - RUN + 1):
        out.append((f"without {k} first bytes", f"Incorrect API key provided: ...{KEY[k:]}."))
    out.append(("upper-cased", f"Incorrect API key provided: {KEY.upper()}."))
    mixed = "".join(c.upper() if i % 2 else c.lower() for i, c in enumerate(KEY))
    out.append(("mixed case", f"Incorrect API key provided: {mixed}."))
    # The key alone, then "user:key" with user names that put the key at each of the three
    # alignments of base64's groups of three bytes.
    for user in ["", "admin:", "bob:", "user:"]:
        plain = (user + KEY).encode()
        label = f'"{user}key"' if user else "the key"
        out.append((f"base64 of {label}", f"Basic {base64.b64encode(plain).decode()} was refused."))
        urlsafe = base64.urlsafe_b64encode(plain).decode().rstrip("=")
        out.append((f"URL-safe base64 of {label}", f"Token {urlsafe} was refused."))
    upper_hex = "".join(f"%{b:02X}" for b in KEY.encode())
    out.append(("percent-encoded", f"Rejected key={upper_hex} in the query."))
    out.append(("percent-encoded, lower-case hex", f"Rejected key={upper_hex.lower()} in the query."))
    return out


def json_refusal(backend, text):
    """The back end's own error body for a refused key (see shared/PROTOCOLS.md)."""
    if backend == "anthropic":
        body = {"type": "error", "error": {"type": "authentication_error", "message": text}}
    elif backend == "gemini":
        body = {"error": {"code": 401, "message": text, "status": "UNAUTHENTICATED"}}
    elif backend == "ollama":
        body = {"error": text}
    elif backend == "openrouter":
        body = {"error": {"code": 401, "message": text}}
    else:
        body = {"error": {"message": text, "type": "invalid_request_error", "param": None,
                          "code": "invalid_api_key"}}
    return json.dumps(body)


def html_refusal(text):
    return ("<html><head><title>401 Unauthorized</title></head><body><h1>401</h1><p>"
            + html.escape(text) + "</p></body></html>")


class Cases:
    """The body of each case, by the number its endpoint's path begins with."""

    def __init__(self):
        self.bodies = {}
        self.lock = threading.Lock()

    def add(self, body, content_type):
        with self.lock:
            number = len(self.bodies)
            self.bodies[number] = (body.encode(), content_type)
            return number

    def get(self, number):
        with self.lock:
            return self.bodies.get(number)


def serve(cases):
    class Refusal(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def answer(self):
            length = int(self.headers.get("Content-Length") or 0)
            if length:
                self.rfile.read(length)
            match = re.match(r"/case/(\d+)/", self.path)
            found = cases.get(int(match.group(1))) if match else None
            body, content_type = found if found else (b"unknown case", "text/plain")
            self.send_response(401 if found else 404)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)

        do_POST = answer
        do_GET = answer

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Refusal)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def texts_of(output):
    """The output as it stands and every string of its JSON lines, unescaped."""
    texts = [output]

    def strings(value):
        if isinstance(value, str):
            texts.append(value)
        elif isinstance(value, list):
            for item in value:
                strings(item)
        elif isinstance(value, dict):
            for item in value.values():
                strings(item)

    for line in output.splitlines():
        try:
            strings(json.loads(line))
        except ValueError:
            pass
    return texts


RUNS = [KEY[i:i + RUN].lower() for i in range(len(KEY) - RUN + 1)]
BASE64_TOKEN = re.compile(r"[A-Za-z0-9+/_-]{11,}")


def holds_run(text):
    lowered = text.lower()
    return any(run in lowered for run in RUNS)


def decoded_base64(token):
    """The bytes of `token` read as base64 from each of its first four characters."""
    standard = token.replace("-", "+").replace("_", "/")
    for start in range(4):
        part = standard[start:]
        part = part[:len(part) - len(part) % 4]
        if len(part) < 12:
            continue
        try:
            yield base64.b64decode(part, validate=True).decode("latin-1")
        except (binascii.Error, ValueError):
            continue


def leaks(output):
    for text in texts_of(output):
        for form in (text, urllib.parse.unquote(text), html.unescape(text)):
            if holds_run(form):
                return True
            for token in BASE64_TOKEN.findall(form):
                if any(holds_run(decoded) for decoded in decoded_base64(token)):
                    return True
    return False


def run_probe(probe, backend, port, case):
    request = {"provider": backend, "endpoint": f"http://127.0.0.1:{port}/case/{case}", "key": KEY,
               "model": "m-1", "prompt": "Hi", "stream": False}
    done = subprocess.run([probe], input=json.dumps(request).encode(), capture_output=True, timeout=120)
    output = done.stdout.decode("utf-8", "replace")
    if done.returncode != 1 or "refused the request with status 401" not in output:
        raise RuntimeError(f"{probe} ({backend}, case {case}) did not report the refusal: "
                           f"status {done.returncode}, {output.strip()[:300]}")
    return output


def count(probe, port, cases, spelled):
    """{backend: {body kind: (leaking names, total)}} for one probe."""
    jobs = []
    for backend in BACKENDS:
        for kind in ("JSON", "HTML"):
            for name, text in spelled:
                body = json_refusal(backend, text) if kind == "JSON" else html_refusal(text)
                case = cases.add(body, "application/json" if kind == "JSON" else "text/html")
                jobs.append((backend, kind, name, case))
    results = {backend: {"JSON": [], "HTML": []} for backend in BACKENDS}
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        outputs = pool.map(lambda job: run_probe(probe, job[0], port, job[3]), jobs)
        for (backend, kind, name, _), output in zip(jobs, outputs):
            if leaks(output):
                results[backend][kind].append(name)
    return results


def describe(names, leaking):
    """The leaking spellings by name, or those that do not leak when they are fewer."""
    listed = [name for name in names if (name in leaking) == (len(leaking) * 2 <= len(names))]
    shown = ", ".join(listed[:6]) + (f", ... ({len(listed)} in all)" if len(listed) > 6 else "")
    if not listed:
        return "none" if not leaking else "all"
    return shown if len(leaking) * 2 <= len(names) else "all but " + shown


def main():
    probes = sys.argv[1:]
    if not probes:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    spelled = spellings()
    # The count means nothing if a spelling as quoted is not found.
    unseen = [name for name, text in spelled if not leaks(text) or not leaks(html_refusal(text))]
    if unseen:
        print("secret_leak_count.py: the leak test misses " + ", ".join(unseen), file=sys.stderr)
        return 1
    cases = Cases()
    server = serve(cases)
    port = server.server_address[1]
    total = len(spelled)
    print(f"key of {len(KEY)} bytes, {total} spellings in each of a JSON and an HTML refusal, six back ends")
    tables = []
    for probe in probes:
        results = count(probe, port, cases, spelled)
        tables.append(results)
        print(f"\n{probe}: spellings leaking / total")
        print(f"  {'back end':<18}{'JSON':>8}{'HTML':>8}   leaking spellings")
        for backend in BACKENDS:
            row = results[backend]
            leaking = set(row["JSON"]) | set(row["HTML"])
            shown = describe([name for name, _ in spelled], leaking)
            print(f"  {backend:<18}{len(row['JSON']):>4}/{total:<3}{len(row['HTML']):>4}/{total:<3}  {shown}")
    leaking = sum(len(tables[-1][b][k]) for b in BACKENDS for k in ("JSON", "HTML"))
    everything = total * 2 * len(BACKENDS)
    if len(tables) > 1:
        print("\nleaking spellings per back end, JSON + HTML, " + " -> ".join(
            f"probe {i + 1}" for i in range(len(tables))))
        for backend in BACKENDS:
            figures = " -> ".join(
                f"{len(t[backend]['JSON']) + len(t[backend]['HTML'])}/{2 * total}" for t in tables)
            print(f"  {backend:<18}{figures}")
    server.shutdown()
    print(f"\nlast probe: {leaking} of {everything} refusals leak a run of {RUN} bytes of the key")
    print(f"leaking={leaking} total={everything}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
