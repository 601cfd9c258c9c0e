"""Shell completions: made at build time from the option table, working in
bash, naming every long option for zsh and fish, and installed where
Debian's shells look for them."""

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

SOURCE_DIR = Path(os.environ.get("ZARN_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BUILD_DIR = Path(os.environ.get("ZARN_BUILD_DIR", SOURCE_DIR / "build"))
COMPLETIONS = BUILD_DIR / "completions"


def long_names():
    rows = re.findall(r'\{"[^"]+",\s*"([^"]+)",\s*(?:true|false)\}',
                      (SOURCE_DIR / "src" / "cmdline" / "option_table.cpp").read_text())
    assert len(rows) > 177
    return [name.strip() for name in rows]


def bash_offers(word):
    script = (f"source {COMPLETIONS / 'zarn.bash'}; COMP_WORDS=(zarn {word}); COMP_CWORD=1; "
              "_zarn; printf '%s\\n' \"${COMPREPLY[@]}\"")
    proc = subprocess.run(["bash", "--norc", "-c", script], capture_output=True, text=True,
                          timeout=30)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.split()


def test_bash_completes_long_options():
    assert bash_offers("--loc") == ["--local-port", "--location", "--location-trusted"]
    assert bash_offers("--retry-a") == ["--retry-all-errors"]
    assert bash_offers("--no-buf") == ["--no-buffer"]
    assert "--json" in bash_offers("--")
    assert bash_offers("http") == []  # not an option: the shell's own completion


def test_bash_leaves_option_values_to_file_completion(tmp_path):
    script = (f"source {COMPLETIONS / 'zarn.bash'}; COMP_WORDS=(zarn -o --lo); COMP_CWORD=2; "
              "_zarn; echo \"[${COMPREPLY[*]}]\"")
    proc = subprocess.run(["bash", "--norc", "-c", script], capture_output=True, text=True,
                          timeout=30)
    assert proc.stdout.strip() == "[]"


@pytest.mark.parametrize("shell,file,pattern", [
    ("zsh", "_zarn", r"'--([^\[']+)\["),
    ("fish", "zarn.fish", r" -l (\S+)"),
])
def test_zsh_and_fish_name_every_long_option(shell, file, pattern):
    text = (COMPLETIONS / file).read_text()
    named = set(re.findall(pattern, text))
    assert set(long_names()) - named == set()
    if shutil.which(shell):
        proc = subprocess.run([shell, "-n", str(COMPLETIONS / file)], capture_output=True,
                              text=True, timeout=30)
        assert (proc.returncode, proc.stderr) == (0, "")


def test_fish_loads_the_completions_with_their_help(tmp_path):
    if not shutil.which("fish"):
        pytest.skip("fish is not installed")
    proc = subprocess.run(
        ["fish", "--no-config", "-c",
         f"source {COMPLETIONS / 'zarn.fish'}; complete -C 'zarn --fail-w'"],
        capture_output=True, text=True, timeout=30, env={"HOME": str(tmp_path), "PATH": "/usr/bin:/bin"})
    assert proc.stdout.startswith("--fail-with-body\tExit 22 on a status of 400"), proc.stdout


def test_install_puts_them_where_the_shells_look(tmp_path):
    subprocess.run(["cmake", "--install", str(BUILD_DIR), "--prefix", str(tmp_path)], check=True,
                   stdout=subprocess.DEVNULL, timeout=120)
    share = tmp_path / "share"
    for installed, built in [
        (share / "bash-completion" / "completions" / "zarn", "zarn.bash"),
        (share / "zsh" / "vendor-completions" / "_zarn", "_zarn"),
        (share / "fish" / "vendor_completions.d" / "zarn.fish", "zarn.fish"),
    ]:
        assert installed.read_bytes() == (COMPLETIONS / built).read_bytes()
