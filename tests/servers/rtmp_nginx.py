"""nginx with its RTMP module on a free loopback port: an application "vod"
that plays the FLV files of a directory (one short file, clip.flv, is
written at start by the small FLV writer below) and an application "live"
for published streams, which it records to a directory.

    with RtmpServer(tmp_path) as rtmp:
        rtmp.url("vod/clip.flv"); rtmp.recording("stream")
"""

import os
import shutil
import struct
from pathlib import Path

from servers.ports import ServerProcess, free_port

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
RTMP_MODULE = Path("/usr/lib/nginx/modules/ngx_rtmp_module.so")

CONFIG = """\
load_module {module};
{user}
worker_processes 1;
daemon off;
master_process off;
error_log {dir}/error.log info;
pid {dir}/nginx.pid;
events {{ worker_connections 64; }}
rtmp {{
    server {{
        listen 127.0.0.1:{port};
        application vod {{
            play {dir}/vod;
        }}
        application live {{
            live on;
            record all;
            record_path {dir}/recordings;
            record_unique off;
        }}
    }}
}}
"""


# ---- a minimal FLV writer --------------------------------------------------

def _amf_string(text: str) -> bytes:
    data = text.encode()
    return struct.pack(">BH", 0x02, len(data)) + data


def _amf_object(fields: dict) -> bytes:
    out = struct.pack(">BI", 0x08, len(fields))
    for key, value in fields.items():
        out += struct.pack(">H", len(key)) + key.encode() + struct.pack(">Bd", 0x00, value)
    return out + b"\x00\x00\x09"


def _tag(kind: int, timestamp: int, payload: bytes) -> bytes:
    head = struct.pack(">B", kind) + len(payload).to_bytes(3, "big")
    head += (timestamp & 0xFFFFFF).to_bytes(3, "big") + bytes([timestamp >> 24]) + b"\x00\x00\x00"
    return head + payload + struct.pack(">I", len(head) + len(payload))


def flv_clip(seconds: float = 1.0, frame_ms: int = 40) -> bytes:
    """An FLV file with audio and video tags whose payloads are filler
    bytes: enough for a server to stream and a client to store, not to play."""
    frames = int(seconds * 1000 / frame_ms)
    meta = _amf_string("onMetaData") + _amf_object({
        "duration": seconds, "audiocodecid": 2.0, "videocodecid": 2.0,
        "width": 16.0, "height": 16.0, "framerate": 1000.0 / frame_ms})
    out = b"FLV\x01\x05\x00\x00\x00\x09" + b"\x00\x00\x00\x00"
    out += _tag(0x12, 0, meta)
    for i in range(frames):
        ts = i * frame_ms
        video_kind = 0x12 if i % 10 == 0 else 0x22  # key frame every tenth, H.263
        out += _tag(0x09, ts, bytes([video_kind]) + bytes((i * 7 + k) % 256 for k in range(200)))
        out += _tag(0x08, ts, bytes([0x2E]) + bytes((i * 13 + k) % 256 for k in range(100)))
    return out


class RtmpServer(ServerProcess):
    def __init__(self, workdir):
        super().__init__()
        self.dir = Path(workdir) / "rtmp"

    @property
    def clip(self) -> Path:
        return self.dir / "vod" / "clip.flv"

    def url(self, path: str, scheme: str = "rtmp") -> str:
        return f"{scheme}://127.0.0.1:{self.port}/{path}"

    def recording(self, stream: str) -> Path:
        return self.dir / "recordings" / f"{stream}.flv"

    def start(self) -> "RtmpServer":
        for sub in ("vod", "recordings"):
            (self.dir / sub).mkdir(parents=True, exist_ok=True)
        self.clip.write_bytes(flv_clip())
        self.port = free_port()
        conf = self.dir / "nginx.conf"
        conf.write_text(CONFIG.format(module=RTMP_MODULE, dir=self.dir, port=self.port,
                                      user="user root;" if os.geteuid() == 0 else ""))
        self._spawn([NGINX, "-p", str(self.dir), "-c", str(conf), "-e", str(self.dir / "error.log")],
                    self.dir / "nginx.out")
        return self


def available() -> bool:
    return RTMP_MODULE.exists() and Path(NGINX).exists()
