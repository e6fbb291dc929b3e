#!/usr/bin/env python3
"""The checks' NTP client, and the NTP packet as the checks write and read it (the fake NTP
server of fake_upstreams.py answers with server_reply). Standard library only.

  ntp_query.py [HOST[:PORT]]   one client request (default 127.0.0.1:123), one second for the
                               answer; prints the fields of the answer that the server checks:
                               leap L, stratum S, root delay D ms, root dispersion E ms

Exit status 1, with the reason on standard error, when no answer came.
"""

import socket
import struct
import sys
import time

EPOCH_OFFSET = 2208988800  # 1900-01-01, NTP's epoch, to 1970-01-01
# The 48 bytes of an NTP header: leap, version and mode; stratum; poll; precision; root delay
# and root dispersion (16.16 fixed point seconds); reference id; reference, origin, receive and
# transmit timestamps (32.32 fixed point seconds since 1900).
HEADER = struct.Struct("!BBbbII4sQQQQ")
CLIENT, SERVER = 3, 4


def timestamp(unix_time):
    """A Unix time as an NTP timestamp."""
    seconds = int(unix_time)
    fraction = int((unix_time - seconds) * 2**32) & 0xFFFFFFFF
    return ((seconds + EPOCH_OFFSET) << 32) | fraction


def short(seconds):
    """Seconds as the 16.16 fixed point of the root delay and dispersion."""
    return round(seconds * 65536)


def client_request():
    """A version 4 client request, with the transmit time that the answer must echo."""
    request = bytearray(HEADER.size)
    request[0] = (4 << 3) | CLIENT
    struct.pack_into("!Q", request, 40, timestamp(time.time()))
    return bytes(request)


def server_reply(request, received, stratum, root_delay, root_dispersion, reference_age):
    """A synchronised server's answer to a client REQUEST received at Unix time RECEIVED (the
    delay, dispersion and reference age in seconds); None for anything but a client request."""
    if len(request) < HEADER.size or request[0] & 0x7 != CLIENT:
        return None
    version = (request[0] >> 3) & 0x7
    return HEADER.pack(
        (0 << 6) | (version << 3) | SERVER,  # no leap warning, the client's version
        stratum,
        struct.unpack("!b", request[2:3])[0],  # the client's poll
        -20,  # precision, about a microsecond
        short(root_delay),
        short(root_dispersion),
        b"\x7f\x00\x00\x01",  # reference id
        timestamp(received - reference_age),
        struct.unpack("!Q", request[40:48])[0],  # origin: the client's transmit time
        timestamp(received),
        timestamp(time.time()),
    )


def describe(reply):
    """The fields of an answer that the server checks, as one line."""
    delay, dispersion = struct.unpack("!iI", reply[4:12])
    return (f"leap {reply[0] >> 6}, stratum {reply[1]}, root delay {delay / 65.536:.3f} ms, "
            f"root dispersion {dispersion / 65.536:.3f} ms")


def query(host, port, timeout=1.0):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.settimeout(timeout)
        sock.sendto(client_request(), (host, port))
        return sock.recv(512)


def main(argv):
    if len(argv) > 2 or (len(argv) == 2 and argv[1].startswith("-")):
        print(__doc__, file=sys.stderr)
        return 2
    host, _, port = (argv[1] if len(argv) == 2 else "127.0.0.1").partition(":")
    try:
        reply = query(host, int(port or 123))
    except OSError as error:
        print(f"ntp_query: no answer from {host}:{port or 123}: {error}", file=sys.stderr)
        return 1
    print(describe(reply))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
