"""What `cmake --install` delivers to a C developer: stripped binaries with
their debug information beside them, a static archive that links with the
flags of `pkg-config --static`, and the README's build example working as
written."""

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from servers.scripted_server import Send, response

SOURCE_DIR = Path(os.environ.get("ZARN_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BUILD_DIR = os.environ.get("ZARN_BUILD_DIR")

PROGRAM = r"""
#include <zarn/zarn.h>
/* Fetches the URL given, or the one compiled in, to standard output. */
int main(int argc, char **argv) {
  ZARN *h;
  ZARNcode rc;
  zarn_global_init(ZARN_GLOBAL_DEFAULT);
  h = zarn_easy_init();
  zarn_easy_setopt(h, ZARNOPT_URL, argc > 1 ? argv[1] : DEFAULT_URL);
  rc = zarn_easy_perform(h);
  zarn_easy_cleanup(h);
  zarn_global_cleanup();
  return (int)rc;
}
"""


def sanitizer_flags():
    """What a program linked with a sanitized libzarn needs as well."""
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
        cache = f.read()
    if "ZARN_SANITIZE:BOOL=ON" in cache:
        return ["-fsanitize=address,undefined"]
    if "ZARN_TSAN:BOOL=ON" in cache:
        return ["-fsanitize=thread"]
    return []


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    if not BUILD_DIR or not shutil.which("cc") or not shutil.which("pkg-config"):
        pytest.skip("needs ZARN_BUILD_DIR, cc and pkg-config")
    where = tmp_path_factory.mktemp("prefix")
    subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", str(where)], check=True,
                   stdout=subprocess.DEVNULL, timeout=300)
    return where


def sections(path):
    out = subprocess.run(["readelf", "-S", "-W", str(path)], check=True, capture_output=True,
                         text=True).stdout
    return set(re.findall(r"\]\s+(\.\S+)", out))


def test_installed_binaries_are_stripped_with_debug_files_beside(prefix):
    library = (prefix / "lib" / "libzarn.so").resolve()
    built = (Path(BUILD_DIR) / "lib" / "libzarn.so").resolve()
    for binary in (library, prefix / "bin" / "zarn"):
        debug_file = binary.parent / ".debug" / (binary.name + ".debug")
        assert ".debug_info" not in sections(binary), binary
        assert ".symtab" not in sections(binary), binary
        assert ".debug_info" in sections(debug_file), debug_file
        link = subprocess.run(["readelf", "--string-dump=.gnu_debuglink", str(binary)],
                              check=True, capture_output=True).stdout
        assert debug_file.name.encode() in link
    # Instrumented code outweighs its debug information, so the sanitizer
    # builds shrink less; the sections above say enough there.
    if not sanitizer_flags():
        assert library.stat().st_size * 4 < built.stat().st_size
    # Stripping keeps what programs link and load against.
    dynsym = subprocess.run(["readelf", "--dyn-syms", "-W", str(library)], check=True,
                            capture_output=True, text=True).stdout
    assert "zarn_easy_perform@@LIBZARN_1" in dynsym
    assert ".debug_info" not in sections(prefix / "lib" / "libzarn.a")


def test_static_archive_links_with_pkg_config_static_and_runs(prefix, tmp_path, scripted):
    if not (prefix / "lib" / "libzarn.a").exists():
        pytest.skip("configured without ZARN_STATIC_LIBRARY")
    # A prefix holding only the archive, so that -lzarn can mean nothing else.
    static_prefix = tmp_path / "static"
    shutil.copytree(prefix, static_prefix, symlinks=True)
    for shared in (static_prefix / "lib").glob("libzarn.so*"):
        shared.unlink()
    env = dict(os.environ, PKG_CONFIG_PATH=str(static_prefix / "lib" / "pkgconfig"))
    flags = subprocess.run(["pkg-config", "--static", "--cflags", "--libs", "libzarn"], env=env,
                           check=True, capture_output=True, text=True).stdout.split()
    assert "-lnghttp2" in flags and "-lstdc++" in flags
    source = tmp_path / "prog.c"
    source.write_text(PROGRAM)
    exe = tmp_path / "prog"
    extra = sanitizer_flags()
    subprocess.run(["cc", "-DDEFAULT_URL=\"\"", *extra, "-o", str(exe), str(source), *flags],
                   check=True, timeout=120)
    needed = subprocess.run(["readelf", "-d", str(exe)], check=True, capture_output=True,
                            text=True).stdout
    assert "libzarn" not in needed
    scripted.on("/static", [Send(response(200, b"linked\n"))])
    run = subprocess.run([str(exe), scripted.url + "/static"], capture_output=True, timeout=60)
    assert (run.returncode, run.stdout) == (0, b"linked\n"), run.stderr


def test_readme_build_example_works_as_written(prefix, tmp_path):
    readme = (SOURCE_DIR / "README.md").read_text()
    block = re.search(r"```sh\n(prefix=.*?)```", readme, re.S).group(1)
    home = tmp_path / "home"
    home.mkdir()
    (tmp_path / "build").symlink_to(Path(BUILD_DIR).resolve())
    hello = tmp_path / "hello.txt"
    hello.write_text("from the readme\n")
    (tmp_path / "prog.c").write_text(PROGRAM.replace("DEFAULT_URL", f'"file://{hello}"'))
    env = {"HOME": str(home), "PATH": os.environ["PATH"]}
    if sanitizer_flags():
        block = block.replace("cc prog.c", "cc " + " ".join(sanitizer_flags()) + " prog.c")
    run = subprocess.run(["sh", "-e", "-c", block], cwd=tmp_path, env=env, capture_output=True,
                         text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stdout.endswith("from the readme\n")
