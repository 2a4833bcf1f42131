# Sourced by setup.sh and test-sanitize.sh.
#
# build_stamp TEXT: a digest of what a build of this checkout is made from
# (every file git sees, tracked or not, the ignored ones aside) and TEXT (the
# build's settings); empty outside a git checkout, where a build always runs.
# A build whose stamp matches the one saved with its install is not run
# again: the install is what these files make.
build_stamp() {
  git rev-parse --is-inside-work-tree >/dev/null 2>&1 || return 0
  {
    printf '%s\n' "$1"
    # a tracked file deleted has no digest: its name missing changes the stamp
    git ls-files -z -co --exclude-standard | xargs -0 sha256sum 2>/dev/null || true
  } | sha256sum | cut -d' ' -f1
}
