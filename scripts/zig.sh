# Sourced by the scripts that cross-compile with zig's clang from the venv.
# zig_toolchain DIR TARGET: writes DIR/cc, DIR/c++, DIR/ar and DIR/ranlib,
# each running zig's tool, the compilers for TARGET (e.g. aarch64-macos.11.0
# or aarch64-linux-gnu.2.17): CMake takes one program per tool.
zig_toolchain() {
  local dir=$1 target=$2 tool flags
  mkdir -p "$dir"
  for tool in cc c++ ar ranlib; do
    flags=
    case $tool in cc | c++) flags="-target $target" ;; esac
    printf '#!/bin/sh\nexec "%s" -m ziglang %s %s "$@"\n' \
      "$PWD/.venv/bin/python" "$tool" "$flags" >"$dir/$tool"
    chmod +x "$dir/$tool"
  done
}
