#!/bin/sh
# A fake system browser launcher for tests, in place of the program that opens URLs:
#
#   fake_browser.sh NODE MODE [ARGS...] URL
#
# Like the real launcher it returns at once with status 0 and leaves the browsing to a detached
# process (fake_browser.js, run with NODE). Two modes stay in the launcher itself: "exit STATUS"
# ends with that status and opens nothing; "hang" never returns until it is killed.
node=$1
shift
case "$1" in
  exit) exit "$2" ;;
  hang) exec sleep 600 ;;
esac
setsid "$node" "$(dirname "$0")/fake_browser.js" --act "$@" </dev/null >/dev/null 2>&1 &
exit 0
