# Sourced by the door checks (one_door_to_the_disk.sh, one_door_for_reading.sh): the objects of the
# build tree outside the platform layer whose undefined symbols they read.
#
# door_objects [--with-platform-parts] BUILD_DIR [EXCLUDED_PATTERN...] fills the array `objects`
# with the objects under BUILD_DIR/src and BUILD_DIR/tools that the build still makes (a build
# folder used across changes keeps objects of batches that no longer exist, whose calls are no
# longer in the program), less those matching an excluded pattern (grep -E). With
# --with-platform-parts the platform's own libraries that build on the file layer (http/,
# credentials/, glib/) are checked too; only the file layer's library itself is left out. Exits with
# a message when there is none.
door_objects() {
  local platform_left_out='/src/platform/'
  if [[ "${1:-}" == --with-platform-parts ]]; then
    platform_left_out='/src/platform/CMakeFiles/'
    shift
  fi
  local build="$1"
  shift
  local built
  if ! built=$(ninja -C "$build" -t targets all 2>/dev/null | sed -n 's/^\(.*\.o\): .*/\1/p'); then
    built=""
  fi
  local listed
  listed=$(find "$build/src" "$build/tools" -name '*.o' -path '*/CMakeFiles/*' 2>/dev/null \
    | grep -v "^$build$platform_left_out" | sort)
  if [[ -n "$built" ]]; then
    listed=$(comm -12 <(printf '%s\n' "$listed") <(printf '%s\n' "$built" | sed "s|^|$build/|" | sort))
  fi
  local pattern
  for pattern in "$@"; do
    listed=$(printf '%s\n' "$listed" | grep -vE "$pattern" || true)
  done
  mapfile -t objects < <(printf '%s\n' "$listed" | sed '/^$/d')
  if [[ ${#objects[@]} -eq 0 ]]; then
    echo "no objects under $build/src: build the tree before this check"
    exit 1
  fi
}
