#!/usr/bin/env bash
# Writes the agent's man page (troff): man-page.sh PROGRAM README VERSION OUTPUT
# The options come from the program's own usage text, so they show this build's defaults; the
# description, the option rules and the log lines come from README.md's sections "What it is",
# "Options" and "What it logs".
set -euo pipefail
program=$1 readme=$2 version=$3 output=$4

usage=$("$program" -h 2>&1 >/dev/null)

# section HEADING: the README section under "## HEADING" in troff; code blocks are left out.
section() {
  local text
  text=$(readme_section "$1")
  if [[ -z $text ]]; then
    echo "$readme has no section \"## $1\" with text for the man page" >&2
    return 1
  fi
  echo "$text"
}

readme_section() {
  awk -v want="$1" '
    function inline(s,    out, code) {
      gsub(/\\/, "\\e", s)
      out = ""
      while (match(s, /`[^`]*`/)) {
        code = substr(s, RSTART + 1, RLENGTH - 2)
        gsub(/-/, "\\-", code)
        out = out substr(s, 1, RSTART - 1) "\\fB" code "\\fR"
        s = substr(s, RSTART + RLENGTH)
      }
      s = out s
      out = ""
      while (match(s, /<[a-z]+:[^>]*>/)) {
        out = out substr(s, 1, RSTART - 1) substr(s, RSTART + 1, RLENGTH - 2)
        s = substr(s, RSTART + RLENGTH)
      }
      s = out s
      if (s ~ /^[.\047]/) s = "\\&" s
      return s
    }
    function cell(s) { sub(/^ +/, "", s); sub(/ +$/, "", s); return inline(s) }
    /^## / { inside = (substr($0, 4) == want); next }
    !inside { next }
    /^```/ { fenced = !fenced; next }
    fenced || /^!\[/ { next }
    /^ *$/ { new_paragraph = 1; in_table = 0; next }
    /^\|/ {
      split($0, cells, "|")
      if (!in_table) { in_table = 1; next }         # the header row
      if (cells[2] ~ /^ *-+ *$/) next               # the separator row
      print ".TP"; print cell(cells[2]); print cell(cells[3])
      next
    }
    /^- / { print ".IP \\(bu 2"; print inline(substr($0, 3)); new_paragraph = 0; next }
    {
      if (new_paragraph || !started) print ".PP"
      new_paragraph = 0; started = 1
      print inline($0)
    }
  ' "$readme"
}

# The usage text: "  -name string" lines, each followed by "    <tab>help (default ...)".
options() {
  awk '
    /^  -/ { sub(/^  -/, ""); split($0, f, " "); print ".TP"; print "\\fB\\-" f[1] "\\fR \\fI" f[2] "\\fR"; next }
    /^    \t/ { sub(/^    \t/, ""); gsub(/\\/, "\\e"); print }
  ' <<<"$usage"
}

description=$(section "What it is")
rules=$(section "Options")
diagnostics=$(section "What it logs")
cat >"$output.tmp" <<TROFF
.\\" The agent's man page, made from its usage text and README.md when the agent is built.
.TH TESTTOOL 1 "" "testtool $version" "User Commands"
.SH NAME
testtool \\- local agent of the browser-based VoIP network test
.SH SYNOPSIS
.B testtool
.RB [ \\-testServer
.IR url ]
.RB [ \\-udpTestHost
.IR host ]
.SH DESCRIPTION
$description
.SH OPTIONS
$(options)
$rules
.SH DIAGNOSTICS
$diagnostics
TROFF
mv "$output.tmp" "$output"
