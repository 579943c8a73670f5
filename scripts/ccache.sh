# Sourced by the scripts that configure a build, from the tree's root: compiles through ccache
# when it is installed (scripts/install-deps installs it) and sets `launcher` to the CMake options
# that say so. The cache stays outside the tree (ccache's own, ~/.cache/ccache unless CCACHE_DIR
# names another). Paths under the tree are hashed relative to it (and CMakeLists.txt maps them so
# in debug information), so a clone in another directory is served what an earlier one compiled.
launcher=(-DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER=)
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$PWD"
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
