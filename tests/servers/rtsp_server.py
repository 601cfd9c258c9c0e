"""GStreamer's RTSP server on three free loopback ports, serving one short
WAV file (made here) at /clip: an open listener, one that asks for Basic
authentication and one that asks for Digest. OPTIONS needs no login on any.

Runs as its own process (GStreamer wants its main loop), started by the
RtspServers fixture:

    with RtspServers(tmp_path) as rtsp:
        rtsp.url("open", "/clip")

    rtsp_server.py --dir D --port-file F    (writes "open basic digest" ports)
"""

import argparse
import math
import os
import struct
import sys
import wave
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from servers.ports import ServerProcess  # noqa: E402

USER = "viewer"
PASSWORD = "rtsp-secret"
KINDS = ("open", "basic", "digest")
# Debian's interpreter, where python3-gi puts the GObject bindings.
DEBIAN_PYTHON = "/usr/bin/python3"


def write_wav(path: Path, seconds: float = 0.5, rate: int = 8000) -> None:
    frames = b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * 440 * i / rate)))
                      for i in range(int(seconds * rate)))
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(frames)


def serve(directory: Path, port_file: Path) -> None:
    import gi
    gi.require_version("Gst", "1.0")
    gi.require_version("GstRtsp", "1.0")
    gi.require_version("GstRtspServer", "1.0")
    from gi.repository import GLib, Gst, GstRtsp, GstRtspServer

    Gst.init(None)
    wav = directory / "clip.wav"
    write_wav(wav)
    loop = GLib.MainLoop()
    ports = []
    for kind in KINDS:
        server = GstRtspServer.RTSPServer()
        server.set_address("127.0.0.1")
        server.set_service("0")
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch(f"( filesrc location={wav} ! wavparse ! audioconvert ! "
                           "rtpL16pay name=pay0 pt=96 )")
        factory.set_shared(True)
        if kind != "open":
            auth = GstRtspServer.RTSPAuth()
            token = GstRtspServer.RTSPToken()
            token.set_string("media.factory.role", "user")
            if kind == "basic":
                auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
                auth.add_basic(GstRtspServer.RTSPAuth.make_basic(USER, PASSWORD), token)
            else:
                auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
                auth.add_digest(USER, PASSWORD, token)
            server.set_auth(auth)
            factory.add_role_from_structure(Gst.Structure.new_from_string(
                "user, media.factory.access=(boolean)true, media.factory.construct=(boolean)true"))
        server.get_mount_points().add_factory("/clip", factory)
        server.attach(None)
        ports.append(server.get_bound_port())
    tmp = port_file.with_suffix(".tmp")
    tmp.write_text(" ".join(str(p) for p in ports))
    os.replace(tmp, port_file)
    loop.run()


class RtspServers(ServerProcess):
    def __init__(self, workdir):
        super().__init__()
        self.dir = Path(workdir) / "rtsp"
        self.ports = {}

    def url(self, kind: str, path: str = "/clip") -> str:
        return f"rtsp://127.0.0.1:{self.ports[kind]}{path}"

    def start(self) -> "RtspServers":
        self.dir.mkdir(parents=True, exist_ok=True)
        port_file = self.dir / "ports"
        log = self.dir / "server.log"
        try:
            # The server picks its ports and writes them down once it listens.
            self._spawn([DEBIAN_PYTHON, __file__, "--dir", str(self.dir), "--port-file",
                         str(port_file)], log, ready=port_file.exists,
                        waiting_for="writing its ports", timeout=20)
        except RuntimeError as failure:
            raise RuntimeError(f"the RTSP server did not start ({failure}): {log.read_text()}")
        self.ports = dict(zip(KINDS, (int(p) for p in port_file.read_text().split())))
        return self


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--port-file", required=True)
    args = parser.parse_args()
    serve(Path(args.dir), Path(args.port_file))


if __name__ == "__main__":
    main()
