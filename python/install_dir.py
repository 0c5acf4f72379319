"""Prints the directory under an install prefix where this python3 finds packages.

    install_dir.py PREFIX

Debian's python3 looks in /usr/lib/python3/dist-packages for the packages of the system (its
scheme deb_system), in /usr/local/lib/python3.X/dist-packages for those under /usr/local, and in
PREFIX/lib/python3.X/site-packages under any other prefix that it is pointed to (~/.local is the
user's own, found with no setting).
"""
import sys
import sysconfig

prefix = sys.argv[1].rstrip("/") or "/"
schemes = sysconfig.get_scheme_names()
if prefix == "/usr" and "deb_system" in schemes:
    scheme, base = "deb_system", prefix
elif prefix == "/usr/local" and "posix_local" in schemes:
    scheme, base = "posix_local", "/usr"  # this scheme adds the local/ itself
else:
    scheme, base = "posix_prefix", prefix
print(sysconfig.get_path("platlib", scheme, vars={"base": base, "platbase": base}))
