"""The include-direction check catches what it is there to catch."""

import os
import subprocess
import sys
from pathlib import Path

SCRIPT = Path(os.environ.get("ZARN_SOURCE_DIR", Path(__file__).resolve().parents[2])) / "scripts" / "check_layers.py"


def run_on(tree, files):
    for name, text in files.items():
        path = tree / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return subprocess.run([sys.executable, str(SCRIPT), str(tree)], capture_output=True, text=True)


def test_upward_and_sideways_includes_fail(tmp_path):
    done = run_on(tmp_path, {
        "core/transfer.h": '#include "net/connection.h"\n',
        "net/connection.h": '#include "core/transfer.h"\n#include <poll.h>\n',
        "proto/ftp/ftp.cpp": '#include "proto/http/exchange.h"\n#include "net/connector.h"\n',
        "proto/http/exchange.h": '#include "codec/response_head.h"\n',
    })
    assert done.returncode == 1
    assert "core/transfer.h: includes net/connection.h, a layer above 'core'" in done.stdout
    assert "engine 'ftp' includes proto/http/exchange.h" in done.stdout
    assert "net/connection.h" not in done.stdout.replace("includes net/connection.h", "")


def test_downward_includes_pass(tmp_path):
    done = run_on(tmp_path, {
        "easy/registry.cpp": '#include "proto/ftp/ftp.h"\n#include "core/handler.h"\n',
        "proto/ftp/ftp.h": '#include "net/connector.h"\n#include "proto/ftp/reply.h"\n',
        "api/easy.cpp": '#include "easy/easy.h"\n#include "cookie/cookies.h"\n',
    })
    assert done.returncode == 0, done.stdout
