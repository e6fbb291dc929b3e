#!/usr/bin/env python3
"""The fake upstream services that scripts/monitoring-test points the server under test at.
Standard library only.

  fake_upstreams.py instance PORT_FILE SLUG...   another tarny-server's /api/data, with a
                                                 weather text for each SLUG (the source of
                                                 the indirect mode)
  fake_upstreams.py radar PORT_FILE              the radar image service: a small PNG for any
                                                 GET
  fake_upstreams.py ntp PORT_FILE                an NTP server on UDP with a good margin

Each binds 127.0.0.1 on a port of the kernel's choosing, writes the port to PORT_FILE once it
listens, and serves until it is stopped.
"""

import http.server
import json
import os
import socket
import struct
import sys
import time
import urllib.parse
import zlib

# Nothing written beside the scripts (no __pycache__): the source package takes every file
# that git does not ignore.
sys.dont_write_bytecode = True
import ntp_query  # noqa: E402


def write_port(port_file, port):
    # Renamed into place, so the reader never sees half a number.
    partial = port_file + ".partial"
    with open(partial, "w", encoding="ascii") as out:
        out.write(f"{port}\n")
    os.replace(partial, port_file)


def weather_texts(slugs):
    """Weather texts as the other instance stores them: an Open-Meteo answer for the first
    point, a sensor-data answer for the others, each as JSON text."""
    now = int(time.time())
    texts = {}
    for i, slug in enumerate(slugs):
        if i == 0:
            document = {
                "latitude": 52.37,
                "longitude": 4.89,
                "timezone": "Europe/Berlin",
                "current": {
                    "time": time.strftime("%Y-%m-%dT%H:%M", time.gmtime(now)),
                    "interval": 900,
                    "temperature_2m": 12.4,
                    "relative_humidity_2m": 81,
                    "surface_pressure": 1013.2,
                    "dew_point_2m": 9.2,
                },
            }
        else:
            document = {"sensor_data": {"temp": 2153, "humi": 4512, "pres": 101325, "time": now}}
        texts[slug] = json.dumps(document, separators=(",", ":"))
    return texts


def small_png():
    """A valid 1 x 1 grey PNG."""

    def chunk(kind, data):
        body = kind + data
        return struct.pack("!I", len(data)) + body + struct.pack("!I", zlib.crc32(body))

    header = struct.pack("!IIBBBBB", 1, 1, 8, 0, 0, 0, 0)  # 8-bit greyscale
    pixels = zlib.compress(b"\x00\x80")  # filter byte, one pixel
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", pixels)
            + chunk(b"IEND", b""))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, text, *args):
        sys.stderr.write(f"{self.log_date_time_string()} {text % args}\n")

    def answer(self, status, media_type, body):
        self.send_response(status)
        self.send_header("Content-Type", media_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def serve_http(port_file, handler):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    write_port(port_file, server.server_address[1])
    server.serve_forever()


def serve_instance(port_file, slugs):
    class Instance(Handler):
        def do_GET(self):
            if urllib.parse.urlsplit(self.path).path != "/api/data":
                self.answer(404, "text/plain", b"not found\n")
                return
            # The members of the server's own snapshot; the indirect mode reads `weather`.
            snapshot = {
                "accuracy": "2",
                "buienradar": "",
                "external_data_method": "direct",
                "external_data_url": "",
                "platform_arch": "amd64",
                "platform_os": "debian",
                "platform_version": "0.0.0",
                "weather": weather_texts(slugs),
            }
            self.answer(200, "application/json", json.dumps(snapshot).encode())

    serve_http(port_file, Instance)


def serve_radar(port_file):
    image = small_png()

    class Radar(Handler):
        def do_GET(self):
            self.answer(200, "image/png", image)

    serve_http(port_file, Radar)


def serve_ntp(port_file):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    write_port(port_file, sock.getsockname()[1])
    while True:
        request, client = sock.recvfrom(1024)
        # A synchronised stratum-2 server, synchronised 16 s ago: 2 ms of root delay and 1 ms
        # of root dispersion make a margin of 2 ms, far inside every limit.
        reply = ntp_query.server_reply(request, time.time(), stratum=2, root_delay=0.002,
                                       root_dispersion=0.001, reference_age=16)
        if reply:  # only client requests get an answer
            sock.sendto(reply, client)


def main(argv):
    kind, args = (argv[1], argv[2:]) if len(argv) > 1 else ("", [])
    if kind == "instance" and len(args) >= 2:
        serve_instance(args[0], args[1:])
    elif kind == "radar" and len(args) == 1:
        serve_radar(args[0])
    elif kind == "ntp" and len(args) == 1:
        serve_ntp(args[0])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except KeyboardInterrupt:
        sys.exit(130)
