#!/usr/bin/python3
"""Writes, to standard output, the make fragment that completes mini-soong's Makefile of a
blueprint for one cc module built on this host (scripts/stages/12-blueprint.sh reads both
makefiles, the Makefile first).

mini-soong turns a module's sources, include folders, flags and libraries into make variables
named after the module (NAME_SRCS, NAME_CFLAGS, ...) and takes a library's headers from the
variables LIB_INCLUDES and LIB_SYSTEM_INCLUDES. What it leaves out, this fragment adds, read from
the same blueprint through mini-soong's own parser:
  cpp_std         -std=..., after mini-soong's fixed -std=c++11
  version_script  -Wl,--version-script=..., and the script as a prerequisite of the library
  cflags, cppflags and ldflags that mini-soong drops (its flag_blacklist, -Werror among them)
  header_libs     each one's folders as LIB_SYSTEM_INCLUDES, added to the module's flags as
                  mini-soong adds a shared library's
and, for the libraries the module uses, the host's folders given on the command line:
  --headers LIB=DIR[:DIR...]  LIB_SYSTEM_INCLUDES = -isystem DIR ...
  --runpath LIB=DIR           -Wl,-rpath,DIR: where the library is found at run time
A library of the module without either, or a property that neither mini-soong nor this fragment
builds with, is an error: the host build would silently differ from the blueprint's.

usage: blueprint_host.py BLUEPRINT MODULE [--headers LIB=DIRS]... [--runpath LIB=DIR]...
BLUEPRINT is named as mini-soong was given it (its paths are relative to the current folder).
"""
import argparse
import sys
from pathlib import Path

from mini_soong.builders import cc
from mini_soong.model import Module
from mini_soong.parser import soong
from mini_soong.utils import mergedefaults

# The properties of a cc module that mini-soong's Makefile builds with (builders/cc.py).
BUILT_BY_MINI_SOONG = {
    'name', 'srcs', 'defaults', 'arch', 'target', 'multilib', 'shared', 'static',
    'local_include_dirs', 'export_include_dirs', 'export_system_include_dirs',
    'cflags', 'cppflags', 'ldflags', 'shared_libs', 'static_libs', 'whole_static_libs',
}
# The properties this fragment adds.
MAPPED_HERE = {'cpp_std', 'version_script', 'header_libs'}
# A flag list of the blueprint and the module variable mini-soong puts it in.
FLAG_VARIABLES = {'cflags': 'CFLAGS', 'cppflags': 'CXXFLAGS', 'ldflags': 'LDFLAGS'}
LIBRARY_LISTS = ('header_libs', 'shared_libs', 'static_libs', 'whole_static_libs')


def fail(message):
    print(f"blueprint_host.py: {message}", file=sys.stderr)
    sys.exit(1)


def mappings(entries, option):
    table = {}
    for entry in entries:
        library, sep, value = entry.partition('=')
        if not sep or not library or not value:
            fail(f"{option} {entry}: expected LIB=VALUE")
        table[library] = value
    return table


def module_arguments(blueprint, name):
    """The module's properties as mini-soong builds it for this host: its defaults modules'
    first, then its own, then those of its host architecture, target and multilib."""
    parsed = [r for r in soong.parseString(blueprint.read_text()) if isinstance(r, Module)]
    modules = {r.arguments.get('name'): r for r in parsed}
    if name not in modules:
        fail(f"{blueprint} has no module named {name}")
    module = modules[name]
    if module.name not in cc.__all__:
        fail(f"{name} is a {module.name}, which mini-soong does not build")
    arguments = dict(module.arguments)
    for default in arguments.get('defaults', []):
        if default not in modules:
            fail(f"{name}'s defaults {default} is not in {blueprint}")
        mergedefaults(arguments, dict(modules[default].arguments))
    cc.collect_defaults(arguments)
    return arguments, set(modules)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('blueprint', type=Path)
    parser.add_argument('module')
    parser.add_argument('--headers', action='append', default=[], metavar='LIB=DIRS')
    parser.add_argument('--runpath', action='append', default=[], metavar='LIB=DIR')
    args = parser.parse_args()
    headers = mappings(args.headers, '--headers')
    runpaths = mappings(args.runpath, '--runpath')

    properties, blueprint_modules = module_arguments(args.blueprint, args.module)
    unknown = sorted(set(properties) - BUILT_BY_MINI_SOONG - MAPPED_HERE)
    if unknown:
        fail(f"{args.module}: no host build for {', '.join(unknown)} (neither mini-soong nor "
             f"this fragment builds with it)")

    module = args.module
    folder = args.blueprint.parent
    library = f"{module}.so.$({module}_soversion)"
    lines = [f"# {module} of {args.blueprint} on this host: what mini-soong's Makefile leaves out",
             f"# (written by tests/android/blueprint_host.py).", ""]

    if 'cpp_std' in properties:
        standard = properties['cpp_std']
        if not (standard.startswith('c++') or standard.startswith('gnu++')):
            fail(f"cpp_std {standard!r}: not a -std= value")
        lines += ["# cpp_std, after mini-soong's -std=c++11 (the module's flags come last).",
                  f"{module}_CXXFLAGS += -std={standard}", ""]

    for property_name, variable in FLAG_VARIABLES.items():
        dropped = [flag for flag in properties.get(property_name, [])
                   if flag not in cc.filter_flags([flag])]
        if dropped:
            lines += [f"# {property_name} that mini-soong drops.",
                      f"{module}_{variable} += {' '.join(dropped)}", ""]

    if 'version_script' in properties:
        script = cc.relative_to(folder, properties['version_script'])
        if not script.is_file():
            fail(f"version_script {script} does not exist")
        lines += ["# version_script.",
                  f"{module}_LDFLAGS += -Wl,--version-script={script}",
                  f"{library}: {script}", ""]

    for list_name in LIBRARY_LISTS:
        for lib in properties.get(list_name, []):
            if lib in blueprint_modules:
                continue
            if lib not in headers and lib not in runpaths:
                fail(f"{list_name} entry {lib}: no host mapping (--headers or --runpath)")
            lines.append(f"# {list_name}: {lib} on this host.")
            if lib in headers:
                folders = ' '.join(f"-isystem {d}" for d in headers[lib].split(':'))
                lines.append(f"{lib}_SYSTEM_INCLUDES = {folders}")
                if list_name == 'header_libs':
                    for variable in ('CFLAGS', 'CXXFLAGS'):
                        lines.append(f"{module}_{variable} += $({lib}_INCLUDES) "
                                     f"$({lib}_SYSTEM_INCLUDES)")
            if lib in runpaths:
                lines.append(f"{module}_LDFLAGS += -Wl,-rpath,{runpaths[lib]}")
            lines.append("")

    print('\n'.join(lines).rstrip('\n'))


if __name__ == '__main__':
    main()
