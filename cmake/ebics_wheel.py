"""The build backend behind `pip install .` and `pip wheel .`.

It builds through the project's own CMake (one build definition): a Release
build of the binding, `cmake --install --component python` into a staging
folder with libebics bundled inside the package (EBICS_PYTHON_BUNDLE), and a
wheel of exactly that folder. It needs nothing beyond the standard library,
cmake and the compiler: a venv made by Debian 12's python3 has pip and
setuptools but not the `wheel` package that setuptools needs to write a wheel,
and there may be no index to fetch it from.

pip's --config-settings may name a persistent build folder
(--config-settings build-dir=PATH) and extra CMake arguments
(--config-settings cmake-args="-DX=Y ...");
CMAKE_BUILD_PARALLEL_LEVEL sets the parallel jobs as for any cmake build.
"""

import base64
import hashlib
import io
import os
import re
import shlex
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import tomllib
import zipfile

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Where the package lands under the staging prefix; relative, so that the
# RPATHs computed by the CMake files stay relative too.
_SITE = "site"
# Fixed timestamps make two builds of one tree byte-identical.
_EPOCH = (1980, 1, 1, 0, 0, 0)


def _project():
    with open(os.path.join(SOURCE, "pyproject.toml"), "rb") as f:
        project = tomllib.load(f)["project"]
    # The version has one source: project() in CMakeLists.txt.
    with open(os.path.join(SOURCE, "CMakeLists.txt"), encoding="utf-8") as f:
        m = re.search(r"^project\(\s*ebics\s+VERSION\s+([0-9]+(?:\.[0-9]+)*)\b", f.read(), re.M)
    if not m:
        raise RuntimeError("CMakeLists.txt: project(ebics VERSION ...) not found")
    return project, m.group(1)


def _metadata():
    project, version = _project()
    lines = ["Metadata-Version: 2.1", "Name: " + project["name"], "Version: " + version]
    if "description" in project:
        lines.append("Summary: " + project["description"])
    if "requires-python" in project:
        lines.append("Requires-Python: " + project["requires-python"])
    for url_name, url in project.get("urls", {}).items():
        lines.append("Project-URL: %s, %s" % (url_name, url))
    body = ""
    readme = project.get("readme")
    if readme:
        with open(os.path.join(SOURCE, readme), encoding="utf-8") as f:
            body = f.read()
        lines.append("Description-Content-Type: text/markdown")
    return project["name"], version, "\n".join(lines) + "\n\n" + body


def _tag():
    soabi = sysconfig.get_config_var("SOABI") or ""
    if sys.implementation.name != "cpython" or not soabi.startswith("cpython-"):
        raise RuntimeError("the binding is built for CPython only (SOABI %r)" % soabi)
    python = "cp%d%d" % sys.version_info[:2]
    abi = "cp" + soabi.split("-")[1]
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return "%s-%s-%s" % (python, abi, platform)


def _dist_info(name, version):
    return "%s-%s.dist-info" % (name, version)


def _run(cmd):
    print("+ " + shlex.join(cmd), flush=True)
    subprocess.run(cmd, check=True)


def _stage(build, stage, config_settings):
    extra = shlex.split((config_settings or {}).get("cmake-args", ""))
    _run(["cmake", "-S", SOURCE, "-B", build,
          "-DCMAKE_BUILD_TYPE=Release",
          "-DPython_EXECUTABLE:FILEPATH=" + sys.executable,
          "-DEBICS_PYTHON=ON", "-DEBICS_PYTHON_BUNDLE=ON",
          "-DEBICS_PYTHON_INSTALL_DIR:PATH=" + _SITE,
          "-DEBICS_TESTS=OFF", "-DEBICS_BENCH=OFF", "-DEBICS_FUZZ=OFF", "-DEBICS_SANITIZE=OFF"] + extra)
    build_cmd = ["cmake", "--build", build, "--target", "_core", "Ledgerix", "ebics_package"]
    if "CMAKE_BUILD_PARALLEL_LEVEL" not in os.environ:
        build_cmd += ["-j", str(os.cpu_count() or 1)]
    _run(build_cmd)
    _run(["cmake", "--install", build, "--component", "python", "--prefix", stage])
    return os.path.join(stage, _SITE)


def _record_hash(data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
    return "sha256=" + digest.decode("ascii")


def _add(zf, arcname, data, mode=0o644):
    info = zipfile.ZipInfo(arcname, date_time=_EPOCH)
    info.compress_type = zipfile.ZIP_DEFLATED
    info.external_attr = (0o100000 | mode) << 16
    zf.writestr(info, data)


# -- the hooks of PEP 517

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    name, version, metadata = _metadata()
    dist_info = os.path.join(metadata_directory, _dist_info(name, version))
    os.makedirs(dist_info, exist_ok=True)
    with open(os.path.join(dist_info, "METADATA"), "w", encoding="utf-8") as f:
        f.write(metadata)
    return os.path.basename(dist_info)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    name, version, metadata = _metadata()
    tag = _tag()
    with tempfile.TemporaryDirectory(prefix="ebics-wheel-") as tmp:
        build = (config_settings or {}).get("build-dir") or os.path.join(tmp, "build")
        site = _stage(os.path.abspath(build), os.path.join(tmp, "stage"), config_settings)
        files = []
        for root, dirs, names in os.walk(site):
            dirs.sort()
            for n in sorted(names):
                path = os.path.join(root, n)
                if os.path.islink(path):
                    raise RuntimeError("%s: a wheel keeps no symbolic links" % path)
                files.append((os.path.relpath(path, site).replace(os.sep, "/"), path))
        if not any(arc.startswith("ebics/_core.") for arc, _ in files):
            raise RuntimeError("the install of the component python holds no ebics/_core")

        dist_info = _dist_info(name, version)
        wheel_name = "%s-%s-%s.whl" % (name, version, tag)
        record = []
        os.makedirs(wheel_directory, exist_ok=True)
        with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w") as zf:
            for arc, path in files:
                with open(path, "rb") as f:
                    data = f.read()
                _add(zf, arc, data, os.stat(path).st_mode & 0o777)
                record.append("%s,%s,%d" % (arc, _record_hash(data), len(data)))
            top_level = sorted({arc.split("/")[0].split(".")[0] for arc, _ in files})
            meta = {
                "METADATA": metadata,
                "WHEEL": "Wheel-Version: 1.0\nGenerator: ebics_wheel\nRoot-Is-Purelib: false\nTag: %s\n" % tag,
                "top_level.txt": "".join(t + "\n" for t in top_level),
            }
            for n, text in meta.items():
                data = text.encode("utf-8")
                _add(zf, dist_info + "/" + n, data)
                record.append("%s/%s,%s,%d" % (dist_info, n, _record_hash(data), len(data)))
            record.append(dist_info + "/RECORD,,")
            _add(zf, dist_info + "/RECORD", ("\n".join(record) + "\n").encode("utf-8"))
    return wheel_name


def build_sdist(sdist_directory, config_settings=None):
    name, version, metadata = _metadata()
    try:
        listed = subprocess.run(["git", "-C", SOURCE, "ls-files", "-z"], check=True,
                                capture_output=True).stdout.decode("utf-8").split("\0")
    except (OSError, subprocess.CalledProcessError) as e:
        raise RuntimeError("an sdist is made from a git checkout (git ls-files): %s" % e) from e
    base = "%s-%s" % (name, version)
    sdist_name = base + ".tar.gz"
    os.makedirs(sdist_directory, exist_ok=True)
    with tarfile.open(os.path.join(sdist_directory, sdist_name), "w:gz", format=tarfile.PAX_FORMAT) as tf:
        for rel in sorted(p for p in listed if p):
            path = os.path.join(SOURCE, rel)
            if os.path.lexists(path):
                tf.add(path, base + "/" + rel, recursive=False)
        data = metadata.encode("utf-8")
        info = tarfile.TarInfo(base + "/PKG-INFO")
        info.size = len(data)
        info.mode = 0o644
        tf.addfile(info, io.BytesIO(data))
    return sdist_name
